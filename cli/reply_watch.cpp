#include "cli/reply_watch.h"

#include <fmt/format.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <csignal>
#endif

namespace vellix::cli {
namespace {

constexpr std::uint8_t kEraseCommand = 0x02;  // after SOH, unescaped

}  // namespace

ReplyWatch::ReplyWatch(std::function<void(const std::string&)> say, std::uint32_t eraseLimitMs,
                       std::uint32_t replyLimitMs, std::chrono::milliseconds slowAfter)
    : say_(std::move(say)), eraseLimitMs_(eraseLimitMs), replyLimitMs_(replyLimitMs), slowAfter_(slowAfter) {}

ReplyWatch::~ReplyWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ReplyWatch::sent(const std::uint8_t* frame, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_.push_back(n > 1 && frame[1] == kEraseCommand ? Kind::Erase : Kind::Other);
    if (awaited_.size() > 1) return;
    since_ = std::chrono::steady_clock::now();
    ++generation_;
    if (!thread_.joinable()) {
        // The stop signals are the run's: they must interrupt its waits, so
        // this thread takes none of them.
#if !defined(_WIN32)
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        thread_ = std::thread(&ReplyWatch::watch, this);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
#else
        thread_ = std::thread(&ReplyWatch::watch, this);
#endif
    }
    lock.unlock();
    changed_.notify_all();
}

void ReplyWatch::received() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (awaited_.empty()) return;
        awaited_.pop_front();
        since_ = std::chrono::steady_clock::now();
        ++generation_;
    }
    changed_.notify_all();
}

void ReplyWatch::settle() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        awaited_.clear();
        ++generation_;
    }
    changed_.notify_all();
}

void ReplyWatch::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t told = 0;  // the generation last said
    while (!stopping_) {
        if (awaited_.empty() || generation_ == told) {
            changed_.wait(lock);
            continue;
        }
        const std::uint64_t generation = generation_;
        if (changed_.wait_until(lock, since_ + slowAfter_, [&] { return stopping_ || generation_ != generation; }))
            continue;
        told = generation;
        const bool erase = awaited_.front() == Kind::Erase;
        const std::uint32_t limitMs = erase ? eraseLimitMs_ : replyLimitMs_;
        if (std::chrono::milliseconds(limitMs) <= slowAfter_) continue;  // over before it could be said
        const double limit = limitMs / 1000.0;
        // Said with the lock held, so that no reply is taken meanwhile for
        // the one this is about; the run is waiting, not writing.
        say_(erase ? fmt::format("waiting for the erase to finish (up to {:g} s)", limit)
                   : fmt::format("waiting for the device's reply (up to {:g} s)", limit));
    }
}

}  // namespace vellix::cli
