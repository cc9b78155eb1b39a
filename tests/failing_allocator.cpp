/*
 * Replaces the global operator new and delete with malloc and free, so that one chosen allocation
 * can fail. The forms of new here end in allocate(), which checks a running count against the
 * armed index. Both numbers are atomics shared by every thread.
 */
#include "tests/failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> gFailAt{-1};
std::atomic<long> gCount{0};

void* allocate(std::size_t n) {
    // With k = 2, counts 0 and 1 pass; the third call throws and leaves 3, so later ones succeed.
    if (gFailAt.load() >= 0 && gCount++ == gFailAt.load()) throw std::bad_alloc();
    // malloc(0) may return null, which would pass for exhaustion.
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

namespace vellix::test {

void failAllocation(long k) {
    // Disarmed first, so another thread's allocation cannot advance the count between the reset
    // and the arming.
    gFailAt = -1;
    gCount = 0;
    gFailAt = k;
}
void stopFailing() { gFailAt = -1; }
long failingAllocation() { return gFailAt.load(); }
long allocationsCounted() { return gCount.load(); }

}  // namespace vellix::test

// A library loaded by the program takes operator new from the process:
// its allocations come here too.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        // An exception leaving a noexcept function would terminate the program.
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
