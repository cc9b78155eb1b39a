/*
 * vellix_flash_sim.h: the simulated system inside libvellix-flash-sim.so /
 * VellixFlashSim.dll, the twin of the flash library (vellix_flash.h). The
 * twin offers every function of vellix_flash.h, alike, over a simulated
 * HID system in which strict simulated bootloaders are plugged in: each
 * checks every frame and CRC, keeps a flash image, refuses what a real one
 * would, and logs what it saw. These calls shape that system and read it
 * back, so that hosts and their tests run without hardware.
 *
 * The system: like a real one, one per process, shared by every session.
 * At load, and after vellix_simulation_reset: one device (index 0), 256 KiB
 * of flash at address 0, erased to 0xFF, version bytes 1, 2, no faults.
 * Its clock is virtual: the devices answer at once, and a time limit (a
 * silent device, a wait in vellix_open) costs no real time.
 *
 * Devices are numbered from 0 in the order the system lists them, and
 * named as the real library names them on the same system. On Linux device
 * i has the path "/dev/hidraw<i+1>" (hidraw0 is another device on the bus),
 * the port "1-2.<i+1>", and a failed transfer gives an errno value; on
 * Windows the path "\\?\hid#vid_04d8&pid_003c#<i+1>&simulated#{4d1e55b2-
 * f16f-11cf-88cb-001111000030}", the port "Port_#000<i+1>.Hub_#0001", and
 * Windows' error codes.
 *
 * Threads: every call of this library, those of vellix_flash.h too, takes
 * its turn under one lock, except vellix_cancel; a progress callback may
 * call these. Calls return VELLIX_INVALID_ARGUMENT for a device index past
 * the devices, and for a value out of range.
 */
#ifndef VELLIX_VELLIX_FLASH_SIM_H
#define VELLIX_VELLIX_FLASH_SIM_H

#include "vellix/vellix_flash.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the state at load: one fresh device with the default memory map
 * and version, no faults; every session's open device has gone. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_reset(void);

/* Replaces the devices with `count` fresh ones (0 to 16), erased, without
 * faults, with the memory map and version set last. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_set_devices(unsigned int count);

/* The devices' memory, [base, base + size), and version bytes (count 2 or
 * 3): each replaces the devices with as many fresh ones. size from 1 byte
 * to 16 MiB, within 4 GiB. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_set_memory_map(unsigned int base,
                                                                                 unsigned int size);
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_set_version(const unsigned char *bytes,
                                                                              unsigned int count);

/* Faults of one device, set with vellix_simulation_set_fault; `value` is a
 * flag (1 on, 0 off), a count, or a time. Records are counted from the
 * fault's setting; 0 turns a count off. */
typedef enum vellix_simulation_fault {
    VELLIX_FAULT_SILENT = 1,          /* flag: takes every request and never answers */
    VELLIX_FAULT_SILENT_AFTER = 2,    /* count: falls silent once it has acknowledged this many records */
    VELLIX_FAULT_REFUSE_RECORD = 3,   /* count: refuses the record with this number (1: the next one) */
    VELLIX_FAULT_UNPLUG_AFTER = 4,    /* count: is unplugged right after acknowledging this many records */
    VELLIX_FAULT_INACCESSIBLE = 5,    /* flag: present, but no open of it succeeds */
    VELLIX_FAULT_WRITE_FAILURES = 6,  /* count: this many write attempts fail (Windows error 31) */
    VELLIX_FAULT_READ_FAILURES = 7,   /* count: this many reads fail */
    VELLIX_FAULT_DROP_REPLIES = 8,    /* count: carries out this many requests but loses their replies */
    VELLIX_FAULT_APPEAR_AFTER_MS = 9  /* time: unplugged now, plugged in again after this many ms of the
                                         system's clock (a device still enumerating) */
} vellix_simulation_fault;

VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_set_fault(unsigned int device, int fault,
                                                                            unsigned int value);

/* Unplugs a device (its flash stays readable), or plugs it in again with
 * its flash as it was and back in its bootloader. Plugging in one that is
 * present does nothing. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_unplug(unsigned int device);
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_simulation_plug(unsigned int device);

/* 1 while the device is plugged in and in its bootloader, else 0 (also for
 * no such device). */
VELLIX_FLASH_API int VELLIX_FLASH_CALL vellix_simulation_present(unsigned int device);

/* Copies count bytes of the device's flash from address into out. Returns
 * count, or 0 with nothing copied when the range is not all inside its
 * flash (or there is no such device). */
VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_simulation_read_flash(unsigned int device,
                                                                            unsigned int address,
                                                                            unsigned char *out, unsigned int count);

/* What the device saw since it was made: every request it received, those
 * it carried out, whether it was told to start its application, and the
 * protocol violations it found (malformed frames, a record setting bits in
 * programmed flash, ...; the first 1000 are kept, and counted here). */
VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_simulation_request_count(unsigned int device);
VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_simulation_accepted_count(unsigned int device);
VELLIX_FLASH_API int VELLIX_FLASH_CALL vellix_simulation_jumped(unsigned int device);
VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_simulation_violation_count(unsigned int device);

/* Writes violation `index` of the device as NUL-terminated text into out
 * (at most capacity bytes, cut to fit); returns its full length, or -1
 * for no such violation. out may be NULL with capacity 0, to ask the
 * length. */
VELLIX_FLASH_API int VELLIX_FLASH_CALL vellix_simulation_violation_text(unsigned int device, unsigned int index,
                                                                       char *out, unsigned int capacity);

/* Handles open on the simulated system: one per session with a device
 * open, two while the link holds both of its own; 0 when every session is
 * closed. */
VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_simulation_open_handles(void);

#ifdef __cplusplus
}
#endif

#endif /* VELLIX_VELLIX_FLASH_SIM_H */
