// The simulated bootloader's frame parser and command handlers, fed through
// the simulated system as a host would feed them. The input is a sequence of
// reports: a selector byte, then either 65 raw bytes (any report ID) or a
// payload that this target frames with a correct CRC, so that well-formed
// commands with arbitrary data get past the CRC as often as broken frames
// get rejected. After every report:
//   - the device logged exactly that one report;
//   - its flash changed only for an accepted erase (all blank) or an accepted
//     data record (only the logged range, only bits cleared);
//   - it answered iff its log says so, with a frame that reads back with a
//     correct CRC: the acknowledgement, the version or a refusal;
//   - nothing throws.
#include <algorithm>
#include <cstring>
#include <memory>

#include "reference.h"
#include "sim/bootloader.h"
#include "sim/world.h"

using namespace vellix;
using namespace vellix::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::World& w = sim::world();
    w.reset();
    sim::BootloaderConfig config;
    config.flashBase = 0x00010000 - 0x800;  // crosses a 64 KiB boundary, small enough to compare each time
    config.flashSize = 0x1000;
    config.version = {0x01, 0x10, 0x04};    // bytes that need escaping
    config.jumpDetachDelayMs = 5;
    auto boot = std::make_shared<sim::Bootloader>(config);
    const auto id = w.attachBootloader(boot);
    const std::u16string path = w.settings(id).path;
    OsHandle handle = w.createFile(path.c_str());
    FUZZ_CHECK(handle != invalidHandle());

    std::size_t at = 0;
    for (int reports = 0; at < size && reports < 16; ++reports) {
        const std::uint8_t selector = data[at++];
        sim::Report report{};
        if (selector & 1) {
            const std::size_t n = std::min<std::size_t>(65, size - at);
            std::memcpy(report.data(), data + at, n);
            at += n;
        } else {
            const std::size_t n = std::min<std::size_t>(selector >> 1, size - at);
            Bytes frame = refFrame(Bytes(data + at, data + at + n));
            at += n;
            frame.resize(std::min<std::size_t>(frame.size(), 64));  // cut short when it does not fit
            std::copy(frame.begin(), frame.end(), report.begin() + 1);
        }

        const std::vector<std::uint8_t> before = boot->state().flash;
        const std::uint64_t logged = boot->state().log.total();
        const bool wasJumped = boot->state().jumped;
        if (report[0] == 0 && w.present(id)) {
            const TransferResult r = w.writeFile(handle, report.data(), 65, 1000);
            FUZZ_CHECK(r.status == TransferStatus::Done);
        } else {
            boot->onOutputReport(w, id, report);  // IDs the system would not pass, and a device gone from it
        }
        FUZZ_CHECK(boot->state().log.total() == logged + 1);
        const sim::CommandRecord& e = boot->state().log.back();

        const auto& flash = boot->state().flash;
        const bool erased = e.accepted && e.command == 0x02;
        const bool programmed = e.accepted && e.command == 0x03 && e.recordType == 0x00;
        if (erased) {
            FUZZ_CHECK(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
        } else if (std::memcmp(flash.data(), before.data(), flash.size()) != 0) {
            for (std::size_t i = 0; i < flash.size(); ++i) {
                if (flash[i] == before[i]) continue;
                FUZZ_CHECK(programmed);
                const std::uint64_t address = config.flashBase + i;
                FUZZ_CHECK(address >= e.address && address < std::uint64_t{e.address} + e.length);
                FUZZ_CHECK((flash[i] & ~before[i]) == 0);  // NOR flash only clears bits
            }
        }
        if (e.accepted) FUZZ_CHECK(e.command.has_value() && !wasJumped && e.reason.empty());
        if (wasJumped) FUZZ_CHECK(!e.accepted && !e.replied);

        // The reply, if any: let it arrive and read it as the host would.
        std::uint8_t in[65];
        const TransferResult r = w.readFile(handle, in, sizeof in, 100);
        FUZZ_CHECK((r.status == TransferStatus::Done) == (e.replied && w.present(id)));
        if (r.status == TransferStatus::Done) {
            const auto reply = refReadRequest(in + 1, 64);
            FUZZ_CHECK(reply.has_value());
            const Bytes& p = reply->payload;
            if (e.accepted) {
                FUZZ_CHECK(p[0] == *e.command);
                if (*e.command == 0x01) FUZZ_CHECK(p == (Bytes{0x01, 0x01, 0x10, 0x04}));
                else FUZZ_CHECK(p.size() == 1);
            } else {
                FUZZ_CHECK(p[0] == sim::kBootNak);
                FUZZ_CHECK(p.size() == (e.command ? 2u : 1u));
            }
        }
        FUZZ_CHECK(w.pendingInput(id) == 0);
    }
    w.closeHandle(handle);
    FUZZ_CHECK(w.openHandleCount() == 0);
    return 0;
}
