// Says what a run is waiting for when a reply is slow to come ("waiting for
// the erase to finish (up to 60 s)"): a thread of the front end's that wakes
// when the oldest request sent has had no reply for a while. The requests
// and replies are told to it as their frames go by.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vellix::cli {

class ReplyWatch {
public:
    // `say` gets the notice, once for each request that is slow; the limits
    // are those the link waits for the erase's reply and for any other.
    ReplyWatch(std::function<void(const std::string&)> say, std::uint32_t eraseLimitMs, std::uint32_t replyLimitMs,
               std::chrono::milliseconds slowAfter = std::chrono::seconds(2));
    ~ReplyWatch();
    ReplyWatch(const ReplyWatch&) = delete;
    ReplyWatch& operator=(const ReplyWatch&) = delete;

    void sent(const std::uint8_t* frame, std::size_t n);
    void received();
    // Nothing more is awaited (the command ended, replied or not).
    void settle();

private:
    enum class Kind : std::uint8_t { Erase, Other };
    void watch();

    std::function<void(const std::string&)> say_;
    std::uint32_t eraseLimitMs_, replyLimitMs_;
    std::chrono::milliseconds slowAfter_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Kind> awaited_;  // in the order sent
    std::chrono::steady_clock::time_point since_;  // when the oldest began to be awaited
    std::uint64_t generation_ = 0;  // counts the changes of the oldest
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vellix::cli
