/* A host that loads Vellix.dll and then starts and ends threads, as hosts
 * do (worker pools, UI threads). The DLL's DllMain hears of every one of
 * them: the loader refuses DisableThreadLibraryCalls for a DLL with a TLS
 * directory, and the C runtime gives every mingw DLL one. So each thread's
 * start and end reaches DllMain, which must return at once and leave the
 * thread, and the DLL, as they were. Findings go to standard error;
 * standard output stays empty. Exit code: the number of failed checks. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

typedef unsigned char(__cdecl *bool_fn)(void);
typedef void(__cdecl *version_fn)(unsigned char *);

static int failures;
static bool_fn connected;
static version_fn version;
static DWORD slot; /* the host's own TLS slot: its values must survive the notifications */

static void check(int ok, const char *what, long detail) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s (%ld)\n", what, detail);
        ++failures;
    }
}

/* A worker: keeps a value of its own in TLS across two calls into the DLL.
 * Its exit code tells what it found; its number when all was well. */
static DWORD WINAPI worker(void *arg) {
    const DWORD number = (DWORD)(UINT_PTR)arg;
    unsigned char v[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    TlsSetValue(slot, arg);
    if (connected() != 0) return 1000 + number;
    version(v + 1);
    if (v[0] != 0xAA || v[1] != 0 || v[2] != 0 || v[3] != 0 || v[4] != 0xAA) return 2000 + number;
    if (TlsGetValue(slot) != arg) return 3000 + number;
    return number;
}

static DWORD WINAPI waiter(void *event) {
    return WaitForSingleObject((HANDLE)event, 10000) == WAIT_OBJECT_0 ? 7 : 8;
}

static void expect_exit(HANDLE thread, DWORD code, const char *what) {
    DWORD got = 0;
    check(thread != NULL && WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0, what, 0);
    check(thread != NULL && GetExitCodeThread(thread, &got) && got == code, what, (long)got);
    if (thread != NULL) CloseHandle(thread);
}

static int load(HMODULE *dll) {
    *dll = LoadLibraryA("Vellix.dll");
    if (*dll == NULL) return 0;
    connected = (bool_fn)(void (*)(void))GetProcAddress(*dll, "DLL_IsDeviceConnected");
    version = (version_fn)(void (*)(void))GetProcAddress(*dll, "DLL_GetBootloaderVersion");
    return connected != NULL && version != NULL;
}

int main(void) {
    HMODULE dll;
    HANDLE early, across, go_early, go_across;
    HANDLE wave[8];
    DWORD i, round;
    BOOL disabled;
    DWORD error;

    slot = TlsAlloc();
    go_early = CreateEventW(NULL, TRUE, FALSE, NULL);
    go_across = CreateEventW(NULL, TRUE, FALSE, NULL);
    /* Started before the DLL is there, ended after: its end is the first
     * the DLL hears of it. */
    early = CreateThread(NULL, 0, waiter, go_early, 0, NULL);

    if (!load(&dll)) {
        fprintf(stderr, "FAIL: Vellix.dll does not load with both exports (error %lu)\n", GetLastError());
        return 1;
    }
    /* Why the notifications still come: the loader refuses to switch them
     * off for this DLL. */
    SetLastError(0);
    disabled = DisableThreadLibraryCalls(dll);
    error = GetLastError();
    check(!disabled && error == ERROR_MOD_NOT_FOUND,
          "the loader switched thread notifications off for Vellix.dll after all: update exports/dllmain.cpp",
          (long)error);
    SetEvent(go_early);
    expect_exit(early, 7, "a thread started before the load ends as it should");

    for (round = 0; round < 3; ++round) {
        for (i = 0; i < 8; ++i) wave[i] = CreateThread(NULL, 0, worker, (void *)(UINT_PTR)(round * 8 + i + 1), 0, NULL);
        for (i = 0; i < 8; ++i) expect_exit(wave[i], round * 8 + i + 1, "a worker found the DLL or its TLS changed");
    }

    /* A thread alive while the host unloads the DLL, ended after; then the
     * DLL loaded again and used on a new thread. */
    across = CreateThread(NULL, 0, waiter, go_across, 0, NULL);
    check(FreeLibrary(dll), "FreeLibrary(Vellix.dll) failed", (long)GetLastError());
    SetEvent(go_across);
    expect_exit(across, 7, "a thread that outlived the DLL ends as it should");
    if (!load(&dll)) {
        fprintf(stderr, "FAIL: Vellix.dll does not load a second time (error %lu)\n", GetLastError());
        return failures + 1;
    }
    expect_exit(CreateThread(NULL, 0, worker, (void *)(UINT_PTR)99, 0, NULL), 99, "a worker after the reload");
    check(connected() == 0, "DLL_IsDeviceConnected on the main thread", 0);

    FreeLibrary(dll);
    CloseHandle(go_early);
    CloseHandle(go_across);
    TlsFree(slot);
    return failures;
}
