/* With a HID.DLL of our own planted beside this host, and Wine told to
 * prefer native DLLs (WINEDLLOVERRIDES=hid=n,b), Vellix.dll must still load
 * the system's HID.DLL, never the planted one.
 *
 * The control comes first: the ordinary search order (a plain
 * LoadLibraryA("HID.DLL")) does load the planted copy and leaves its trace.
 * Without that the check would prove nothing. Exit code: failed checks. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

static char trace[MAX_PATH + 32];
static char planted[MAX_PATH + 32];

static int traced(void) { return GetFileAttributesA(trace) != INVALID_FILE_ATTRIBUTES; }

/* The file behind the HID.DLL module loaded now, "" when none is. */
static void loaded_hid(char *out, DWORD size) {
    HMODULE m = GetModuleHandleA("HID.DLL");
    out[0] = 0;
    if (m != NULL && GetModuleFileNameA(m, out, size) == 0) out[0] = 0;
}

int main(void) {
    char dir[MAX_PATH];
    char now[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, dir, MAX_PATH);
    HMODULE module, dll;
    typedef unsigned char(__cdecl * bool_fn)(void);
    typedef void(__cdecl * version_fn)(unsigned char *);

    while (n > 0 && dir[n - 1] != '\\') --n;
    dir[n] = 0;
    snprintf(trace, sizeof trace, "%shid-loaded.trace", dir);
    snprintf(planted, sizeof planted, "%sHID.DLL", dir);
    DeleteFileA(trace);
    check(GetFileAttributesA(planted) != INVALID_FILE_ATTRIBUTES, "no HID.DLL planted beside the host");
    check(GetModuleHandleA("HID.DLL") == NULL, "HID.DLL is loaded before anything asked for it");

    /* Control: the ordinary search order finds the planted copy first. */
    module = LoadLibraryA("HID.DLL");
    check(module != NULL, "control: LoadLibraryA(\"HID.DLL\") failed");
    check(traced(), "control: the ordinary search order did not load the planted HID.DLL");
    FreeLibrary(module);
    check(GetModuleHandleA("HID.DLL") == NULL, "control: the planted HID.DLL stayed loaded");
    DeleteFileA(trace);
    if (failures) return failures;

    dll = LoadLibraryA("Vellix.dll");
    check(dll != NULL, "LoadLibraryA(\"Vellix.dll\") failed");
    if (dll == NULL) return failures;
    {
        bool_fn connected = (bool_fn)(void (*)(void))GetProcAddress(dll, "DLL_IsDeviceConnected");
        version_fn version = (version_fn)(void (*)(void))GetProcAddress(dll, "DLL_GetBootloaderVersion");
        unsigned char v[3] = {9, 9, 9};
        check(connected != NULL && version != NULL, "Vellix.dll lacks its exports");
        if (failures) return failures;
        connected();
        version(v);
    }
    check(!traced(), "Vellix.dll loaded the HID.DLL planted beside the host");
    loaded_hid(now, sizeof now);
    check(now[0] != 0, "Vellix.dll loaded no HID.DLL at all");
    check(_stricmp(now, planted) != 0, "the HID.DLL in the process is the planted one");
    return failures;
}
