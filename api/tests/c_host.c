/* A host in C over the simulated twin: loads the sample, flashes it with a
 * progress callback and checks the device's flash against objcopy's image
 * of it (from its lowest address, 0xF000).
 *   c_host SAMPLE.hex SAMPLE.bin
 * Prints one line; exit code 0 when every check held. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vellix/vellix_flash.h"
#include "vellix/vellix_flash_sim.h"

/* Runs the library from plain C: reads the expected image into memory, then takes one file handle
   and one session through load, open, flash and version, while a callback counts into two
   file-level variables. A failure up to the version check returns from main at once. The later
   comparisons only set the exit code, so one run can report several of them. */
static unsigned int calls;
static unsigned int last_done;

static void VELLIX_FLASH_CALL progress(void *user, unsigned int done, unsigned int total,
                                       unsigned long long bytes_done, unsigned long long bytes_total) {
    (void)user;
    (void)total;
    (void)bytes_done;
    (void)bytes_total;
    ++calls;
    last_done = done;
}

/* Gives 1, so a caller can return it from main or store it in rc and go on. */
static int fail(const char *what, const char *message) {
    fprintf(stderr, "c_host: %s: %s\n", what, message);
    return 1;
}

int main(int argc, char **argv) {
    vellix_file *file = NULL;
    vellix_session *session = NULL;
    unsigned char *want, *got;
    long size;
    unsigned char version[3];
    FILE *bin;
    int rc = 0;

    if (argc != 3) return fail("usage", "c_host SAMPLE.hex SAMPLE.bin");
    bin = fopen(argv[2], "rb");
    if (bin == NULL || fseek(bin, 0, SEEK_END) != 0 || (size = ftell(bin)) <= 0) return fail("oracle", argv[2]);
    rewind(bin);
    want = malloc((size_t)size);
    got = malloc((size_t)size);
    if (want == NULL || got == NULL || fread(want, 1, (size_t)size, bin) != (size_t)size) return fail("oracle", argv[2]);
    fclose(bin);

    if ((vellix_api_version() >> 16) != VELLIX_FLASH_API_MAJOR) return fail("version", "another major version");
    if (vellix_file_new(&file) != VELLIX_OK || vellix_session_new(&session) != VELLIX_OK) return fail("new", "no memory");
    if (vellix_file_load(file, argv[1], 0) != VELLIX_OK) return fail("load", vellix_file_message(file));
    if (vellix_open(session, NULL, 1000, 0) != VELLIX_OK) return fail("open", vellix_session_message(session));
    if (vellix_flash(session, file, 0, progress, NULL) != VELLIX_OK) return fail("flash", vellix_session_message(session));
    if (vellix_version(session, version) != VELLIX_OK || version[0] != 1 || version[1] != 2)
        return fail("version", vellix_session_message(session));
    /* The reader gives 0 for a range outside the flash, so the count is compared before the bytes. */
    if (vellix_simulation_read_flash(0, 0xF000, got, (unsigned int)size) != (unsigned int)size ||
        memcmp(got, want, (size_t)size) != 0)
        rc = fail("flash", "the device does not hold the sample");
    /* One call comes before the first record, with done at 0, so N records make N + 1 calls and
       the last done is N. */
    if (calls != vellix_file_record_count(file) + 1 || last_done != vellix_file_record_count(file))
        rc = fail("progress", "not once per record");
    printf("c_host: %s\n", vellix_session_message(session));
    vellix_session_free(session);
    vellix_file_free(file);
    /* Counted after the session is freed, since freeing it is what closes the device. */
    if (vellix_simulation_open_handles() != 0) rc = fail("close", "a handle was left open");
    free(want);
    free(got);
    return rc;
}
