/* The five exports of the real Vellix.dll, run under Wine in the QEMU guest
 * against the bootloader, a USB device there: SetupAPI, HID.DLL, CreateFileW,
 * WriteFile and ReadFile are Wine's, the reports go through hidraw, usbhid
 * and the USB host controller. One process runs every case, since each Wine
 * start in the guest costs seconds.
 *   host_real_stack HEXFILE
 * Prints "check NAME ok|FAIL ..." lines and the time per record; exits 0
 * when every check held. The reports as the device received them are
 * compared afterwards with the device's own log. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_checks.h"
#include "vellix/vellix.h"

/* Wine's bus driver adds the device a little after the kernel does. */
static int waitPresence(int wanted, double limitMs) {
    double end = nowMs() + limitMs;
    for (;;) {
        if ((DLL_IsDeviceConnected() ? 1 : 0) == wanted) return 1;
        if (nowMs() > end) return 0;
        Sleep(200);
    }
}

int main(int argc, char **argv) {
    /* Which build of the DLL this run proves. */
    printf("architecture %s\n", sizeof(void *) == 8 ? "x64" : "x86");
    DWORD handlesBefore = 0, handlesAfter = 0;
    char detail[128];
    /* Keeps one Wine program running, so that Wine's services (the bus
     * driver among them) stay up from one host program to the next. */
    if (argc == 3 && strcmp(argv[1], "--keep") == 0) {
        Sleep((DWORD)atoi(argv[2]) * 1000);
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: host_real_stack HEXFILE\n");
        return 2;
    }
    FILE *hex = fopen(argv[1], "r");
    if (!hex) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }

    double t0 = nowMs();
    check(waitPresence(1, 90000), "presence", NULL);
    printf("presence after %.1f s\n", (nowMs() - t0) / 1000.0);
    GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);

    check(DLL_EraseFlash() != 0, "erase", NULL);
    /* A record whose golden report the device log is checked against. */
    check(DLL_FlashHexRecord(":020000040000FA") != 0, "address-record", NULL);
    unsigned char version[3] = {0xEE, 0xEE, 0xEE};
    DLL_GetBootloaderVersion(version);
    snprintf(detail, sizeof detail, "%u.%u.%u", version[0], version[1], version[2]);
    check(version[0] == 1 && version[1] == 2 && version[2] == 0, "version", detail);

    char line[600];
    unsigned records = 0, refused = 0;
    double start = nowMs();
    while (fgets(line, sizeof line, hex)) {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        if (n == 0) continue;
        if (!DLL_FlashHexRecord(line)) {
            if (refused++ < 3) fprintf(stderr, "refused: %s\n", line);
        }
        records++;
    }
    double elapsed = nowMs() - start;
    fclose(hex);
    snprintf(detail, sizeof detail, "%u records, %u refused", records, refused);
    check(records > 0 && refused == 0, "flash-sample", detail);
    printf("exports: %u records in %.3f s, %.3f ms per record\n", records, elapsed / 1000.0,
           records ? elapsed / records : 0.0);

    GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
    snprintf(detail, sizeof detail, "%lu before, %lu after", (unsigned long)handlesBefore,
             (unsigned long)handlesAfter);
    check(handlesAfter == handlesBefore, "no-handle-left", detail);

    DLL_JumpToApplication();
    t0 = nowMs();
    check(waitPresence(0, 30000), "device-left", NULL);
    printf("device left after %.1f s\n", (nowMs() - t0) / 1000.0);

    /* Gone: every export fails, and at once. */
    t0 = nowMs();
    int erased = DLL_EraseFlash();
    unsigned char none[3] = {0xEE, 0xEE, 0xEE};
    DLL_GetBootloaderVersion(none);
    snprintf(detail, sizeof detail, "%.0f ms", nowMs() - t0);
    check(!erased && none[0] == 0 && none[1] == 0 && none[2] == 0, "gone-fails", detail);

    printf("host_real_stack: %d failure(s)\n", failures);
    return failures ? 1 : 0;
}
