// How long things take on a full-speed USB device: its interrupt endpoints
// and the firmware behind them. An interface whose settings carry a
// UsbTiming keeps time this way in the simulated world; one without keeps
// the device's fixed reply delays, which answer faster than any real device.
//
// Every default lives here; the flasher's simulation options override each.
#pragma once

#include <cstdint>

namespace vellix::sim {

struct UsbTiming {
    // At most one 64-byte report per frame in each direction. A report the
    // host writes goes out in the first frame that begins after the write
    // started; a reply in the first frame that begins after the device
    // queued it, and after the previous reply's frame.
    std::uint64_t frameUs = 1'000;

    // What the firmware spends on a command before it queues the reply.
    std::uint64_t programUsPer4Bytes = 20;  // a data record, per 4 bytes begun
    std::uint64_t eraseUs = 1'000'000;
    std::uint64_t commandUs = 0;  // any command; on top of programming for a data record

    // true: the device holds one OUT report at a time and takes the next only
    // once it has queued its reply to the previous one; until then the
    // endpoint NAKs and the host's write waits (USB flow control).
    // false: it takes every report as it comes and loses one that arrives
    // while it is still busy with the one before, as firmware does that
    // re-arms its endpoint at once but has one buffer.
    bool flowControl = true;
};

// A full frame carries at most this many data bytes: 64 less SOH, the
// command, the record's count, offset and type, its checksum, the CRC and
// EOT, before any escaping.
inline constexpr std::uint64_t kFrameDataBytes = 54;

// The most data bytes per second the wire can carry when a request and a
// reply share every frame: 54,000 B/s with 1 ms frames.
inline constexpr double wireLimitBytesPerSecond(const UsbTiming& t) {
    return static_cast<double>(kFrameDataBytes) * 1e6 / static_cast<double>(t.frameUs);
}

// The first frame boundary strictly after `us`.
inline constexpr std::uint64_t frameAfter(std::uint64_t us, std::uint64_t frameUs) {
    return (us / frameUs + 1) * frameUs;
}

}  // namespace vellix::sim
