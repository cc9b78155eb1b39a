// A bootloader on a named pipe, for tests of the real Win32 backend under
// Wine: the stand-ins for SETUPAPI.dll and HID.DLL list its path, so the
// real CreateFileW, WriteFile, ReadFile and cancellation path runs against
// it. It answers with a fixed reply, or with what a responder makes of each
// request. Findings go to standard error through check(), counted in
// failures.
#pragma once

#include <windows.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "device/device_link.h"

namespace vellix_wine {

inline int failures;

inline void check(bool ok, const char* what, ...) {
    if (ok) return;
    std::va_list args;
    va_start(args, what);
    std::fputs("FAIL: ", stderr);
    std::vfprintf(stderr, what, args);
    std::fputc('\n', stderr);
    va_end(args);
    ++failures;
}

using Report = std::array<std::uint8_t, vellix::kReportSize>;

// A report: the ID byte, then the bytes given, then zeros.
inline Report report(std::uint8_t id, std::initializer_list<std::uint8_t> bytes) {
    Report r{};
    r[0] = id;
    std::size_t i = 1;
    for (std::uint8_t b : bytes) r[i++] = b;
    return r;
}

inline std::string hex(const std::uint8_t* p, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X ", p[i]);
        s += b;
    }
    return s;
}

enum class Behaviour {
    Answer,   // every request gets the reply, or the responder's
    Silent,   // takes requests, never answers
    Stalled,  // never takes a request: a write cannot complete
    HangUp,   // closes its ends once both are open
};

inline constexpr DWORD kDeviceWaitMs = 10'000;  // only a broken test waits this long

// One bootloader on a named pipe with two instances, one for each of the
// link's handles. Which one is the write handle shows when a request
// arrives; the reply goes out on the other. A device given a responder may
// have more instances, one for each open the host makes before the link's
// two (a search that opens the device to look at it).
class PipeDevice {
public:
    // What an answering device makes of a request: true with the reply in
    // *reply, false for none. Called on the device's thread.
    using Responder = std::function<bool(const Report& request, Report* reply)>;

    static constexpr int kMaxInstances = 4;

    PipeDevice(Responder responder, int instances)
        : PipeDevice(Behaviour::Answer, Report{}, std::move(responder), instances) {}
    PipeDevice(Behaviour behaviour, Report reply, Responder responder = {}, int instances = 2)
        : behaviour_(behaviour), reply_(reply), responder_(std::move(responder)), count_(instances) {
        static int serial;
        wchar_t name[96];
        std::swprintf(name, 96, L"\\\\.\\pipe\\vellix-device-%lu-%d", GetCurrentProcessId(), ++serial);
        path_ = name;
        const DWORD inBuffer = behaviour == Behaviour::Stalled ? 1 : 4096;
        for (int i = 0; i < count_; ++i)
            pipe_[i] = CreateNamedPipeW(
                name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, count_, 4096, inBuffer, 0, nullptr);
        hungUp_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Listening before the host can open the pipe: a host that opens and
        // closes it at once still counts as having connected.
        for (int i = 0; i < count_; ++i) {
            connect_[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (ConnectNamedPipe(pipe_[i], &connect_[i])) {
                SetEvent(connect_[i].hEvent);
            } else {
                const DWORD e = GetLastError();
                if (e == ERROR_IO_PENDING)
                    connectPending_[i] = true;
                else if (e == ERROR_PIPE_CONNECTED || e == ERROR_NO_DATA)
                    SetEvent(connect_[i].hEvent);
            }
        }
        thread_ = CreateThread(nullptr, 0, &PipeDevice::run, this, 0, nullptr);
        bool made = thread_ != nullptr && count_ >= 2 && count_ <= kMaxInstances;
        for (int i = 0; i < count_; ++i) made = made && pipe_[i] != INVALID_HANDLE_VALUE;
        check(made, "the test device could not be set up");
    }
    ~PipeDevice() {
        finish();
        CloseHandle(hungUp_);
        for (int i = 0; i < count_; ++i) CloseHandle(connect_[i].hEvent);
    }
    PipeDevice(const PipeDevice&) = delete;
    PipeDevice& operator=(const PipeDevice&) = delete;

    const std::wstring& path() const { return path_; }
    HANDLE hungUp() const { return hungUp_; }

    // Waits for the device to see the host close both handles, then frees it.
    void finish() {
        if (thread_ == nullptr) return;
        if (WaitForSingleObject(thread_, kDeviceWaitMs) != WAIT_OBJECT_0) {
            // Its pipes cannot be freed under it: end the test here.
            check(false, "the test device did not finish");
            std::fflush(stderr);
            ExitProcess(100);
        }
        CloseHandle(thread_);
        thread_ = nullptr;
        for (HANDLE& p : pipe_)
            if (p != INVALID_HANDLE_VALUE) {
                CloseHandle(p);
                p = INVALID_HANDLE_VALUE;
            }
    }

    bool connected = false;        // every instance was opened
    bool closedByHost = false;     // and all were closed again by the host
    std::vector<Report> requests;  // as they arrived, byte for byte
    std::vector<DWORD> requestSizes;

private:
    static DWORD WINAPI run(void* self) {
        static_cast<PipeDevice*>(self)->serve();
        return 0;
    }

    void serve() {
        HANDLE ev[kMaxInstances];
        for (int i = 0; i < count_; ++i) ev[i] = connect_[i].hEvent;
        connected = WaitForMultipleObjects(count_, ev, TRUE, kDeviceWaitMs) == WAIT_OBJECT_0;
        if (!connected) {
            for (int i = 0; i < count_; ++i)
                if (connectPending_[i]) {
                    CancelIoEx(pipe_[i], &connect_[i]);
                    DWORD n;
                    GetOverlappedResult(pipe_[i], &connect_[i], &n, TRUE);
                }
        } else if (behaviour_ == Behaviour::HangUp) {
            for (int i = 0; i < count_; ++i) {
                CloseHandle(pipe_[i]);
                pipe_[i] = INVALID_HANDLE_VALUE;
            }
            SetEvent(hungUp_);
        } else if (behaviour_ == Behaviour::Stalled) {
            waitForClose();
        } else {
            takeRequests();
        }
    }

    // A stalled device reads nothing: a pending read would drain the pipe.
    // The host's close shows as the pipe's other end going away.
    void waitForClose() {
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < kDeviceWaitMs) {
            DWORD avail = 0;
            bool gone = true;
            for (int i = 0; i < count_; ++i)
                if (PeekNamedPipe(pipe_[i], nullptr, 0, nullptr, &avail, nullptr) || GetLastError() != ERROR_BROKEN_PIPE)
                    gone = false;
            if (gone) {
                closedByHost = true;
                return;
            }
            Sleep(10);
        }
    }

    void takeRequests() {
        OVERLAPPED ov[kMaxInstances]{};
        HANDLE ev[kMaxInstances];
        Report in[kMaxInstances];
        bool open[kMaxInstances] = {};
        const auto anyOpen = [&] {
            for (int i = 0; i < count_; ++i)
                if (open[i]) return true;
            return false;
        };
        for (int i = 0; i < count_; ++i) {
            ev[i] = ov[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            startRead(i, ov[i], in[i], open[i]);
        }
        while (anyOpen()) {
            const DWORD w = WaitForMultipleObjects(count_, ev, FALSE, kDeviceWaitMs);
            if (w >= WAIT_OBJECT_0 + static_cast<DWORD>(count_)) break;
            const int i = static_cast<int>(w - WAIT_OBJECT_0);
            DWORD n = 0;
            if (GetOverlappedResult(pipe_[i], &ov[i], &n, FALSE)) {
                requests.push_back(in[i]);
                requestSizes.push_back(n);
                int other = -1;  // the read handle: the one other instance still open
                for (int j = 0; j < count_; ++j)
                    if (j != i && open[j]) other = j;
                if (behaviour_ == Behaviour::Answer && other >= 0) answer(pipe_[other], in[i]);
                startRead(i, ov[i], in[i], open[i]);
            } else {
                ResetEvent(ev[i]);
                open[i] = false;  // the host closed this handle
            }
        }
        closedByHost = !anyOpen();
        for (int i = 0; i < count_; ++i) {
            if (open[i]) {
                CancelIoEx(pipe_[i], &ov[i]);
                DWORD n;
                GetOverlappedResult(pipe_[i], &ov[i], &n, TRUE);
            }
            CloseHandle(ev[i]);
        }
    }

    void startRead(int i, OVERLAPPED& ov, Report& into, bool& open) {
        into.fill(0xCC);
        ResetEvent(ov.hEvent);
        if (!ReadFile(pipe_[i], into.data(), static_cast<DWORD>(into.size()), nullptr, &ov) &&
            GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA)
            open = false;
        else
            open = true;
    }

    void answer(HANDLE to, const Report& request) {
        Report reply = reply_;
        if (responder_ && !responder_(request, &reply)) return;
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        if (WriteFile(to, reply.data(), static_cast<DWORD>(reply.size()), nullptr, &ov) ||
            GetLastError() == ERROR_IO_PENDING)
            GetOverlappedResult(to, &ov, &n, TRUE);
        CloseHandle(ov.hEvent);
    }

    Behaviour behaviour_;
    Report reply_;
    Responder responder_;
    std::wstring path_;
    int count_;
    HANDLE pipe_[kMaxInstances]{INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE,
                                INVALID_HANDLE_VALUE};
    OVERLAPPED connect_[kMaxInstances]{};
    bool connectPending_[kMaxInstances] = {};
    HANDLE hungUp_ = nullptr;
    HANDLE thread_ = nullptr;
};

// The stand-ins list a dead interface first (a pipe nobody serves, which
// does not open), then the device.
inline void listInterfaces(const PipeDevice& device) {
    const std::wstring paths = L"\\\\.\\pipe\\vellix-nobody-here;" + device.path();
    SetEnvironmentVariableW(L"VELLIX_STANDIN_PATHS", paths.c_str());
}

}  // namespace vellix_wine
