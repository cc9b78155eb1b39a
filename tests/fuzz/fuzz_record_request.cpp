// Record text -> FlashRecord request, for any bytes of any length.
//   - the host's text is read no further than its NUL or the longest record;
//   - building never writes past position 63 (a guard follows the packet);
//   - the outcome is what a plain reference expects: refused for a half pair
//     or a frame over 64 bytes, otherwise a frame that decodes back, CRC
//     right, to exactly the record's bytes, zero-filled behind EOT;
//   - through the export, a refused record sends nothing and an accepted one
//     goes out as that very frame.
#include <cstring>
#include <memory>

#include "protocol/record_text.h"
#include "reference.h"
#include "sim/world.h"
#include "vellix/vellix.h"

using namespace vellix;
using namespace vellix::fuzz;

namespace {

struct Guarded {
    Packet packet;
    std::uint8_t guard[64];
};

constexpr std::uint8_t kGuard = 0xA5;

// The reference's view: the record bytes and whether they make a frame.
enum class Want { Ok, IncompletePair, TooLong };
Want reference(const std::string& text, Bytes& record) {
    std::size_t n = text.size();
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) --n;
    record.clear();
    std::size_t i = 1;
    for (; i + 1 < n; i += 2) record.push_back(refPair(text[i], text[i + 1]));
    if (i < n) return Want::IncompletePair;
    Bytes payload{0x03};
    payload.insert(payload.end(), record.begin(), record.end());
    return refFrame(payload).size() <= 64 ? Want::Ok : Want::TooLong;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The host's string: exactly the input, then the NUL that ends it, so
    // that any read past what copyRecordText may read is out of bounds.
    std::unique_ptr<char[]> host(new char[size + 1]);
    std::memcpy(host.get(), data, size);
    host[size] = '\0';
    const std::size_t length = std::strlen(host.get());

    RecordText text;
    const bool copied = copyRecordText(host.get(), text);
    FUZZ_CHECK(copied == (length <= kMaxRecordText));
    if (copied) {
        FUZZ_CHECK(text.length == length);
        FUZZ_CHECK(std::memcmp(text.chars, host.get(), length + 1) == 0);
    }

    Guarded g;
    std::memset(&g, kGuard, sizeof g);
    RecordBuild got = RecordBuild::TooLong;
    Bytes record;
    Want want = Want::TooLong;
    if (copied) {
        got = buildRecordRequest(g.packet, text);
        want = reference(std::string(host.get(), length), record);
        for (std::uint8_t b : g.guard) FUZZ_CHECK(b == kGuard);
        FUZZ_CHECK(static_cast<int>(got) == static_cast<int>(want));
        if (got == RecordBuild::Ok) {
            const auto decoded = refReadRequest(g.packet.bytes, sizeof g.packet.bytes);
            FUZZ_CHECK(decoded.has_value());
            FUZZ_CHECK(decoded->payload.size() == record.size() + 1);
            FUZZ_CHECK(decoded->payload[0] == 0x03);
            FUZZ_CHECK(std::equal(record.begin(), record.end(), decoded->payload.begin() + 1));
            FUZZ_CHECK(decoded->eot == g.packet.writePos);
            for (std::size_t i = decoded->eot + 1; i < sizeof g.packet.bytes; ++i) FUZZ_CHECK(g.packet.bytes[i] == 0);
        }
    }

    // The same text through the export, with a device that acknowledges
    // whatever it gets.
    sim::World& w = sim::world();
    w.reset();
    auto device = std::make_shared<sim::ScriptedDevice>();
    sim::Packet64 ack{};
    ack[0] = 0x01;
    ack[1] = 0x03;
    device->replies.push_back({ack, 1});
    const auto id = w.attachBootloader(device);
    const auto result = DLL_FlashHexRecord(host.get());
    const auto sent = w.writtenTo(id);
    FUZZ_CHECK(w.openHandleCount() == 0);
    if (got != RecordBuild::Ok) {
        FUZZ_CHECK(result == 0);
        FUZZ_CHECK(sent.empty());
        FUZZ_CHECK(w.count("WriteFile") == 0);
    } else {
        FUZZ_CHECK(result == 1);
        FUZZ_CHECK(sent.size() == 1);
        FUZZ_CHECK(sent[0][0] == 0x00);
        FUZZ_CHECK(std::memcmp(sent[0].data() + 1, g.packet.bytes, 64) == 0);
    }
    return 0;
}
