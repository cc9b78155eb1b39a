// Vellix.dll's entry point. The library needs no set-up and does no work at
// unload.
//
// It asks not to be told of every thread the host starts and ends, but the
// loader refuses that for a DLL with a TLS directory, and the mingw C
// runtime gives every DLL one. That start-up stays as it is (the runtime's
// constructors and thread-local data rely on it), so thread notifications
// still arrive; for them, as for everything else, DllMain returns TRUE and
// does nothing else.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(self);
    return TRUE;
}
