// The device side of the guest runs of Windows and of the browser: serves
// the strict simulated bootloader as a USB gadget (04D8:003C on dummy_udc.0,
// enumerated by usbhid, as a board is) until the host sends it away (a jump)
// or the guest script asks it to stop, then leaves its record of the run in
// OUTDIR:
//   flash.bin    the whole simulated flash map, as the bootloader holds it
//   reports.txt  every output report as the gadget read it (64 bytes: USB
//                carries no report ID for this device), in hex, one a line,
//                each with the milliseconds since the device appeared
//   state.txt    what the bootloader saw (violations, end of file, jump)
//   flash.N.bin, snapshot.N.done  the flash and the report count at the
//                moment OUTDIR/snapshot.N appeared (between two hosts;
//                N = 1, 2, ... in turn)
// Usage: wine_guest_device OUTDIR STOPFILE SECONDS
// The marker OUTDIR/ready holds the hidraw node and the USB port once the
// host has the device.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sim/bootloader.h"
#include "tests/guest/gadget_bootloader.h"

namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUTDIR STOPFILE SECONDS\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1], stopFile = argv[2];
    const auto limit = std::chrono::seconds(std::atoi(argv[3]));
    try {
        vellix::sim::BootloaderConfig config;
        vellix::guest::GadgetBootloader device(config);
        const auto start = Clock::now();
        std::ofstream(out + "/ready") << device.node() << " port " << device.port() << "\n";
        std::fprintf(stderr, "device: serving on %s, USB port %s\n", device.node().c_str(), device.port().c_str());

        // Each report's arrival, stamped within a millisecond: the time per
        // record is taken on the device's side, alike for every host.
        std::vector<double> stamps;
        bool gone = false, stopped = false;
        // Requested by the guest script between two hosts, in turn: the
        // flash as one host left it for the next, and where its reports end.
        int snapshots = 0;
        while (Clock::now() - start < limit) {
            if (device.waitReceived(stamps.size() + 1, std::chrono::milliseconds(1))) {
                const std::size_t n = device.received().size();
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                stamps.resize(n, ms);
                continue;
            }
            const std::string ask = out + "/snapshot." + std::to_string(snapshots + 1);
            if (exists(ask)) {
                ++snapshots;
                const auto image = device.flash(config.flashBase, config.flashSize);
                std::ofstream(out + "/flash." + std::to_string(snapshots) + ".bin", std::ios::binary)
                    .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
                std::ofstream(ask + ".done") << device.received().size() << "\n";
            }
            if (device.state().jumped) {
                gone = device.waitGone(std::chrono::seconds(5));
                break;
            }
            if (exists(stopFile)) {
                stopped = true;
                break;
            }
        }

        const auto state = device.state();
        const auto reports = device.received();
        {
            std::ofstream flash(out + "/flash.bin", std::ios::binary);
            const auto image = device.flash(config.flashBase, config.flashSize);
            flash.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        }
        {
            std::ofstream log(out + "/reports.txt");
            for (std::size_t i = 0; i < reports.size(); ++i) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "%.1f", i < stamps.size() ? stamps[i] : -1.0);
                log << buf << ' ';
                for (std::uint8_t b : reports[i]) {
                    std::snprintf(buf, sizeof buf, "%02x", b);
                    log << buf;
                }
                log << '\n';
            }
        }
        {
            std::ofstream st(out + "/state.txt");
            st << "violations " << state.violations.size() << "\n";
            for (const auto& v : state.violations) st << "violation " << int(v.kind) << " " << v.detail << "\n";
            std::size_t refused = 0;
            for (const auto& c : state.log) refused += c.accepted ? 0 : 1;
            st << "refused " << refused << "\n";
            st << "end_of_file " << state.endOfFileSeen << "\n";
            st << "jumped " << state.jumped << "\n";
            st << "gone " << gone << "\n";
            st << "stopped " << stopped << "\n";
            st << "reports " << reports.size() << "\n";
        }
        std::fprintf(stderr, "device: %zu reports, jumped %d, gone %d, stopped %d\n", reports.size(),
                     int(state.jumped), int(gone), int(stopped));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "device: %s\n", e.what());
        return 1;
    }
}
