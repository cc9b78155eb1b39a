// One bounded overlapped transfer, as the Win32 backend makes it, written
// over a table of the few system calls it needs. The Win32 backend fills the
// table with the real calls; a test fills it with a system whose cancel never
// ends, which no real system can be made to show on demand.
#pragma once

#include <cstdint>

#include "device/win32/calls.h"

namespace vellix {

enum class StartOutcome : std::uint8_t {
    Done,     // the transfer ended at once
    Pending,  // it goes on: wait for the overlapped's event
    Failed,   // the system refused it; *error says why
};

enum class WaitOutcome : std::uint8_t { Signalled, TimedOut, Failed };

// The system calls of one overlapped transfer. `overlapped` is the system's
// record (an OVERLAPPED with its manual-reset event), opaque here.
struct OverlappedCalls {
    // A zeroed record with a new event; null (and *error) when there is none.
    void* (*newOverlapped)(std::uint32_t* error);
    // Closes the event and frees the record: only once its transfer is over.
    void (*freeOverlapped)(void* overlapped);
    // WriteFile or ReadFile(handle, buffer, length, no count, overlapped).
    StartOutcome (*start)(OsHandle handle, bool write, std::uint8_t* buffer, std::uint32_t length, void* overlapped,
                          std::uint32_t* error);
    // WaitForSingleObject on the record's event.
    WaitOutcome (*wait)(void* overlapped, std::uint32_t timeoutMs, std::uint32_t* error);
    // CancelIoEx(handle, overlapped).
    void (*cancel)(OsHandle handle, void* overlapped);
    // GetOverlappedResult(handle, overlapped, &bytes, FALSE) of an ended
    // transfer: true when it went through.
    bool (*result)(OsHandle handle, void* overlapped, std::uint32_t* bytes, std::uint32_t* error);
    // Takes what a transfer that never ended may still write: the record and
    // the buffer must stay valid for the life of the process. Windows keeps
    // them by never freeing them; a test keeps them to look at.
    void (*keep)(void* overlapped, std::uint8_t* buffer);
};

// One transfer of `length` bytes: from `source` (a write) or into `target`
// (a read), through a copy of the backend's own, so that the caller's buffer
// is never the system's. Waits at most timeoutMs, then cancels and waits at
// most kCancelWaitMs for the cancel: past that, the record and the copy are
// kept (calls.keep) and the result is TimedOut with kErrorTransferStillPending.
TransferResult overlappedTransfer(const OverlappedCalls& calls, OsHandle handle, const std::uint8_t* source,
                                  std::uint8_t* target, std::uint32_t length, std::uint32_t timeoutMs);

}  // namespace vellix
