/* A host program loads the real Vellix.dll by name on a system with no
 * device and calls each export through a bare pointer. Findings go to
 * standard error; standard output must stay empty (the runner checks it),
 * since the exports print nothing when no device is present.
 * Exit code: the number of failed checks. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "abi_call.h"

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

static void check_frame(const char *name, struct abi_call r) {
    char what[160];
    snprintf(what, sizeof what, "%s: ESP moved by %ld bytes across the call (the caller removes the arguments)", name,
             (long)r.esp_moved);
    check(r.esp_moved == 0, what);
    snprintf(what, sizeof what, "%s: a callee-saved register (EBX/ESI/EDI/EBP) changed", name);
    check(r.saved_ok, what);
}

/* A boolean export read as a 32-bit integer: the whole EAX is 0, as without
 * a device every one of them answers false. */
static void check_false(const char *name, struct abi_call r) {
    char what[160];
    snprintf(what, sizeof what, "%s: EAX is 0x%08lx, not 0", name, (unsigned long)r.eax);
    check(r.eax == 0, what);
    check_frame(name, r);
}

int main(void) {
    static const char *const names[] = {"DLL_IsDeviceConnected", "DLL_EraseFlash", "DLL_FlashHexRecord",
                                        "DLL_JumpToApplication", "DLL_GetBootloaderVersion"};
    static const char record[] = ":020000040000FA";
    FARPROC fn[5];
    HMODULE dll = LoadLibraryA("Vellix.dll");
    int i, round;

    if (dll == NULL) {
        fprintf(stderr, "FAIL: LoadLibraryA(\"Vellix.dll\") error %lu\n", GetLastError());
        return 1;
    }
    for (i = 0; i < 5; ++i) {
        char what[96];
        fn[i] = GetProcAddress(dll, names[i]);
        snprintf(what, sizeof what, "GetProcAddress(\"%s\")", names[i]);
        check(fn[i] != NULL, what);
    }
    if (failures) return failures;

    /* Every call stands alone: the second round must answer as the first. */
    for (round = 0; round < 2; ++round) {
        unsigned char version[12];
        struct abi_call r;

        check_false("DLL_IsDeviceConnected", abi_call_with(fn[0], 0, 0));
        check_false("DLL_EraseFlash", abi_call_with(fn[1], 0, 0));
        check_false("DLL_FlashHexRecord", abi_call_with(fn[2], 1, (uint32_t)(uintptr_t)record));
        check_frame("DLL_JumpToApplication", abi_call_with(fn[3], 0, 0));

        /* Exactly three bytes written, all zero; the ones around them untouched. */
        memset(version, 0xA5, sizeof version);
        r = abi_call_with(fn[4], 1, (uint32_t)(uintptr_t)(version + 4));
        check_frame("DLL_GetBootloaderVersion", r);
        for (i = 0; i < (int)sizeof version; ++i) {
            const unsigned char want = (i >= 4 && i < 7) ? 0x00 : 0xA5;
            char what[96];
            snprintf(what, sizeof what, "DLL_GetBootloaderVersion: byte %d of the buffer is 0x%02x, not 0x%02x", i - 4,
                     version[i], want);
            check(version[i] == want, what);
        }
        check_frame("DLL_GetBootloaderVersion(NULL)", abi_call_with(fn[4], 1, 0));
    }

    /* Through an ordinary C pointer typed as returning a 32-bit integer, as a
     * host that marshals the result as a BOOL would declare it. */
    {
        typedef int(__cdecl * int_fn)(void);
        check(((int_fn)fn[0])() == 0, "DLL_IsDeviceConnected read as a 32-bit int is not 0");
    }
    return failures;
}
