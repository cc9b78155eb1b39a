// The real Win32 backend with a device on the other end. Stand-ins of our
// own for SETUPAPI.dll (beside this host) and HID.DLL (in the system
// directory) list one device whose path is a named pipe that this host
// serves from a thread, so the real CreateFileW, WriteFile, ReadFile and
// cancellation path runs against it.
//
// Link-level cases run over win32Calls() with short limits; export-level
// cases load the real Vellix.dll with its own limits and a device that
// answers at once. In both, every CreateFileW is seen with its arguments
// (this host's and the DLL's import of it point at a recorder). Findings go to standard error; standard output must stay
// empty (the one message an export prints here is caught in a file).
// Exit code: the number of failed checks.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <winternl.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "abi_call.h"
#include "device/device_link.h"
#include "device/win32/backend.h"
#include "pipe_device.h"

using namespace vellix;
using namespace vellix_wine;

namespace {

template <class F>
F procOf(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// ---- what the process holds ------------------------------------------------

// The handles this process holds, as the system counts them. A transfer's
// event or a device handle left open shows up here.
long handleCount() {
    struct Entry {
        ULONG pid;
        BYTE type;
        BYTE flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    struct Table {  // the count, then the entries at their own alignment (8 on x64)
        ULONG count;
        Entry entries[1];
    };
    using Query = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
    static std::vector<unsigned char> buffer(1 << 22);
    static const auto query = procOf<Query>(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation");
    ULONG size = 0;
    if (query == nullptr || query(16 /* SystemHandleInformation */, buffer.data(), buffer.size(), &size) != 0)
        return -1;
    ULONG count;
    std::memcpy(&count, buffer.data(), sizeof count);
    const auto* entries = reinterpret_cast<const Entry*>(buffer.data() + offsetof(Table, entries));
    long mine = 0;
    for (ULONG i = 0; i < count; ++i)
        if (entries[i].pid == GetCurrentProcessId()) ++mine;
    return mine;
}

// ---- CreateFileW as the backend calls it -----------------------------------

struct OpenCall {
    std::wstring path;
    DWORD access, share, disposition, flags;
    bool security, templateFile;
};
std::vector<OpenCall> opens;

using CreateFileWFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
CreateFileWFn realCreateFileW;  // what the first import slot held

HANDLE WINAPI recordingCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                   DWORD disposition, DWORD flags, HANDLE templateFile) {
    opens.push_back({path != nullptr ? path : L"", access, share, disposition, flags, security != nullptr,
                     templateFile != nullptr});
    return realCreateFileW(path, access, share, security, disposition, flags, templateFile);
}

// Points the module's import of KERNEL32.dll!CreateFileW at the recorder.
bool recordOpensOf(HMODULE module) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name != 0; ++d) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), "KERNEL32.dll") != 0) continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "CreateFileW") != 0) continue;
            DWORD old = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return false;
            const auto recorder = reinterpret_cast<ULONG_PTR>(&recordingCreateFileW);
            if (slots->u1.Function != recorder && realCreateFileW == nullptr)
                realCreateFileW = reinterpret_cast<CreateFileWFn>(slots->u1.Function);
            slots->u1.Function = recorder;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
            return true;
        }
    }
    return false;
}

// Each interface was opened twice, the dead one first, and every open asked
// for exactly read and write access, shared read and write, no security
// attributes, OPEN_EXISTING, FILE_FLAG_OVERLAPPED (the backend's own, for
// its bounded transfers) and no template.
void checkOpens(const char* name, const std::wstring& devicePath) {
    const std::wstring paths[] = {L"\\\\.\\pipe\\vellix-nobody-here", L"\\\\.\\pipe\\vellix-nobody-here", devicePath,
                                  devicePath};
    check(opens.size() == 4, "%s: %zu CreateFileW calls, not 4", name, opens.size());
    for (std::size_t i = 0; i < opens.size() && i < 4; ++i) {
        const OpenCall& o = opens[i];
        check(o.path == paths[i], "%s: CreateFileW %zu opened another path", name, i);
        check(o.access == (GENERIC_READ | GENERIC_WRITE) && o.share == (FILE_SHARE_READ | FILE_SHARE_WRITE) &&
                  !o.security && o.disposition == OPEN_EXISTING && o.flags == FILE_FLAG_OVERLAPPED && !o.templateFile,
              "%s: CreateFileW %zu with access 0x%lx, share 0x%lx, security %d, disposition %lu, flags 0x%lx, "
              "template %d",
              name, i, static_cast<unsigned long>(o.access), static_cast<unsigned long>(o.share), o.security,
              static_cast<unsigned long>(o.disposition), static_cast<unsigned long>(o.flags), o.templateFile);
    }
}

// A device that hangs up does so inside HidD_GetAttributes: after the link
// opened both handles, before its first transfer.
const PipeDevice* hangingUp;
void __cdecl onAttributes(HANDLE device) {
    if (hangingUp != nullptr && device != INVALID_HANDLE_VALUE) WaitForSingleObject(hangingUp->hungUp(), kDeviceWaitMs);
}

struct HangUpScope {
    explicit HangUpScope(const PipeDevice& d) { hangingUp = &d; }
    ~HangUpScope() { hangingUp = nullptr; }
};

void checkRequests(const char* name, const PipeDevice& device, const std::vector<Report>& want) {
    check(device.connected, "%s: the link never opened the device", name);
    check(device.closedByHost, "%s: the device's handles were not both closed", name);
    check(device.requests.size() == want.size(), "%s: %zu reports reached the device, not %zu", name,
          device.requests.size(), want.size());
    for (std::size_t i = 0; i < device.requests.size() && i < want.size(); ++i) {
        check(device.requestSizes[i] == kReportSize, "%s: report %zu is %lu bytes", name, i,
              static_cast<unsigned long>(device.requestSizes[i]));
        check(device.requests[i] == want[i], "%s: report %zu is\n  %s\nnot\n  %s", name, i,
              hex(device.requests[i].data(), kReportSize).c_str(), hex(want[i].data(), kReportSize).c_str());
    }
}

// ---- link level: the backend under the link, with short limits ------------

// The real backend, with its transfers and handles counted on the way
// through; nothing else is changed.
struct Counts {
    int writeCalls = 0;
    std::vector<TransferResult> writes;
    std::set<OsHandle> open;
    std::vector<LinkEvent> events;
} counts;

Win32Calls countedWin32() {
    Win32Calls ops = win32Calls();
    ops.createFile = [](const char16_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                        std::uint32_t flags) {
        OsHandle h = win32Calls().createFile(path, access, share, disposition, flags);
        if (h != invalidHandle()) counts.open.insert(h);
        return h;
    };
    ops.writeFile = [](OsHandle h, const std::uint8_t* r, std::uint32_t n, std::uint32_t t) {
        const TransferResult result = win32Calls().writeFile(h, r, n, t);
        ++counts.writeCalls;
        counts.writes.push_back(result);
        return result;
    };
    ops.closeHandle = [](OsHandle h) {
        counts.open.erase(h);
        return win32Calls().closeHandle(h);
    };
    return ops;
}

constexpr std::uint32_t kShortMs = 300;

void recordEvent(void*, const LinkEvent& e) { counts.events.push_back(e); }

const std::uint8_t kVersionRequest[kReportSize - 1] = {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04};

struct LinkCase {
    const char* name;
    Behaviour behaviour;
    TransferOutcome write;                 // what writeReport comes to
    TransferOutcome read;                  // what readReport then comes to
    int writeCalls;                        // attempts the backend was asked for
    bool writeEvent, readEvent, timedOut;  // the events, and whether they name a time-out
};

void runLinkCases(DWORD hangUpCode) {
    static const LinkCase cases[] = {
        {"answering device", Behaviour::Answer, TransferOutcome::Done, TransferOutcome::Done, 1, false, false, false},
        // One bounded wait for the reply, cancelled, reported as a time-out.
        {"silent device", Behaviour::Silent, TransferOutcome::Done, TransferOutcome::TimedOut, 1, false, true, true},
        // A write that cannot complete is cancelled after one attempt, not retried.
        {"stalled device", Behaviour::Stalled, TransferOutcome::TimedOut, TransferOutcome::TimedOut, 1, true, true,
         true},
        // Every attempt fails at once: 51 of them, then one event.
        {"device that hung up", Behaviour::HangUp, TransferOutcome::Failed, TransferOutcome::Failed, kWriteAttempts,
         true, true, false},
    };
    // The reply's report ID is not 0: the link must skip it, whatever it is.
    const Report reply = report(0x5A, {0x01, 0x10, 0x01, 0x02, 0x07, 0x09, 0x6A, 0x10, 0x10, 0x04});
    static const Win32Calls ops = countedWin32();
    static const Win32Backend backend{ops};
    const LinkContext ctx{&backend, kShortMs, kShortMs, kShortMs, EventSink{&recordEvent, nullptr}};

    for (const LinkCase& c : cases) {
        const long handlesBefore = handleCount();
        counts = Counts{};
        opens.clear();
        {
            PipeDevice device(c.behaviour, reply);
            listInterfaces(device);
            hangingUp = c.behaviour == Behaviour::HangUp ? &device : nullptr;

            DeviceLink link;
            openLink(link, ctx);
            check(findDevice(link, ctx) == 1, "%s: findDevice did not find the device", c.name);
            hangingUp = nullptr;

            std::uint8_t request[kReportSize - 1];
            std::memcpy(request, kVersionRequest, kReportSize - 1);
            TransferOutcome wrote = TransferOutcome::NoDevice, read = TransferOutcome::NoDevice;
            writeReport(link, ctx, request, &wrote);
            std::uint8_t packet[kReportSize - 1];
            std::memset(packet, 0xEE, sizeof packet);
            const std::uint32_t got = readReport(link, ctx, packet, kShortMs, &read);
            closeLink(link, ctx);
            device.finish();
            checkOpens(c.name, device.path());

            check(wrote == c.write, "%s: writeReport came to %d, not %d", c.name, static_cast<int>(wrote),
                  static_cast<int>(c.write));
            check(read == c.read, "%s: readReport came to %d, not %d", c.name, static_cast<int>(read),
                  static_cast<int>(c.read));
            check(counts.writeCalls == c.writeCalls, "%s: %d write attempts, not %d", c.name, counts.writeCalls,
                  c.writeCalls);
            if (c.read == TransferOutcome::Done) {
                check(got == kReportSize, "%s: readReport gave %lu bytes", c.name, static_cast<unsigned long>(got));
                check(std::memcmp(packet, reply.data() + 1, kReportSize - 1) == 0, "%s: the reply arrived as %s", c.name,
                      hex(packet, kReportSize - 1).c_str());
            } else {
                bool untouched = true;
                for (std::uint8_t b : packet) untouched = untouched && b == 0xEE;
                check(got == 0 && untouched, "%s: a read that got nothing touched the packet", c.name);
            }

            std::vector<LinkEventKind> kinds;
            if (c.writeEvent) kinds.push_back(LinkEventKind::WriteFailed);
            if (c.readEvent) kinds.push_back(LinkEventKind::ReadFailed);
            check(counts.events.size() == kinds.size(), "%s: %zu events, not %zu", c.name, counts.events.size(),
                  kinds.size());
            for (std::size_t i = 0; i < counts.events.size() && i < kinds.size(); ++i) {
                const LinkEvent& e = counts.events[i];
                check(e.kind == kinds[i], "%s: event %zu is of the wrong kind", c.name, i);
                if (c.timedOut)
                    check(e.timedOut && e.errorCode == ERROR_TIMEOUT, "%s: event %zu: timedOut %d, code %lu", c.name, i,
                          e.timedOut, static_cast<unsigned long>(e.errorCode));
                else
                    check(!e.timedOut && e.errorCode != 0, "%s: event %zu: timedOut %d, code %lu", c.name, i,
                          e.timedOut, static_cast<unsigned long>(e.errorCode));
            }
            if (c.behaviour == Behaviour::HangUp) {
                // Every attempt failed at once with the code the system gives
                // for a pipe whose other end is gone; the event carries it.
                for (const TransferResult& r : counts.writes)
                    check(r.status == TransferStatus::Failed && r.errorCode == hangUpCode,
                          "%s: an attempt came to status %d code %lu", c.name, static_cast<int>(r.status),
                          static_cast<unsigned long>(r.errorCode));
                check(!counts.events.empty() && counts.events[0].errorCode == hangUpCode,
                      "%s: the write event does not carry the system's code %lu", c.name,
                      static_cast<unsigned long>(hangUpCode));
            } else {
                std::vector<Report> want;
                if (c.write == TransferOutcome::Done)
                    want.push_back(report(0x00, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}));
                checkRequests(c.name, device, want);
            }
        }
        check(counts.open.empty(), "%s: %zu device handles left open", c.name, counts.open.size());
        check(handleCount() == handlesBefore, "%s: the process holds %ld handles, not %ld as before", c.name,
              handleCount(), handlesBefore);
    }
}

// ---- export level: the real Vellix.dll -------------------------------------

// Runs f with the process's standard output going to a file, and gives what
// was printed. The DLL and this host share msvcrt, so its output is caught too.
template <class F>
std::string printedBy(F f) {
    char dir[MAX_PATH], file[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "vx", 0, file);
    std::fflush(stdout);
    const int saved = _dup(1);
    const int fd = _open(file, _O_WRONLY | _O_TRUNC | _O_BINARY);
    _dup2(fd, 1);
    _close(fd);
    f();
    std::fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
    std::string text;
    if (FILE* in = std::fopen(file, "rb")) {
        char buf[256];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
        std::fclose(in);
    }
    DeleteFileA(file);
    return text;
}

enum class Call { Connected, Erase, Flash, Version, Jump };

struct ExportCase {
    const char* name;
    Call call;
    Behaviour behaviour;
    Report reply;
    std::vector<Report> requests;  // what reaches the device
    std::uint32_t ret;             // boolean exports: the whole of EAX / RAX
    std::array<std::uint8_t, 3> version;
};

void runExportCases(DWORD hangUpCode) {
    HMODULE dll = LoadLibraryA("Vellix.dll");
    check(dll != nullptr, "LoadLibraryA(\"Vellix.dll\") failed");
    if (dll == nullptr) return;
    const FARPROC fn[] = {GetProcAddress(dll, "DLL_IsDeviceConnected"), GetProcAddress(dll, "DLL_EraseFlash"),
                          GetProcAddress(dll, "DLL_FlashHexRecord"), GetProcAddress(dll, "DLL_GetBootloaderVersion"),
                          GetProcAddress(dll, "DLL_JumpToApplication")};
    bool all = true;
    for (FARPROC f : fn) all = all && f != nullptr;
    check(all, "Vellix.dll lacks an export");
    if (!all) return;
    check(recordOpensOf(dll), "Vellix.dll imports no CreateFileW to record");

    const Report erase = report(0, {0x01, 0x02, 0x42, 0x20, 0x04});
    const Report record = report(0, {0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFA, 0x32, 0x2C, 0x04});
    const Report version = report(0, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04});
    const Report jump = report(0, {0x01, 0x05, 0xA5, 0x50, 0x04});
    const Report refusal = report(0, {0x01, 0x03, 0x63, 0x30, 0x04});
    const std::array<std::uint8_t, 3> none{0, 0, 0};
    const std::vector<ExportCase> cases = {
        {"DLL_IsDeviceConnected", Call::Connected, Behaviour::Answer, {}, {}, 1, none},
        {"DLL_EraseFlash acknowledged", Call::Erase, Behaviour::Answer, erase, {erase}, 1, none},
        {"DLL_EraseFlash refused", Call::Erase, Behaviour::Answer, refusal, {erase}, 0, none},
        {"DLL_FlashHexRecord acknowledged",
         Call::Flash,
         Behaviour::Answer,
         refusal /* opens 01 03 */,
         {record},
         1,
         none},
        {"DLL_FlashHexRecord refused", Call::Flash, Behaviour::Answer, erase /* opens 01 02 */, {record}, 0, none},
        {"DLL_GetBootloaderVersion",
         Call::Version,
         Behaviour::Answer,
         report(0, {0x01, 0x10, 0x01, 0x02, 0x07, 0x09, 0x6A, 0x10, 0x10, 0x04}),
         {version},
         0,
         {2, 7, 9}},
        {"DLL_JumpToApplication", Call::Jump, Behaviour::Answer, {}, {jump}, 0, none},
        {"DLL_JumpToApplication, device hung up", Call::Jump, Behaviour::HangUp, {}, {}, 0, none},
    };
    static const char kRecordText[] = ":020000040000FA";

    for (const ExportCase& c : cases) {
        const long handlesBefore = handleCount();
        opens.clear();
        {
            PipeDevice device(c.behaviour, c.reply);
            listInterfaces(device);
            hangingUp = c.behaviour == Behaviour::HangUp ? &device : nullptr;
            abi_call r{};
            std::uint8_t buffer[7] = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
            const std::string printed = printedBy([&] {
                switch (c.call) {
                    case Call::Connected:
                        r = abi_call_with(fn[0], 0, 0);
                        break;
                    case Call::Erase:
                        r = abi_call_with(fn[1], 0, 0);
                        break;
                    case Call::Flash:
                        r = abi_call_with(fn[2], 1, reinterpret_cast<std::uintptr_t>(kRecordText));
                        break;
                    case Call::Version:
                        r = abi_call_with(fn[3], 1, reinterpret_cast<std::uintptr_t>(buffer + 2));
                        break;
                    case Call::Jump:
                        r = abi_call_with(fn[4], 0, 0);
                        break;
                }
            });
            hangingUp = nullptr;
            device.finish();
            checkOpens(c.name, device.path());

            check(r.sp_moved == 0 && r.saved_ok,
                  "%s: the call left the stack pointer moved by %ld or a saved register changed", c.name,
                  static_cast<long>(r.sp_moved));
            if (c.call == Call::Connected || c.call == Call::Erase || c.call == Call::Flash)
                check(r.ret == c.ret, "%s: " ABI_RET_REGISTER " is 0x%llx, not %lu", c.name,
                      static_cast<unsigned long long>(r.ret), static_cast<unsigned long>(c.ret));
            if (c.call == Call::Version) {
                const std::uint8_t want[7] = {0xA5, 0xA5, c.version[0], c.version[1], c.version[2], 0xA5, 0xA5};
                check(std::memcmp(buffer, want, sizeof want) == 0, "%s: the buffer holds %s", c.name,
                      hex(buffer, sizeof buffer).c_str());
            }
            if (c.behaviour == Behaviour::HangUp) {
                const std::string want =
                    "WriteFile: failed to write to USB device - error=" + std::to_string(hangUpCode) + "\n";
                check(printed == want, "%s: printed \"%s\", not \"%s\"", c.name, printed.c_str(), want.c_str());
            } else {
                check(printed.empty(), "%s: printed \"%s\"", c.name, printed.c_str());
                checkRequests(c.name, device, c.requests);
            }
        }
        check(handleCount() == handlesBefore, "%s: the process holds %ld handles, not %ld as before", c.name,
              handleCount(), handlesBefore);
    }
}

// What the system says to a write on a pipe whose device closed its end,
// found with a plain overlapped WriteFile of our own.
DWORD hangUpCode() {
    PipeDevice device(Behaviour::HangUp, {});
    HANDLE h[2];
    for (HANDLE& x : h)
        x = CreateFileW(device.path().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    WaitForSingleObject(device.hungUp(), kDeviceWaitMs);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::uint8_t bytes[kReportSize] = {};
    DWORD code = 0, n = 0;
    if (!WriteFile(h[0], bytes, kReportSize, nullptr, &ov)) {
        code = GetLastError();
        if (code == ERROR_IO_PENDING) code = GetOverlappedResult(h[0], &ov, &n, TRUE) ? 0 : GetLastError();
    }
    CloseHandle(ov.hEvent);
    for (HANDLE x : h)
        if (x != INVALID_HANDLE_VALUE) CloseHandle(x);
    device.finish();
    check(code != 0, "control: a write to a device that hung up did not fail");
    return code;
}

}  // namespace

int main() {
    using Count = LONG(WINAPI*)();
    using SetHook = void(WINAPI*)(void(__cdecl*)(HANDLE));
    HMODULE setupapi = GetModuleHandleA("SETUPAPI.dll");
    HMODULE hid = LoadLibraryExA("HID.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const auto liveSets = procOf<Count>(setupapi, "VellixStandIn_LiveSets");
    const auto setupRefused = procOf<Count>(setupapi, "VellixStandIn_BadCalls");
    const auto hidRefused = procOf<Count>(hid, "VellixStandIn_BadCalls");
    const auto setHook = procOf<SetHook>(hid, "VellixStandIn_SetAttributesHook");
    check(liveSets != nullptr && setupRefused != nullptr,
          "the SETUPAPI.dll in the process is not the stand-in beside the host (WINEDLLOVERRIDES=setupapi=n)");
    check(hidRefused != nullptr && setHook != nullptr,
          "the system directory's HID.DLL is not the stand-in (WINEDLLOVERRIDES=hid=n)");
    if (failures) return failures;
    setHook(&onAttributes);

    const DWORD hangUp = hangUpCode();
    check(recordOpensOf(GetModuleHandleW(nullptr)), "this host imports no CreateFileW to record");
    runLinkCases(hangUp);
    runExportCases(hangUp);

    check(liveSets() == 0, "%ld device information sets were never destroyed", static_cast<long>(liveSets()));
    check(setupRefused() == 0, "%ld SetupAPI calls had arguments this architecture's SetupAPI refuses",
          static_cast<long>(setupRefused()));
    check(hidRefused() == 0, "%ld HidD_GetAttributes calls had a record whose Size is not 12",
          static_cast<long>(hidRefused()));
    return failures;
}
