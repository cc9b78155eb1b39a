// Memory that runs out on purpose: a test program that links
// tests/failing_allocator.cpp has its operator new (and the libraries' it
// loads) count allocations and fail the one it is told to.
#pragma once

namespace vellix::test {

// From now on, allocation k (counted from 0) throws std::bad_alloc, or
// returns null for a nothrow new; the count starts again.
void failAllocation(long k);
// No allocation fails, and none is counted until the next failAllocation().
void stopFailing();
// The allocation that is to fail; negative when none is.
long failingAllocation();
// Allocations since the last failAllocation().
long allocationsCounted();

// Whether `call`, with allocation k failing, met a failed allocation: it
// needed more than k of them.
template <class Call>
bool runsOutAt(long k, Call&& call) {
    failAllocation(k);
    call();
    const bool failed = allocationsCounted() > k;
    stopFailing();
    return failed;
}

}  // namespace vellix::test
