/* A host as a C user writes it: the public header, linked against an import
 * library (built twice: with the GNU libVellix.dll.a and with Vellix.lib),
 * Vellix.dll found by the loader. With no device every answer is false or
 * zero. Also reads the DLL's version resource, which must name the version
 * the build was made with (VELLIX_EXPECTED_VERSION "a.b.c").
 * Exit code: the number of failed checks. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "vellix/vellix.h"

static int failures;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s\n", what);
        ++failures;
    }
}

static void check_version_resource(void) {
    static char data[4096];
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA("Vellix.dll", &ignored);
    VS_FIXEDFILEINFO *fixed = NULL;
    char *text = NULL;
    UINT length = 0;
    char fixed_text[64];

    check(size > 0 && size <= sizeof data, "Vellix.dll has no version resource");
    if (size == 0 || size > sizeof data || !GetFileVersionInfoA("Vellix.dll", 0, size, data)) return;
    check(VerQueryValueA(data, "\\", (void **)&fixed, &length) && fixed != NULL, "no fixed version record");
    if (fixed != NULL) {
        snprintf(fixed_text, sizeof fixed_text, "%lu.%lu.%lu", (unsigned long)HIWORD(fixed->dwFileVersionMS),
                 (unsigned long)LOWORD(fixed->dwFileVersionMS), (unsigned long)HIWORD(fixed->dwFileVersionLS));
        check(strcmp(fixed_text, VELLIX_EXPECTED_VERSION) == 0, "the fixed file version is not the build's");
    }
    check(VerQueryValueA(data, "\\StringFileInfo\\040904B0\\FileVersion", (void **)&text, &length) && text != NULL &&
              strcmp(text, VELLIX_EXPECTED_VERSION) == 0,
          "the FileVersion text is not the build's version");
}

int main(void) {
    unsigned char version[5] = {7, 7, 7, 7, 7};
    check(DLL_IsDeviceConnected() == 0, "DLL_IsDeviceConnected is not 0");
    check(DLL_EraseFlash() == 0, "DLL_EraseFlash is not 0");
    check(DLL_FlashHexRecord(":00000001FF") == 0, "DLL_FlashHexRecord is not 0");
    DLL_JumpToApplication();
    DLL_GetBootloaderVersion(version + 1);
    check(version[0] == 7 && version[1] == 0 && version[2] == 0 && version[3] == 0 && version[4] == 7,
          "DLL_GetBootloaderVersion did not write exactly 0, 0, 0");
    check_version_resource();
    return failures;
}
