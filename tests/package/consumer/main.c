/* Uses the installed header and library as a C host would. */
#include <stdio.h>

#include <vellix/vellix.h>
#ifndef REAL_LIBRARY
#include <vellix/vellix_sim.h>
#endif

int main(void) {
    unsigned char v[3] = {9, 9, 9};
    vellix_bool present = DLL_IsDeviceConnected();
    DLL_GetBootloaderVersion(v);
#ifdef REAL_LIBRARY
    /* No device on a build machine: nothing found, version 0.0.0. */
    printf("real: present=%d version=%d.%d.%d\n", present, v[0], v[1], v[2]);
    return present == 0 && v[0] == 0 ? 0 : 1;
#else
    vellix_bool erased = DLL_EraseFlash();
    vellix_bool record = DLL_FlashHexRecord(":0400000001020304F2");
    unsigned char flash[4];
    vellix_sim_read_flash(0, flash, 4);
    printf("sim: present=%d erased=%d record=%d version=%d.%d.%d flash=%d%d%d%d\n", present, erased, record, v[0],
           v[1], v[2], flash[0], flash[1], flash[2], flash[3]);
    return present == 1 && erased == 1 && record == 1 && flash[3] == 4 ? 0 : 1;
#endif
}
