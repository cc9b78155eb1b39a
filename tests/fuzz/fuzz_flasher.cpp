// The flasher's front end, called as a function against its simulated
// device: the input's first five bytes choose the command line from a fixed
// set of options, the rest is the HEX file. Names are the target's own, all
// inside its own temporary folder; nothing in the input becomes a path.
//   byte 0  flash flags: --pack 01, --no-erase 02, --run 04, --dry-run 08,
//           --json 10, -q 20 / -v 40 (both: neither), --map 80
//   byte 1  --image-out: none, out.hex, out.bin, OUT.BIN (bits 0-1);
//           --sim-log 04; a fault (bits 3-5); the target exists before the
//           run 40, as a directory 80
//   byte 2  the fault's N
//   byte 3  the input's name (bits 0-1), the command (bits 2-4), the map (bits 5-7)
//   byte 4  --window: none, 2, 4, 16 (bits 0-1); the file is a raw image
//           (--base) 04, at the map's base (or 0x100 past it: 08)
// Checked: the exit code is a documented one and --json gives one valid
// object that agrees with it; an invalid file, one without data, a dry run or
// a run refused before a device was opened leaves the output as it was; a fault within the plan ends the flash with its code; a flash
// reported good leaves exactly the file's image in the image file (and its
// start address record in a HEX one); no temporary file is left behind.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/flasher.h"
#include "cli/numbers.h"
#include "sim/simulated_system.h"
#include "flash/hex_file.h"
#include "flash/image.h"
#include "flash/send_plan.h"
#include "reference.h"

using namespace vellix;
using namespace vellix::fuzz;
namespace fs = std::filesystem;

namespace {

// Thousands of records fit; beyond this the run says nothing new.
constexpr std::size_t kMaxFile = 1 << 20;

// In memory where the system has it: the outputs are flushed to disk one by
// one, which would otherwise cost more than the rest of a run.
const fs::path& folder() {
    static const fs::path dir = [] {
        std::error_code e;
        const fs::path base = fs::is_directory("/dev/shm", e) && access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                               : fs::temp_directory_path();
        std::string pattern = (base / "vellix-fuzz-flasher-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        return fs::path(pattern);
    }();
    return dir;
}

std::optional<std::string> readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last start address record of the file, as its bytes.
std::optional<std::vector<std::uint8_t>> startRecord(const flash::HexFile& file) {
    std::optional<std::vector<std::uint8_t>> start;
    for (std::size_t i = 0; i < file.records.size(); ++i)
        if (file.records[i].type == flash::kStartSegment || file.records[i].type == flash::kStartLinear)
            start = flash::recordBytes(file.record(i));
    return start;
}

enum Fault { kNone, kRefuse, kSilent, kUnplug, kInterrupt, kTwoDevices, kNoDevice, kVersion };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 5;
    if (size < kHeader || size - kHeader > kMaxFile) return 0;
    const std::uint8_t flags = data[0], outputs = data[1], n = data[2], choice = data[3], more = data[4];
    const std::string_view text(reinterpret_cast<const char*>(data + kHeader), size - kHeader);

    const fs::path& dir = folder();
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());

    static const char* const kInputs[] = {"in.hex", "Firmware_\xc3\xa9.hex", "in-\xff.hex", "IN.HEX"};
    static const char* const kOutputs[] = {nullptr, "out.hex", "out.bin", "OUT.BIN"};
    static const char* const kCommands[] = {"flash", "flash", "flash", "flash", "flash", "status", "erase", "version"};
    static const char* const kMaps[] = {nullptr, "0:256K", "0x1000:4K", "0x08000000:128K", "0:64K", "0xFFFF0000:64K",
                                        "0x10000:1K", "0:1M"};
    const fs::path input = dir / kInputs[choice & 3];
    std::ofstream(input, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));

    const std::string command = kCommands[(choice >> 2) & 7];
    const bool flash = command == "flash";
    const bool pack = flags & 0x01, noErase = flags & 0x02, run = flags & 0x04, dryRun = flash && (flags & 0x08);
    const bool json = flags & 0x10;
    const char* mapText = (flags & 0x80) ? kMaps[(choice >> 5) & 7] : nullptr;
    const char* outName = kOutputs[outputs & 3];
    const auto fault = static_cast<Fault>((outputs >> 3) & 7);
    const fs::path out = outName ? dir / outName : fs::path();
    std::optional<flash::MemoryMap> map = mapText ? cli::parseMemoryMap(mapText) : sim::defaultSimulatedMap();
    FUZZ_CHECK(map.has_value());
    const bool raw = flash && (more & 0x04);
    const std::uint32_t base = map->base + (more & 0x08 ? 0x100 : 0);

    std::vector<std::string> args{"vellix", "--simulate"};
    if (json) args.push_back("--json");
    if ((flags & 0x60) == 0x20) args.push_back("-q");
    if ((flags & 0x60) == 0x40) args.push_back("-v");
    if (mapText) args.insert(args.end(), {"--map", mapText});
    if (outName) args.insert(args.end(), {"--image-out", out.string()});
    if (outputs & 0x04) args.insert(args.end(), {"--sim-log", (dir / "log.json").string()});
    const std::string count = std::to_string(n);
    switch (fault) {
        case kNone: break;
        case kRefuse: args.insert(args.end(), {"--sim-refuse-record", count}); break;
        case kSilent: args.insert(args.end(), {"--sim-silent-after", count}); break;
        case kUnplug: args.insert(args.end(), {"--sim-unplug-after", count}); break;
        case kInterrupt: args.insert(args.end(), {"--sim-interrupt-after", count}); break;
        case kTwoDevices:
            args.insert(args.end(), {"--sim-devices", "2"});
            if (n & 1) args.push_back("--first");
            break;
        case kNoDevice: args.insert(args.end(), {"--sim-devices", "0"}); break;
        case kVersion: args.insert(args.end(), {"--sim-version", n & 1 ? "3.1.4" : "0.0"}); break;
    }
    args.push_back(command);
    if (flash) {
        args.push_back(input.string());
        if (pack) args.push_back("--pack");
        if (noErase) args.push_back("--no-erase");
        if (run) args.push_back("--run");
        if (dryRun) args.push_back("--dry-run");
        static const char* const kWindows[] = {nullptr, "2", "4", "16"};
        if (const char* window = kWindows[more & 3]) args.insert(args.end(), {"--window", window});
        if (raw) args.insert(args.end(), {"--base", std::to_string(base)});
    }

    // What was at the image file's place before the run.
    const std::string old = "old image\n";
    if (outName && (outputs & 0x80)) fs::create_directory(out);
    else if (outName && (outputs & 0x40)) std::ofstream(out, std::ios::binary) << old;
    const bool outIsDir = outName && (outputs & 0x80);
    const bool outExisted = outName && (outputs & 0xC0);

    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    char* captured = nullptr;
    std::size_t capturedSize = 0;
    std::FILE* stdoutCapture = open_memstream(&captured, &capturedSize);
    static std::FILE* devNull = std::fopen("/dev/null", "w");
    FUZZ_CHECK(stdoutCapture != nullptr && devNull != nullptr);
    cli::FlasherHooks hooks;
    hooks.out = stdoutCapture;
    hooks.err = devNull;
    const int code = cli::runFlasher(static_cast<int>(args.size()), argv.data(), hooks);
    std::fclose(stdoutCapture);
    const std::string printed(captured, capturedSize);
    std::free(captured);

    FUZZ_CHECK(code == 0 || code == 1 || code == 2 || code == 3 || code == 4 || code == 130);
    if (json) {
        // Exactly one object, valid UTF-8 whatever the file's name, agreeing with the exit code.
        const auto j = nlohmann::json::parse(printed, nullptr, false);
        FUZZ_CHECK(!j.is_discarded() && j.is_object());
        FUZZ_CHECK(j.at("exit_code") == code && j.at("ok") == (code == 0));
    }

    // Nothing but what the run was asked to write: no temporary file stays.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const fs::path& p = entry.path();
        FUZZ_CHECK(p == input || p == out || p == dir / "log.json");
    }

    const std::optional<std::string> written = outName && !outIsDir ? readAll(out) : std::nullopt;
    if (outIsDir) {
        FUZZ_CHECK(code == 2 && fs::is_directory(out));
        return 0;
    }
    const auto unchanged = [&] {
        if (!outName) return;
        FUZZ_CHECK(outExisted ? written == old : !written.has_value());
    };
    // These count from 1: 0 is bad usage, whatever the command.
    if (n == 0 && (fault == kRefuse || fault == kUnplug || fault == kInterrupt)) {
        FUZZ_CHECK(code == 2);
        unchanged();
        return 0;
    }
    if (!flash) return 0;

    // A raw image is refused when empty, an ELF file, a valid HEX file (which
    // holds its own addresses) or not within the memory; otherwise it is
    // flashed as the HEX file of its bytes at the base.
    std::string hexText(text);
    bool rawRefused = false;
    if (raw) {
        rawRefused = text.empty() || text.substr(0, 4) == "\x7f" "ELF" ||
                     (text[0] == ':' && flash::parseHexFile(text, nullptr).ok()) || !map->holds(base, text.size());
        if (!rawRefused)
            hexText = flash::toIntelHex({flash::ImageRun{base, std::vector<std::uint8_t>(text.begin(), text.end())}});
    }
    const flash::ParseResult parsed = flash::parseHexFile(hexText, &*map);
    // An invalid file, or one without data, is refused before any device.
    if (rawRefused || !parsed.ok() || parsed.file.image.empty()) {
        FUZZ_CHECK(code == 2);
        unchanged();
        return 0;
    }
    if (dryRun) {
        FUZZ_CHECK(code == 0);
        unchanged();
        return 0;
    }

    // A fault that strikes within the plan decides the outcome.
    const std::size_t planned = (pack ? flash::planPackedRecords(parsed.file) : flash::planFileRecords(parsed.file)).records.size();
    int expected = 0;
    switch (fault) {
        case kRefuse: expected = n <= planned ? 1 : 0; break;
        case kSilent: expected = n <= planned ? 4 : 0; break;  // at the plan's end, the version goes unanswered
        case kUnplug: expected = n <= planned ? 4 : 0; break;
        case kInterrupt: expected = n <= planned ? 130 : 0; break;
        case kTwoDevices: expected = n & 1 ? 0 : 2; break;
        case kNoDevice: expected = 3; break;
        case kNone:
        case kVersion: break;
    }
    FUZZ_CHECK(code == expected);
    if (code == 2 || code == 3) unchanged();  // refused before a device was opened
    if (code != 0) return 0;

    // Reported good: exactly the image, as the device holds it.
    if (!outName) return 0;
    FUZZ_CHECK(written.has_value());
    const Image image = imageOf(parsed.file.image);
    if ((outputs & 3) >= 2) {  // out.bin, OUT.BIN
        std::vector<std::uint8_t> expectedBytes;
        if (!image.empty()) {
            expectedBytes.assign(image.rbegin()->first - image.begin()->first + 1, 0xFF);
            for (const auto& [address, byte] : image) expectedBytes[address - image.begin()->first] = byte;
        }
        FUZZ_CHECK(*written == std::string(expectedBytes.begin(), expectedBytes.end()));
    } else {
        const flash::ParseResult back = flash::parseHexFile(*written, nullptr);
        FUZZ_CHECK(back.ok());
        FUZZ_CHECK(imageOf(back.file.image) == image);
        FUZZ_CHECK(startRecord(back.file) == startRecord(parsed.file));
    }
    return 0;
}
