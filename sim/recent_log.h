// A log that keeps only its latest entries and counts every one it was given,
// so that a host that runs the simulated system for days does not grow it
// without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>

namespace vellix::sim {

inline constexpr std::size_t kNoLogLimit = std::numeric_limits<std::size_t>::max();

template <class T>
class RecentLog {
public:
    using const_iterator = typename std::deque<T>::const_iterator;
    using iterator = typename std::deque<T>::iterator;

    explicit RecentLog(std::size_t limit) : limit_(limit) {}

    void push_back(T entry) {
        ++total_;
        if (limit_ == 0) return;
        if (entries_.size() == limit_) entries_.pop_front();
        entries_.push_back(std::move(entry));
    }
    // Forgets the entries and restarts the count; the limit stays.
    void clear() {
        entries_.clear();
        total_ = 0;
    }

    std::size_t limit() const { return limit_; }
    // Entries given since the last clear, kept or not.
    std::uint64_t total() const { return total_; }
    // Entries kept: the last min(total, limit) given.
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    const T& operator[](std::size_t i) const { return entries_[i]; }
    T& operator[](std::size_t i) { return entries_[i]; }
    const T& at(std::size_t i) const { return entries_.at(i); }
    const T& front() const { return entries_.front(); }
    const T& back() const { return entries_.back(); }
    T& back() { return entries_.back(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }

private:
    std::deque<T> entries_;
    std::size_t limit_;
    std::uint64_t total_ = 0;
};

}  // namespace vellix::sim
