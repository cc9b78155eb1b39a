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
    snprintf(what, sizeof what, "%s: the stack pointer moved by %ld bytes across the call (the caller removes the arguments)",
             name, (long)r.sp_moved);
    check(r.sp_moved == 0, what);
    snprintf(what, sizeof what, "%s: a callee-saved register (" ABI_SAVED_REGISTERS ") changed", name);
    check(r.saved_ok, what);
}

/* A boolean export read as a full integer: the whole of EAX (RAX on x64) is
 * 0, as without a device every one of them answers false. */
static void check_false(const char *name, struct abi_call r) {
    char what[160];
    snprintf(what, sizeof what, "%s: " ABI_RET_REGISTER " is 0x%llx, not 0", name, (unsigned long long)r.ret);
    check(r.ret == 0, what);
    check_frame(name, r);
}

/* A callee that breaks every rule the checks above are for: stray bits
 * above a zero low byte in the return register, a preserved register
 * changed, and its 4- or 8-byte argument removed from the stack. */
int bad_callee(void) __asm__("vellix_bad_callee");
#if defined(__x86_64__)
__asm__(".text\n\t.globl vellix_bad_callee\nvellix_bad_callee:\n\t"
        "movabsq $0x100000000, %rax\n\tpxor %xmm6, %xmm6\n\tret $8\n\t");
#else
__asm__(".text\n\t.globl vellix_bad_callee\nvellix_bad_callee:\n\t"
        "movl $0x100, %eax\n\tmovl $1, %ebx\n\tret $4\n\t");
#endif

/* The probe itself, shown to see each of those faults. */
static void check_probe(void) {
    const struct abi_call r = abi_call_with((FARPROC)(void (*)(void))bad_callee, 1, 0);
    check(r.ret != 0 && (r.ret & 0xFF) == 0, "control: the probe misses stray bits in " ABI_RET_REGISTER);
    check(!r.saved_ok, "control: the probe misses a changed callee-saved register");
    check(r.sp_moved == (intptr_t)sizeof(void *), "control: the probe misses a callee that removes its argument");
}

int main(void) {
    static const char *const names[] = {"DLL_IsDeviceConnected", "DLL_EraseFlash", "DLL_FlashHexRecord",
                                        "DLL_JumpToApplication", "DLL_GetBootloaderVersion"};
    static const char record[] = ":020000040000FA";
    FARPROC fn[5];
    HMODULE dll = LoadLibraryA("Vellix.dll");
    int i, round;

    check_probe();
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
        check_false("DLL_FlashHexRecord", abi_call_with(fn[2], 1, (uintptr_t)record));
        check_frame("DLL_JumpToApplication", abi_call_with(fn[3], 0, 0));

        /* Exactly three bytes written, all zero; the ones around them untouched. */
        memset(version, 0xA5, sizeof version);
        r = abi_call_with(fn[4], 1, (uintptr_t)(version + 4));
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
        check(((int_fn)(void (*)(void))fn[0])() == 0, "DLL_IsDeviceConnected read as a 32-bit int is not 0");
    }
    return failures;
}
