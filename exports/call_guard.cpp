#include "exports/call_guard.h"

#include <cstdio>

namespace vellix {
namespace {

// Flushed at once, so that a host whose output is a pipe sees each message.
void printEvent(void*, const LinkEvent& event) {
    if (event.kind == LinkEventKind::WriteFailed)
        std::printf("WriteFile: failed to write to USB device - error=%d\n", static_cast<int>(event.errorCode));
    else
        std::printf("USB read failed\n");
    std::fflush(stdout);
}

}  // namespace

LinkContext exportContext() {
    return LinkContext{&host::systemBackend(), kReadTimeoutMs, kEraseReadTimeoutMs, kWriteAttemptTimeoutMs,
                       EventSink{&printEvent, nullptr}};
}

}  // namespace vellix
