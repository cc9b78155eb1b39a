/*
 * Turns one --sim-board text into a board number with its settings, and words the simulated
 * system's error codes. The parser cuts the text from left to right: the number before the colon,
 * then the items between commas, then each item at its first equals sign, working on views into
 * the caller's string. It stops at the first item it can't take, leaves the reason in `error` and
 * returns nothing, so settings read before that point are dropped. The error wording shares no
 * state with the parser.
 */
#include "cli/sim_options.h"

#include <fmt/format.h>

#include "cli/numbers.h"
#include "cli/text.h"

namespace vellix::cli {

std::optional<std::pair<std::uint32_t, sim::BoardSettings>> parseSimBoard(const std::string& text, std::string& error) {
    // The count limit is the largest 32-bit value, so the casts of counts below lose nothing; the
    // time limit is 24 hours.
    constexpr std::uint64_t kMaxMs = 86'400'000, kMaxCount = 0xFFFFFFFF;
    const std::size_t colon = text.find(':');
    // Without a colon, substr(0, npos) is the whole text, so "3" alone gives a number here and
    // only the npos check turns it down. "3:" passes and yields board 3 with default settings.
    const auto number = parseWhole(std::string_view(text).substr(0, colon), 1, sim::kMaxSimulatedDevices);
    if (colon == std::string::npos || !number) {
        error = fmt::format("--sim-board takes N:KEY=VALUE,... with N from 1 to {}, not {}", sim::kMaxSimulatedDevices, text);
        return std::nullopt;
    }
    sim::BoardSettings b;
    std::string_view rest = std::string_view(text).substr(colon + 1);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        // A comma at the end leaves nothing more to read and is accepted. Two commas in a row give
        // an empty item, whose empty key ends in the last branch as an unknown setting.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        const auto bad = [&](const char* what) {
            error = fmt::format("--sim-board {}: {} takes {}", text, key, what);
            return std::nullopt;
        };
        const auto count = [&](std::uint64_t min) { return parseWhole(value, min, kMaxCount); };
        if (key == "port") {
            if (value.empty() || value.size() > 31) return bad("a name of 1 to 31 characters");
            b.port = std::string(value);
        } else if (key == "plugged") {
            // FROM-UNTIL periods joined by '+'; UNTIL left out: it stays.
            std::string_view periods = value;
            while (!periods.empty()) {
                const std::size_t plus = periods.find('+');
                const std::string_view period = periods.substr(0, plus);
                periods = plus == std::string_view::npos ? std::string_view() : periods.substr(plus + 1);
                const std::size_t dash = period.find('-');
                const auto from = parseWhole(period.substr(0, dash), 0, kMaxMs);
                std::optional<std::uint64_t> until;
                // "0-500+900-" gives the periods (0, 500) and (900, open): nothing follows the
                // dash in "900-", so `until` stays empty, as it does for a plain "900".
                if (dash != std::string_view::npos && dash + 1 < period.size()) {
                    until = parseWhole(period.substr(dash + 1), 0, kMaxMs);
                    if (!until || *until <= *from) return bad("FROM-UNTIL milliseconds, UNTIL after FROM, e.g. 0-500+900-");
                }
                if (!from) return bad("FROM-UNTIL milliseconds, e.g. 0-500+900-");
                b.plugged.emplace_back(*from, until);
            }
            if (b.plugged.empty()) return bad("FROM-UNTIL milliseconds, e.g. 0-500+900-");
        } else if (key == "silent-after") {
            const auto v = count(0);
            if (!v) return bad("a number of records");
            b.silentAfter = static_cast<std::uint32_t>(*v);
        } else if (key == "refuse-record" || key == "unplug-after") {
            const auto v = count(1);
            if (!v) return bad("a number of records from 1");
            (key == "refuse-record" ? b.refuseRecord : b.unplugAfter) = static_cast<std::uint32_t>(*v);
        } else if (key == "back-after-run") {
            const auto v = parseWhole(value, 0, kMaxMs);
            if (!v) return bad("milliseconds");
            b.backAfterRunMs = *v;
        } else if (key == "inaccessible" && eq == std::string_view::npos) {
            // Taken as a bare word only: "inaccessible=1" has an equals sign and is reported as an
            // unknown setting.
            b.inaccessible = true;
        } else {
            error = fmt::format("--sim-board {}: no setting {} (port, plugged, silent-after, refuse-record, "
                                "unplug-after, back-after-run, inaccessible)", text, key);
            return std::nullopt;
        }
    }
    return std::make_pair(static_cast<std::uint32_t>(*number), b);
}

std::string simulatedErrorText(std::uint32_t code) {
#if !defined(_WIN32)
    // Turned into an errno first, since the system's own wording here goes by errno numbers, not
    // by those of Windows.
    return systemErrorText(sim::simulatedErrorCode(code));
#else
    switch (code) {
        case kErrorFileNotFound: return "The system cannot find the file specified";
        case kErrorAccessDenied: return "Access is denied";
        case kErrorInvalidHandle: return "The handle is invalid";
        case kErrorGenFailure: return "A device attached to the system is not functioning";
        case kErrorInvalidParameter: return "The parameter is incorrect";
        case kErrorInsufficientBuffer: return "The data area passed to a system call is too small";
        case kErrorDeviceNotConnected: return "The device is not connected";
        case kErrorTimeout: return "This operation returned because the timeout period expired";
        case kErrorInvalidUserBuffer: return "The supplied user buffer is not valid for the requested operation";
    }
    return "system error " + std::to_string(code);
#endif
}

}  // namespace vellix::cli
