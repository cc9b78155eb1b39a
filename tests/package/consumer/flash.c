/* Uses the installed flash library as a C host would: the twin takes a
 * small file and holds it afterwards; the real library finds no device. */
#include <stdio.h>
#include <string.h>

#include <vellix/vellix_flash.h>
#ifndef REAL_LIBRARY
#include <vellix/vellix_flash_sim.h>
#endif

static const char kFile[] = ":0400000001020304F2\n:00000001FF\n";

int main(void) {
    vellix_file *file = NULL;
    vellix_session *s = NULL;
    vellix_result opened;
    int ok;
    /* The header's own check: this major, this minor or later. */
    if (!((vellix_api_version() >> 16) == VELLIX_FLASH_API_MAJOR &&
          vellix_api_version() >= VELLIX_FLASH_API_VERSION) ||
        vellix_file_new(&file) != VELLIX_OK ||
        vellix_session_new(&s) != VELLIX_OK || vellix_file_load_text(file, kFile, strlen(kFile), 0) != VELLIX_OK)
        return 1;
    opened = vellix_open(s, NULL, 0, 0);
#ifdef REAL_LIBRARY
    /* No device on a build machine. */
    ok = opened == VELLIX_NO_DEVICE;
    printf("flash real: open=%s\n", vellix_result_text(opened));
#else
    {
        unsigned char flash[4] = {0};
        vellix_result flashed = VELLIX_INVALID_ARGUMENT;
        if (opened == VELLIX_OK) flashed = vellix_flash(s, file, 0, NULL, NULL);
        vellix_simulation_read_flash(0, 0, flash, 4);
        ok = flashed == VELLIX_OK && flash[0] == 1 && flash[3] == 4;
        printf("flash sim: open=%s flash=%s image=%d%d%d%d\n", vellix_result_text(opened),
               vellix_result_text(flashed), flash[0], flash[1], flash[2], flash[3]);
    }
#endif
    vellix_session_free(s);
    vellix_file_free(file);
    return ok ? 0 : 1;
}
