// The device side of the Wine-in-the-guest test: serves the strict simulated
// bootloader as a uhid device until the host sends it away (a jump) or the
// guest script asks it to stop, then leaves its record of the run in OUTDIR:
//   flash.bin    the whole simulated flash map, as the bootloader holds it
//   reports.txt  every output report as uhid handed it over, in hex, one a
//                line, each with the milliseconds since the device appeared
//   state.txt    what the bootloader saw (violations, end of file, jump)
//   flash.first.bin, snapshot.done  the flash and the report count at the
//                moment OUTDIR/snapshot appeared (between two hosts)
// Usage: wine_guest_device OUTDIR STOPFILE SECONDS
// The marker OUTDIR/ready is written once the hidraw node is there.
//        wine_guest_device --placeholder SECONDS
// holds a device of another vendor (1209:0001) for SECONDS, so that the
// next bootloader gets a hidraw number of its own: Wine's bus driver misses a
// device that comes back under the number of one it has just seen leave.
#include <fcntl.h>
#include <linux/uhid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/bootloader.h"
#include "tests/guest/uhid_bootloader.h"

namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

int placeholder(int seconds) {
    static const std::uint8_t descriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
                                              0x00, 0x75, 0x08, 0x95, 0x08, 0x09, 0x01, 0x81, 0x02, 0xC0};
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) return 1;
    uhid_event ev{};
    ev.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(ev.u.create2.name), sizeof ev.u.create2.name, "placeholder");
    ev.u.create2.rd_size = sizeof descriptor;
    ev.u.create2.bus = 0x03;
    ev.u.create2.vendor = 0x1209;
    ev.u.create2.product = 0x0001;
    std::memcpy(ev.u.create2.rd_data, descriptor, sizeof descriptor);
    if (::write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ::close(fd);  // closing /dev/uhid removes the device
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--placeholder") return placeholder(std::atoi(argv[2]));
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s OUTDIR STOPFILE SECONDS\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1], stopFile = argv[2];
    const auto limit = std::chrono::seconds(std::atoi(argv[3]));
    try {
        vellix::sim::BootloaderConfig config;
        vellix::guest::UhidBootloader device(config);
        const auto start = Clock::now();
        std::ofstream(out + "/ready") << device.node() << "\n";
        std::fprintf(stderr, "device: serving on %s\n", device.node().c_str());

        // Each report's arrival, stamped within a millisecond: the time per
        // record is taken on the device's side, alike for every host.
        std::vector<double> stamps;
        bool gone = false, stopped = false;
        // Requested by the guest script between two hosts: the file that asks,
        // the image written, the count of reports received until then.
        struct Snapshot {
            const char* ask;
            const char* image;
            bool taken;
        } snapshots[] = {{"snapshot", "flash.first.bin", false}, {"snapshot2", "flash.second.bin", false}};
        while (Clock::now() - start < limit) {
            if (device.waitReceived(stamps.size() + 1, std::chrono::milliseconds(1))) {
                const std::size_t n = device.received().size();
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                stamps.resize(n, ms);
                continue;
            }
            // One host is done, the next one follows on the same device: its
            // flash as the first host left it, and where its reports end.
            for (Snapshot& snap : snapshots) {
                if (snap.taken || !exists(out + "/" + snap.ask)) continue;
                const auto image = device.flash(config.flashBase, config.flashSize);
                std::ofstream(out + "/" + snap.image, std::ios::binary)
                    .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
                std::ofstream(out + "/" + snap.ask + ".done") << device.received().size() << "\n";
                snap.taken = true;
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
