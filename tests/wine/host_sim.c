/* VellixSim.dll as a Windows host sees it: loaded by name, the exports and
 * the control interface found by name, a short session against the
 * simulated device. Prints nothing on success. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

typedef unsigned char(__cdecl *BoolFn)(void);
typedef unsigned char(__cdecl *RecordFn)(const char *);
typedef void(__cdecl *VoidFn)(void);
typedef void(__cdecl *VersionFn)(unsigned char *);
typedef int(__cdecl *IntFn)(void);
typedef int(__cdecl *SetVersionFn)(const unsigned char *, int);
typedef unsigned int(__cdecl *ReadFlashFn)(unsigned int, unsigned char *, unsigned int);

static int failures = 0;
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "host_sim: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                               \
        }                                                             \
    } while (0)

int main(void) {
    HMODULE dll = LoadLibraryA("VellixSim.dll");
    if (dll == NULL) {
        fprintf(stderr, "host_sim: VellixSim.dll does not load (%lu)\n", GetLastError());
        return 1;
    }
#define GET(type, name) type name = (type)(void (*)(void))GetProcAddress(dll, #name); CHECK(name != NULL)
    GET(BoolFn, DLL_IsDeviceConnected);
    GET(BoolFn, DLL_EraseFlash);
    GET(RecordFn, DLL_FlashHexRecord);
    GET(VoidFn, DLL_JumpToApplication);
    GET(VersionFn, DLL_GetBootloaderVersion);
    GET(SetVersionFn, vellix_sim_set_version);
    GET(ReadFlashFn, vellix_sim_read_flash);
    GET(IntFn, vellix_sim_present);
    GET(VoidFn, vellix_sim_detach);
    if (failures) return 1;

    const unsigned char wanted[3] = {3, 1, 4};
    unsigned char version[4] = {9, 9, 9, 9};
    unsigned char flash[4] = {0};
    CHECK(DLL_IsDeviceConnected() == 1);
    CHECK(vellix_sim_set_version(wanted, 3) == 1);
    CHECK(DLL_EraseFlash() == 1);
    CHECK(DLL_FlashHexRecord(":0400000001020304F2\r\n") == 1);
    CHECK(DLL_FlashHexRecord(":0400100001020304E3") == 0); /* wrong checksum: refused */
    DLL_GetBootloaderVersion(version);
    CHECK(memcmp(version, "\x03\x01\x04\x09", 4) == 0);
    CHECK(vellix_sim_read_flash(0, flash, 4) == 4 && memcmp(flash, "\x01\x02\x03\x04", 4) == 0);
    DLL_JumpToApplication();
    CHECK(vellix_sim_present() == 0);
    CHECK(DLL_IsDeviceConnected() == 0);
    return failures ? 1 : 0;
}
