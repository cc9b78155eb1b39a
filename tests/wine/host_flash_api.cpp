// A host of VellixFlash.dll, linked through its import library and calling
// only the functions of vellix_flash.h, flashes a file into the strict
// simulated bootloader on the far end of a named pipe: the DLL's real Win32
// backend, over the stand-ins for SETUPAPI.dll and HID.DLL, on one link for
// the whole flash. Then what the device holds is compared with objcopy's
// image of the file.
//
//     vellix_host_flash_api FILE.hex FILE.bin BASE
//
// Prints the flash's time per record; findings go to standard error. Exit
// code: the number of failed checks.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "pipe_device.h"
#include "sim/bootloader.h"
#include "vellix/vellix_flash.h"

using namespace vellix_wine;

namespace {

// The bootloader behind the pipe: each request goes into a world of its
// own through one open handle, and the reply, if any, is read back at once
// (the world's clock is virtual).
class SimulatedDevice {
public:
    SimulatedDevice() : boot_(std::make_shared<vellix::sim::Bootloader>()) {
        const std::u16string path = u"\\\\?\\hid#vid_04d8&pid_003c#pipe#{4d1e55b2-f16f-11cf-88cb-001111000030}";
        world_.attachBootloader(boot_, path);
        handle_ = world_.createFile(path.c_str());
    }

    bool respond(const Report& request, Report* reply) {
        if (world_.writeFile(handle_, request.data(), vellix::kReportSize, 1000).status !=
            vellix::TransferStatus::Done)
            return false;
        return world_.readFile(handle_, reply->data(), vellix::kReportSize, 3'600'000).status ==
               vellix::TransferStatus::Done;
    }

    const vellix::sim::Bootloader& boot() const { return *boot_; }

private:
    vellix::sim::World world_;
    std::shared_ptr<vellix::sim::Bootloader> boot_;
    vellix::OsHandle handle_ = nullptr;
};

struct Progress {
    unsigned int calls = 0, last = 0, total = 0;
    bool ordered = true;
};

void VELLIX_FLASH_CALL onProgress(void* user, unsigned int done, unsigned int total, unsigned long long,
                                  unsigned long long) {
    auto* p = static_cast<Progress*>(user);
    if (done < p->last) p->ordered = false;
    p->last = done;
    p->total = total;
    ++p->calls;
}

std::vector<unsigned char> readAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vellix_host_flash_api FILE.hex FILE.bin BASE\n");
        return 100;
    }
    const std::vector<unsigned char> expected = readAll(argv[2]);
    const auto base = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
    check(!expected.empty(), "no image in %s", argv[2]);

    SimulatedDevice sim;
    // Three instances: vellix_open's search opens the device once to look
    // at it, then the link opens it twice.
    PipeDevice device([&sim](const Report& request, Report* reply) { return sim.respond(request, reply); }, 3);
    SetEnvironmentVariableW(L"VELLIX_STANDIN_PATHS", device.path().c_str());

    check(vellix_api_version() >> 16 == VELLIX_FLASH_API_MAJOR, "interface version 0x%x",
          vellix_api_version());
    vellix_file* file = nullptr;
    vellix_session* s = nullptr;
    check(vellix_file_new(&file) == VELLIX_OK && vellix_session_new(&s) == VELLIX_OK, "no handles");
    if (failures) return failures;
    // Each call's message and results are read once the call is over: C++
    // leaves open which argument of check() comes first.
    const vellix_result loaded = vellix_file_load(file, argv[1], 0);
    check(loaded == VELLIX_OK, "load: %s", vellix_file_message(file));

    const vellix_result opened = vellix_open(s, nullptr, 2000, 0);
    check(opened == VELLIX_OK, "open: %s: %s", vellix_result_text(opened), vellix_session_message(s));
    Progress progress;
    const auto start = std::chrono::steady_clock::now();
    const vellix_result flashed = vellix_flash(s, file, 0, &onProgress, &progress);
    const auto took = std::chrono::steady_clock::now() - start;
    check(flashed == VELLIX_OK, "flash: %s", vellix_session_message(s));
    const unsigned int records = vellix_file_record_count(file);
    check(vellix_records_acknowledged(s) == records && progress.last == records && progress.total == records &&
              progress.ordered,
          "%u of %u records acknowledged; progress ended at %u of %u", vellix_records_acknowledged(s), records,
          progress.last, progress.total);
    unsigned char version[3] = {9, 9, 9};
    const vellix_result versioned = vellix_version(s, version);
    check(versioned == VELLIX_OK && version[0] == 1 && version[1] == 2 && version[2] == 0, "version %u.%u.%u: %s",
          version[0], version[1], version[2], vellix_session_message(s));
    const vellix_result ran = vellix_run(s);
    check(ran == VELLIX_OK, "run: %s", vellix_session_message(s));
    vellix_session_free(s);
    vellix_file_free(file);
    device.finish();

    const vellix::sim::Bootloader& boot = sim.boot();
    check(device.closedByHost, "the DLL left the device's handles open");
    check(boot.state().jumped, "the application was not started");
    check(boot.state().violationCount == 0, "%llu protocol violations",
          static_cast<unsigned long long>(boot.state().violationCount));
    check(boot.read(base, expected.size()) == expected, "the device's flash from 0x%x is not the file's image",
          static_cast<unsigned>(base));
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    std::printf("VellixFlash.dll over the pipe device: %u records in %.1f ms, %.3f ms per record\n", records, ms,
                records != 0 ? ms / records : 0.0);
    return failures;
}
