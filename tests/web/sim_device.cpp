// The strict simulated bootloader as the browser tests' HID device: the
// simulated world with one bootloader attached and one handle open on it,
// reached from the navigator.hid stand-in through plain C functions. The
// stand-in writes each output report, moves the world's clock with real
// time, and hands every input report that arrives to the page.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sim/bootloader.h"
#include "sim/world.h"

#define SD_EXPORT extern "C" EMSCRIPTEN_KEEPALIVE

namespace {

using namespace vellix;
using sim::world;

// Faults in front of the bootloader; it still reads every frame itself.
class Faulty : public sim::Device {
public:
    explicit Faulty(std::shared_ptr<sim::Bootloader> boot) : boot(std::move(boot)) {}

    void onOutputReport(sim::World& w, sim::InterfaceId self, const sim::Report& report) override {
        boot->onOutputReport(w, self, report);
        // The command byte follows SOH unescaped: no command code needs escaping.
        if (report[1] != 0x01 || report[2] != sim::kBootFlashRecord) return;
        ++records;
        // Unplugged a millisecond after this record's acknowledgement reached the host.
        if (unplugAfter != 0 && records == unplugAfter)
            w.scheduleAfter(boot->config().replyDelayMs + 1, [self](sim::World& world) {
                if (world.present(self)) world.detach(self);
            });
    }

    std::shared_ptr<sim::Bootloader> boot;
    std::uint32_t records = 0;
    std::uint32_t unplugAfter = 0;  // records received before it is unplugged; 0: never
};

struct Rig {
    std::shared_ptr<sim::Bootloader> boot;
    std::shared_ptr<Faulty> faulty;
    sim::InterfaceId id = 0;
    OsHandle handle = nullptr;
    std::string text;
};

Rig& rig() {
    static Rig r;
    return r;
}

}  // namespace

// A new world: the bootloader with this memory, version and timing, opened.
SD_EXPORT int sd_reset(std::uint32_t flashBase, std::uint32_t flashSize, int high, int low, int extra,
                       std::uint32_t eraseMs, std::uint32_t replyMs) {
    Rig& r = rig();
    r = Rig{};
    world().reset();
    sim::BootloaderConfig config;
    config.flashBase = flashBase;
    config.flashSize = flashSize;
    config.version = {static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(low)};
    if (extra >= 0) config.version.push_back(static_cast<std::uint8_t>(extra));
    config.eraseReplyDelayMs = eraseMs;
    config.replyDelayMs = replyMs;
    r.boot = std::make_shared<sim::Bootloader>(config);
    r.faulty = std::make_shared<Faulty>(r.boot);
    r.id = world().attachBootloader(r.faulty);
    r.handle = world().createFile(world().settings(r.id).path.c_str());
    return r.handle != invalidHandle() ? 1 : 0;
}

SD_EXPORT void sd_unplug_after(std::uint32_t records) { rig().faulty->unplugAfter = records; }
SD_EXPORT void sd_set_silent(int silent) { rig().boot->faults.silent = silent != 0; }
SD_EXPORT void sd_unplug() { world().detach(rig().id); }
SD_EXPORT int sd_present() { return world().present(rig().id) ? 1 : 0; }
SD_EXPORT std::uint32_t sd_now() { return static_cast<std::uint32_t>(world().now()); }
SD_EXPORT void sd_advance(std::uint32_t ms) { world().advance(ms); }

// One output report, report ID 0 and these 64 bytes. 1 when the device took it.
SD_EXPORT int sd_write(const std::uint8_t* data) {
    std::uint8_t report[65] = {0};
    for (int i = 0; i < 64; ++i) report[i + 1] = data[i];
    const TransferResult t = world().writeFile(rig().handle, report, sizeof report, 1000);
    return t.status == TransferStatus::Done ? 1 : 0;
}

// The next input report that has arrived, its 64 data bytes into out. 1 when there was one.
SD_EXPORT int sd_read(std::uint8_t* out) {
    if (world().pendingInput(rig().id) == 0) return 0;
    std::uint8_t report[65];
    const TransferResult t = world().readFile(rig().handle, report, sizeof report, 0);
    if (t.status != TransferStatus::Done) return 0;
    for (int i = 0; i < 64; ++i) out[i] = report[i + 1];
    return 1;
}

SD_EXPORT const std::uint8_t* sd_flash() { return rig().boot->state().flash.data(); }
SD_EXPORT std::uint32_t sd_flash_base() { return rig().boot->state().flashBase; }
SD_EXPORT std::uint32_t sd_flash_size() { return static_cast<std::uint32_t>(rig().boot->state().flash.size()); }

// What the device saw, as JSON: every command it received and every violation.
SD_EXPORT const char* sd_log_json() {
    const sim::BootloaderState& s = rig().boot->state();
    std::string& t = rig().text;
    const auto quoted = [](const std::string& v) {
        std::string q = "\"";
        for (char c : v) {
            if (c == '"' || c == '\\') q += '\\';
            q += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
        }
        return q + "\"";
    };
    t = "{\"commands\":[";
    for (std::size_t i = 0; i < s.log.size(); ++i) {
        const sim::CommandRecord& c = s.log[i];
        if (i) t += ',';
        t += "{\"command\":" + (c.command ? std::to_string(*c.command) : std::string("null")) +
             ",\"accepted\":" + (c.accepted ? "true" : "false") + ",\"reason\":" + quoted(c.reason) +
             ",\"recordType\":" + (c.recordType ? std::to_string(*c.recordType) : std::string("null")) + "}";
    }
    t += "],\"violations\":[";
    for (std::size_t i = 0; i < s.violations.size(); ++i) {
        if (i) t += ',';
        t += quoted(std::string(sim::toString(s.violations[i].kind)) + ": " + s.violations[i].detail);
    }
    t += "],\"jumped\":";
    t += s.jumped ? "true" : "false";
    t += ",\"endOfFileSeen\":";
    t += s.endOfFileSeen ? "true" : "false";
    t += "}";
    return t.c_str();
}
