/* VellixFlash.dll under Wine in the QEMU guest against the bootloader, a
 * USB device there, over Wine's HID stack as the exports' host has it: the file
 * checked, one session, one link for erase, every record and the version.
 *   host_flash_library HEXFILE
 * Prints "check NAME ok|FAIL ..." lines and the time per record; exits 0
 * when every check held. */
#include <windows.h>

#include <stdio.h>

#include "host_checks.h"
#include "vellix/vellix_flash.h"

int main(int argc, char **argv) {
    /* Which build of the DLL this run proves. */
    printf("architecture %s\n", sizeof(void *) == 8 ? "x64" : "x86");
    vellix_file *file = NULL;
    vellix_session *s = NULL;
    char detail[256];
    if (argc != 2) {
        fprintf(stderr, "usage: host_flash_library HEXFILE\n");
        return 2;
    }
    if (vellix_file_new(&file) != VELLIX_OK || vellix_session_new(&s) != VELLIX_OK) return 2;
    /* The message is read once the load is over: it lives in the file's
     * storage, which the load rewrites, and C leaves open which argument of
     * one call comes first. */
    vellix_result loaded = vellix_file_load(file, argv[1], 0);
    check(loaded == VELLIX_OK, "load", vellix_file_message(file));

    /* Wine's bus driver adds the device a little after the kernel does. */
    double t0 = nowMs();
    vellix_result r = vellix_open(s, NULL, 90000, 0);
    snprintf(detail, sizeof detail, "%s after %.1f s: %s", vellix_result_text(r), (nowMs() - t0) / 1000.0,
             vellix_session_message(s));
    check(r == VELLIX_OK, "open", detail);

    unsigned int records = vellix_file_record_count(file);
    double start = nowMs();
    r = vellix_flash(s, file, 0, NULL, NULL);
    double elapsed = nowMs() - start;
    snprintf(detail, sizeof detail, "%s, %u of %u acknowledged: %s", vellix_result_text(r),
             vellix_records_acknowledged(s), records, vellix_session_message(s));
    check(r == VELLIX_OK && vellix_records_acknowledged(s) == records, "flash-sample", detail);
    /* The whole flash: erase, every record, the version. */
    printf("flash library: %u records in %.3f s, %.3f ms per record\n", records, elapsed / 1000.0,
           records ? elapsed / records : 0.0);

    unsigned char version[3] = {0xEE, 0xEE, 0xEE};
    r = vellix_version(s, version);
    snprintf(detail, sizeof detail, "%s %u.%u.%u", vellix_result_text(r), version[0], version[1], version[2]);
    check(r == VELLIX_OK && version[0] == 1 && version[1] == 2 && version[2] == 0, "version", detail);

    vellix_session_free(s);
    vellix_file_free(file);
    printf("host_flash_library: %d failure(s)\n", failures);
    return failures ? 1 : 0;
}
