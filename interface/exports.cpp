// The five exported functions. Each builds its link in its own storage, runs
// one exchange and closes the link; none lets anything escape into the host.
#include "device/device_link.h"
#include "interface/frame.h"

#if defined(_WIN32)
#define VELLIX_EXPORT extern "C" __declspec(dllexport)
#define VELLIX_CALL __cdecl
#else
#define VELLIX_EXPORT extern "C" __attribute__((visibility("default")))
#define VELLIX_CALL
#endif

using namespace vellix;

VELLIX_EXPORT AbiBool VELLIX_CALL DLL_IsDeviceConnected(void) {
    return guarded<AbiBool>(0, [] {
        const LinkContext ctx = exportContext();
        DeviceLink link;
        openLink(link, ctx);
        if (findDevice(link, ctx) == 0) return AbiBool{0};
        closeLink(link, ctx);
        return AbiBool{1};
    });
}
