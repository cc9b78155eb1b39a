/*
 * Control of the simulated device inside the simulated library variant
 * (libvellix-sim.so, VellixSim.dll). That library exports the same five
 * functions as the real one (vellix.h), over a simulated HID world in which
 * a strict bootloader is attached when the library is loaded. These calls
 * steer that world, so hosts and their tests run without hardware.
 *
 * The simulated device answers at once on a virtual clock: a time limit
 * (a silent device, a lost reply) costs no real time.
 *
 * The defaults: 256 KiB of flash at address 0, erased to 0xFF; version
 * bytes 1, 2 (two bytes); a frame or record the device refuses is answered
 * with a reply that the library reads as "not acknowledged".
 *
 * Threads: every function of this library, the five exports and these,
 * runs under one lock, so calls from several threads take turns and each
 * runs as a call from a single thread would. Do not call them from a signal
 * handler.
 *
 * Memory stays bounded however long a host runs: the simulated system keeps
 * only its latest call and command logs (the counts below count every
 * command) and the first 1000 protocol violations.
 */
#ifndef VELLIX_VELLIX_SIM_H
#define VELLIX_VELLIX_SIM_H

#include "vellix/vellix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Faults for vellix_sim_inject_fault. `value` is a flag (1 on, 0 off) or a count. */
enum vellix_sim_fault {
  VELLIX_SIM_NO_HID = 1,         /* flag: the system has no HID support */
  VELLIX_SIM_SILENT = 2,         /* flag: the device takes commands and never answers */
  VELLIX_SIM_DROP_REPLIES = 3,   /* count: carry out the next N commands, lose their replies */
  VELLIX_SIM_WRITE_FAILURES = 4, /* count: the next N write attempts fail (error 31) */
  VELLIX_SIM_READ_FAILURES = 5,  /* count: the next N reads fail */
  VELLIX_SIM_OPEN_FAILURES = 6   /* flag: the device's interface cannot be opened */
};

/* Back to the state at load: no faults, a fresh device with the default
 * memory map and version, attached. */
VELLIX_API void VELLIX_CALL vellix_sim_reset(void);

/* Plugs the device in (a fresh one, erased, if it had jumped or none is
 * there). 1 on success. */
VELLIX_API int VELLIX_CALL vellix_sim_attach(void);

/* Unplugs the device; its flash stays readable. */
VELLIX_API void VELLIX_CALL vellix_sim_detach(void);

/* 1 while the device is plugged in and in its bootloader. */
VELLIX_API int VELLIX_CALL vellix_sim_present(void);

/* Replaces the device with a fresh, erased one with this memory map.
 * 0 when size is 0 or base + size passes 4 GiB. */
VELLIX_API int VELLIX_CALL vellix_sim_set_memory_map(unsigned int base, unsigned int size);

/* Replaces the device with a fresh one reporting these version bytes;
 * count is 2 or 3, else 0 is returned and nothing changes. */
VELLIX_API int VELLIX_CALL vellix_sim_set_version(const unsigned char *bytes, int count);

/* 1 when the fault is known and set, else 0. */
VELLIX_API int VELLIX_CALL vellix_sim_inject_fault(int fault, unsigned int value);

/* Copies count flash bytes from address into out; returns how many were
 * copied (0 when the range is not all inside the flash). */
VELLIX_API unsigned int VELLIX_CALL vellix_sim_read_flash(unsigned int address, unsigned char *out,
                                                          unsigned int count);

/* Protocol violations the device saw (malformed frames, bits a record
 * tried to set in programmed flash, ...): the first 1000 are kept, and
 * this counts those. */
VELLIX_API int VELLIX_CALL vellix_sim_violation_count(void);

/* Writes violation `index` as NUL-terminated text into out (at most
 * capacity bytes); returns its full length, or -1 for no such violation. */
VELLIX_API int VELLIX_CALL vellix_sim_violation_text(int index, char *out, int capacity);

/* Commands the device received, and how many it accepted, since it was
 * plugged in (INT_MAX at most). */
VELLIX_API int VELLIX_CALL vellix_sim_command_count(void);
VELLIX_API int VELLIX_CALL vellix_sim_accepted_count(void);

/* 1 once the device was told to start its application. */
VELLIX_API int VELLIX_CALL vellix_sim_jumped(void);

/* Handles open on the simulated system (0 between calls). */
VELLIX_API unsigned int VELLIX_CALL vellix_sim_open_handles(void);

#ifdef __cplusplus
}
#endif

#endif /* VELLIX_VELLIX_SIM_H */
