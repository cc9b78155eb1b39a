#include "device/win32/overlapped_transfer.h"

#include <cstring>
#include <new>

namespace vellix {

TransferResult overlappedTransfer(const OverlappedCalls& calls, OsHandle handle, const std::uint8_t* source,
                                  std::uint8_t* target, std::uint32_t length, std::uint32_t timeoutMs) {
    const bool write = source != nullptr;
    std::uint32_t error = 0;
    void* overlapped = calls.newOverlapped(&error);
    if (overlapped == nullptr) return TransferResult{TransferStatus::Failed, 0, error};
    // The system's own copy: the caller's buffer (a write's report on its
    // stack, a read's packet) may be gone while a stuck transfer still runs.
    auto* buffer = new (std::nothrow) std::uint8_t[length == 0 ? 1 : length];
    if (buffer == nullptr) {
        calls.freeOverlapped(overlapped);
        return TransferResult{TransferStatus::Failed, 0, kErrorNotEnoughMemory};
    }
    if (write) std::memcpy(buffer, source, length);

    TransferResult result{TransferStatus::Failed, 0, 0};
    std::uint32_t bytes = 0;
    switch (calls.start(handle, write, buffer, length, overlapped, &error)) {
        case StartOutcome::Done:
            if (calls.result(handle, overlapped, &bytes, &error))
                result = TransferResult{TransferStatus::Done, bytes, 0};
            else
                result.errorCode = error;
            break;
        case StartOutcome::Failed: result.errorCode = error; break;
        case StartOutcome::Pending: {
            std::uint32_t waitError = 0;
            const WaitOutcome waited = calls.wait(overlapped, timeoutMs, &waitError);
            if (waited != WaitOutcome::Signalled) {
                calls.cancel(handle, overlapped);
                std::uint32_t cancelError = 0;
                if (calls.wait(overlapped, kCancelWaitMs, &cancelError) != WaitOutcome::Signalled) {
                    // Still running: nothing it may write is freed, and it
                    // counts as timed out, which the link does not retry.
                    calls.keep(overlapped, buffer);
                    return TransferResult{
                        waited == WaitOutcome::TimedOut ? TransferStatus::TimedOut : TransferStatus::Failed, 0,
                        waited == WaitOutcome::TimedOut ? kErrorTransferStillPending : waitError};
                }
            }
            // Over, cancelled or not: one that completed in the meantime
            // counts, and a read keeps its report.
            if (calls.result(handle, overlapped, &bytes, &error))
                result = TransferResult{TransferStatus::Done, bytes, 0};
            else if (waited == WaitOutcome::TimedOut && error == kErrorOperationAborted)
                result = TransferResult{TransferStatus::TimedOut, 0, kErrorTimeout};
            else
                result.errorCode = waitError != 0 ? waitError : error;
            break;
        }
    }
    if (result.status == TransferStatus::Done && !write) {
        if (result.bytes > length) result.bytes = length;
        std::memcpy(target, buffer, result.bytes);
    }
    delete[] buffer;
    calls.freeOverlapped(overlapped);
    return result;
}

}  // namespace vellix
