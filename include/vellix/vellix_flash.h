/*
 * vellix_flash.h: flash whole Intel HEX files into the bootloader of a USB
 * HID device (vendor 0x04D8, product 0x003C) from a host program, over one
 * open link, with the file checked first, a progress callback, cancel, and
 * a result code for every call.
 *
 * Library: libvellix-flash.so (Linux), VellixFlash.dll (Windows: x86\ for a
 * 32-bit process, x64\ for a 64-bit one). Its simulated twin,
 * libvellix-flash-sim.so / VellixFlashSim.dll, offers the same functions
 * over a simulated device, and those of vellix_flash_sim.h to steer it.
 * Vellix.dll's five per-call functions (vellix.h) are a different library:
 * they find and open the device again for every record.
 *
 * A flash in brief:
 *
 *     vellix_file *file;  vellix_session *s;
 *     vellix_file_new(&file);
 *     if (vellix_file_load(file, "firmware.hex", 0) != VELLIX_OK) {
 *         unsigned int i, line;  const char *reason;
 *         for (i = 0; vellix_file_error(file, i, &line, &reason) == VELLIX_OK; ++i)
 *             fprintf(stderr, "firmware.hex:%u: %s\n", line, reason);
 *         ...
 *     }
 *     vellix_session_new(&s);
 *     if (vellix_open(s, NULL, 5000, 0) != VELLIX_OK ||     the only device, waiting up to 5 s
 *         vellix_flash(s, file, VELLIX_FLASH_RUN, progress, NULL) != VELLIX_OK)
 *         fprintf(stderr, "%s\n", vellix_session_message(s));
 *     vellix_session_free(s);                                 closes the device
 *     vellix_file_free(file);
 *
 * Handles. A vellix_file holds one checked HEX file; a vellix_session one
 * link to one device, its time limits, the devices it listed last, and the
 * message of its last call. Both are opaque; the library holds no state
 * beyond them (its simulated twin excepted: vellix_flash_sim.h).
 *
 * Results. Every call that does something returns a vellix_result, and a
 * handle keeps a message in words for its last such call
 * (vellix_session_message, vellix_file_message): what happened, and for a
 * failure what to do. Messages are for people; compare result codes, not
 * message text. No call lets an exception, a signal of its own or a
 * longjmp pass into the host.
 *
 * Threads. The calls on one handle are made by one thread at a time; a
 * call made on a session while another call is running on it (from another
 * thread, or from its own progress callback) is refused with
 * VELLIX_INVALID_ARGUMENT and changes nothing. vellix_cancel is the
 * exception: any thread may call it at any time while the session exists.
 * A free during a call (from another thread, or from the progress
 * callback) is put off to that call's end: see vellix_session_free and
 * vellix_file_free. Different sessions are independent: one thread per
 * device, several devices at once, is the intended way to flash many
 * boards. A loaded file may be flashed by several sessions at once as long
 * as nobody loads into it meanwhile.
 *
 * Strings are NUL-terminated UTF-8, in and out (device paths, file paths,
 * messages). A string the library returns belongs to the handle and stays
 * valid until the next call on that handle that says it changes it, or
 * until the handle is freed.
 *
 * Calling convention: the C default (cdecl on 32-bit Windows, the caller
 * removes the arguments), callbacks too. Integers are of fixed C types
 * (unsigned int is 32 bits, unsigned long long 64 bits on every platform
 * this library is built for); no structure crosses this interface.
 *
 * Versions. vellix_api_version() gives the version of this interface that
 * the loaded library implements, VELLIX_FLASH_API_VERSION the one this
 * header describes. Within one major version (the shared library's SONAME
 * on Linux, libvellix-flash.so.1) the interface only grows: functions,
 * result codes, flags and faults are added, never removed, renamed or given
 * another meaning, and a program built against minor N runs with any
 * library of that major and minor N or later. What may change between any
 * two versions, including minor ones: the text of messages and file error
 * reasons; the default time limits; the form of ports, which is the
 * system's own; the number of file errors kept; how much of a plan is
 * packed or split (vellix_file_record_count). A host must treat a result
 * code it does not know as a failure. A new major version gets a new
 * SONAME and new DLL names, so that both can be installed side by side.
 */
#ifndef VELLIX_VELLIX_FLASH_H
#define VELLIX_VELLIX_FLASH_H

#include <stddef.h>

#define VELLIX_FLASH_API_MAJOR 1
#define VELLIX_FLASH_API_MINOR 1
/* As vellix_api_version() gives it: the major version in the upper 16
 * bits, the minor in the lower. */
#define VELLIX_FLASH_API_VERSION ((VELLIX_FLASH_API_MAJOR << 16) | VELLIX_FLASH_API_MINOR)

#if defined(_WIN32)
#  define VELLIX_FLASH_CALL __cdecl
#  if defined(VELLIX_FLASH_BUILDING)
#    define VELLIX_FLASH_API __declspec(dllexport)
#  else
#    define VELLIX_FLASH_API __declspec(dllimport)
#  endif
#else
#  define VELLIX_FLASH_CALL
#  define VELLIX_FLASH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results ------------------------------------------------------------ */

typedef enum vellix_result {
    VELLIX_OK = 0,
    /* The device answered, but not with an acknowledgement: it refused the
     * erase or a record (e.g. one outside its memory), or its version reply
     * did not decode. The link is fine. */
    VELLIX_REFUSED = 1,
    /* No device 04D8:003C is present (after the wait), none at the path
     * given, none is open on this session, or the device went away (it was
     * unplugged, or left its bootloader). */
    VELLIX_NO_DEVICE = 2,
    /* A device is present but this process may not open it: on Linux the
     * udev rule is missing (see the README), on Windows another program may
     * hold it. */
    VELLIX_NOT_ACCESSIBLE = 3,
    /* A write or a read failed; the message carries the system's error
     * code. Whatever was in flight is in doubt: flash again from the start. */
    VELLIX_TRANSFER_FAILED = 4,
    /* The device did not answer, or did not take a request, within the
     * session's time limit (vellix_set_timeouts). */
    VELLIX_TIMED_OUT = 5,
    /* vellix_cancel was called: the call stopped at the next point where no
     * request was in flight. */
    VELLIX_CANCELLED = 6,
    /* The file cannot be read, or is not one that can be sent to this
     * device as it stands (vellix_file_error tells where and why); or no
     * file was loaded into the vellix_file given. Nothing was sent. */
    VELLIX_INVALID_FILE = 7,
    /* A NULL where a handle or pointer belongs, a value out of its range,
     * unknown flags, text that is not UTF-8, or a session busy with another
     * call. Nothing was done. */
    VELLIX_INVALID_ARGUMENT = 8,
    /* vellix_open was given no path and several devices are present: name
     * one (vellix_list gives their paths), or pass VELLIX_OPEN_FIRST. */
    VELLIX_SEVERAL_DEVICES = 9,
    /* Memory ran out; what the call was doing was not done. */
    VELLIX_NO_MEMORY = 10,
    /* The file is not the approved one: its SHA-256 is not the one that
     * vellix_file_expect_sha256 set (the message gives both). Nothing was
     * loaded. Since 1.1. */
    VELLIX_SHA256_MISMATCH = 11
} vellix_result;

/* The version of this interface that the loaded library implements, as
 * VELLIX_FLASH_API_VERSION: major << 16 | minor. A host built against this
 * header can check that the library is of its major and of its minor or
 * later with
 *     (vellix_api_version() >> 16) == VELLIX_FLASH_API_MAJOR &&
 *     vellix_api_version() >= VELLIX_FLASH_API_VERSION
 * (the minor alone compared with a minor of 0 is always true, which
 * compilers warn of). */
VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_api_version(void);

/* The version of the Vellix release this library comes from, e.g. "0.1.0". */
VELLIX_FLASH_API const char *VELLIX_FLASH_CALL vellix_library_version(void);

/* A result code's name in words ("ok", "refused", "no device", ...); for
 * a code this library does not know, "unknown result". Never NULL. */
VELLIX_FLASH_API const char *VELLIX_FLASH_CALL vellix_result_text(int result);

/* ---- files ---------------------------------------------------------------- */

/* A checked Intel HEX file and the records that will go to the device. */
typedef struct vellix_file vellix_file;

/* Makes an empty file handle in *file. VELLIX_INVALID_ARGUMENT when file
 * is NULL, VELLIX_NO_MEMORY (and *file NULL) when memory ran out. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_new(vellix_file **file);

/* Frees the handle and everything it holds. NULL is allowed. While
 * vellix_flash calls are using the file (a free from another thread, or
 * from a progress callback), they go on with it and the last of them frees
 * it as it returns; the handle must not be used after this call either
 * way. */
VELLIX_FLASH_API void VELLIX_FLASH_CALL vellix_file_free(vellix_file *file);

/* The device's memory, [base, base + size), for the loads that follow:
 * a load then refuses data outside it. size 0 forgets the map (the
 * default: no such check). VELLIX_INVALID_ARGUMENT when base + size
 * passes 4 GiB. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_set_memory_map(vellix_file *file, unsigned int base,
                                                                             unsigned long long size);

/* The approved file's SHA-256 for the loads that follow, as the 64 hex
 * digits that sha256sum prints (either case): a load whose input's bytes,
 * as read or as given, have another digest is refused with
 * VELLIX_SHA256_MISMATCH before they are checked, and its message gives
 * both digests. NULL forgets it (the default: any file is taken).
 * VELLIX_INVALID_ARGUMENT, with the digest before kept, for text that is
 * not 64 hex digits. Since 1.1. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_expect_sha256(vellix_file *file, const char *sha256);

/* Flags of vellix_file_load and vellix_file_load_text. */
#define VELLIX_LOAD_PACK 0x1u /* send the image in as few records as fit a frame, not as the file has them */

/* Reads and checks the whole file at path (UTF-8): a regular file of at
 * most 256 MiB; start codes, hex digits, byte counts, checksums, record
 * types 00 to 05, one end-of-file record last, no address written twice,
 * with a memory map no data outside it, and at least one data byte. Then
 * plans the records as they go to the device: a record too long for one
 * frame, or crossing a 64 KiB boundary, is split, and address records are
 * added where the device's base must change.
 *   VELLIX_OK             loaded; what was loaded before is replaced
 *   VELLIX_INVALID_FILE   not loaded: cannot be read (the message says why),
 *                         or errors (vellix_file_error); the handle then
 *                         holds no file, whatever it held before
 *   VELLIX_NO_MEMORY      not loaded
 *   VELLIX_SHA256_MISMATCH   not loaded: not the file vellix_file_expect_sha256 named
 *   VELLIX_INVALID_ARGUMENT  NULL, unknown flags
 * The message of a load names the SHA-256 of the file's bytes. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_load(vellix_file *file, const char *path,
                                                                   unsigned int flags);

/* The same for a file's text held in memory: length bytes from text (no
 * NUL needed; at most 256 MiB). */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_load_text(vellix_file *file, const char *text,
                                                                        size_t length, unsigned int flags);

/* The message of the handle's last load or map ("" before any). */
VELLIX_FLASH_API const char *VELLIX_FLASH_CALL vellix_file_message(const vellix_file *file);

/* The errors of the last load that can be had one by one with
 * vellix_file_error: the first ones in line order (0 when it loaded, or
 * failed before the check; at most 20). */
VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_file_error_count(const vellix_file *file);

/* All the errors the last load found, kept or not. */
VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_file_error_total(const vellix_file *file);

/* Error `index` (from 0) of the last load: its 1-based line in *line and
 * its reason in *reason (valid until the next load or the free; either
 * pointer may be NULL). VELLIX_INVALID_ARGUMENT, with nothing written,
 * for index >= vellix_file_error_count. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_file_error(const vellix_file *file, unsigned int index,
                                                                    unsigned int *line, const char **reason);

/* What a loaded file holds (0 when none is loaded): the records that go to
 * the device (as planned, added address records included), the data bytes
 * they program, and the CRC-32 (the zlib one) of the image's bytes in
 * address order, gaps left out. */
VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_file_record_count(const vellix_file *file);
VELLIX_FLASH_API unsigned long long VELLIX_FLASH_CALL vellix_file_data_bytes(const vellix_file *file);
VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_file_crc32(const vellix_file *file);

/* ---- sessions --------------------------------------------------------------- */

/* One link to one device. */
typedef struct vellix_session vellix_session;

/* Makes a session in *session, with no device open, the default time
 * limits and one request in flight. VELLIX_INVALID_ARGUMENT when session
 * is NULL, VELLIX_NO_MEMORY (and *session NULL) when memory ran out. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_session_new(vellix_session **session);

/* Closes the device, if one is open, and frees the session. NULL is
 * allowed. During a call on the session (made by another thread, or from
 * its progress callback), the free returns at once: it cancels that call as
 * vellix_cancel does, later calls are refused, and the call frees the
 * session as it returns (its result is still returned; its message is
 * gone). The handle must not be used after this call either way, and no
 * other thread may be inside vellix_cancel on it meanwhile. */
VELLIX_FLASH_API void VELLIX_FLASH_CALL vellix_session_free(vellix_session *session);

/* The message of the session's last call ("" before any); e.g. "the device
 * refused record 7 (firmware.hex:8): its reply was 01 15 03 ...; last
 * acknowledged: record 6 (firmware.hex:7)". Changed by every call below
 * that returns a vellix_result, except those refused because the session
 * was busy. */
VELLIX_FLASH_API const char *VELLIX_FLASH_CALL vellix_session_message(const vellix_session *session);

/* The session's time limits from now on, each in milliseconds, from 1 to
 * 86,400,000 (a day): how long a reply may take (default 10,000), the
 * reply to an erase (default 60,000; a large flash erases slowly), and one
 * attempt to write a request (default 1,000; on Linux the kernel's own
 * limit holds, about 5 s). */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_set_timeouts(vellix_session *session, unsigned int read_ms,
                                                                      unsigned int erase_ms, unsigned int write_ms);

/* How many record requests vellix_flash keeps in flight, from 1 (the
 * default: every record waits for its reply) to 16. More save round trips
 * on a device that queues requests; a device that cannot take a report
 * while it programs loses one, and the flash then stops timed out: keep to
 * 1 for it. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_set_window(vellix_session *session, unsigned int requests);

/* Lists the devices 04D8:003C present and accessible, without taking any:
 * *count gets their number (count may be NULL), vellix_device_path and
 * vellix_device_port give each. A device open on this session stays open.
 *   VELLIX_OK              also with none present (*count 0)
 *   VELLIX_NOT_ACCESSIBLE  none listed, but one is present that this
 *                          process may not open
 *   VELLIX_TRANSFER_FAILED the system failed while the devices were searched */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_list(vellix_session *session, unsigned int *count);

/* Device `index` (from 0) of the last vellix_list: its path, to give to
 * vellix_open, and its port where the system tells it ("" where it does
 * not): on Linux the USB port as the kernel names it ("1-2.3": bus 1, port
 * 2 of the root hub, port 3 of the hub there); on Windows the location
 * path ("PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)") or, without one,
 * the location information ("Port_#0003.Hub_#0002"). A port stays the
 * same while the device re-enumerates (after a reset, or in and out of
 * its bootloader), so a production line can tell its boards apart by it.
 * NULL for an index past the list. Valid until the next vellix_list or the
 * free. */
VELLIX_FLASH_API const char *VELLIX_FLASH_CALL vellix_device_path(const vellix_session *session, unsigned int index);
VELLIX_FLASH_API const char *VELLIX_FLASH_CALL vellix_device_port(const vellix_session *session, unsigned int index);

/* Flags of vellix_open. */
#define VELLIX_OPEN_FIRST 0x1u /* no path, several present: take the first listed instead of refusing */

/* Opens a device for the calls that follow, closing the one open before:
 * the one at path (as vellix_list gives it), or with path NULL the only one
 * present. Waits up to wait_ms for it to appear (0: look once); the wait
 * ends early on vellix_cancel. Sends nothing to the device.
 *   VELLIX_OK, VELLIX_NO_DEVICE, VELLIX_NOT_ACCESSIBLE,
 *   VELLIX_SEVERAL_DEVICES (path NULL, no VELLIX_OPEN_FIRST),
 *   VELLIX_CANCELLED, VELLIX_TRANSFER_FAILED (the system failed in the
 *   search), VELLIX_INVALID_ARGUMENT (unknown flags, path not UTF-8 or
 *   longer than 4096 bytes) */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_open(vellix_session *session, const char *path,
                                                              unsigned int wait_ms, unsigned int flags);

/* The path of the device open on the session; "" when none is. Valid until
 * the next vellix_open, vellix_close or the free. */
VELLIX_FLASH_API const char *VELLIX_FLASH_CALL vellix_open_path(const vellix_session *session);

/* Closes the device open on the session, if any. VELLIX_OK. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_close(vellix_session *session);

/* The commands, each on the device open on the session. VELLIX_NO_DEVICE
 * when none is open. After a call that stopped with a request whose reply
 * may still come (a failed transfer, a time-out, a refusal with several in
 * flight), the next command first waits for that reply and drops it, for
 * at most its limit counted from when it was sent (the erase limit for an
 * erase; the longer of the limit then and the one set since), then opens
 * the device afresh, so that a late reply is never taken for that
 * command's: that command then gives VELLIX_NO_DEVICE if the device has
 * gone. */

/* Erases the application flash; waits for the reply up to the erase limit.
 *   VELLIX_OK, VELLIX_REFUSED, VELLIX_TRANSFER_FAILED, VELLIX_TIMED_OUT,
 *   VELLIX_NO_DEVICE, VELLIX_CANCELLED */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_erase(vellix_session *session);

/* Reads the bootloader's version into version[0..2]: high, low, extra (0
 * when the device sends two bytes). Writes the three bytes only on
 * VELLIX_OK; VELLIX_REFUSED when the reply does not decode. Other results
 * as vellix_erase. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_version(vellix_session *session, unsigned char version[3]);

/* Tells the bootloader to start the application. The device answers
 * nothing and leaves its bootloader: the session's link to it is then of
 * no more use. VELLIX_OK once the request was written. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_run(vellix_session *session);

/* Flags of vellix_flash. */
#define VELLIX_FLASH_NO_ERASE 0x1u /* program without erasing first */
#define VELLIX_FLASH_RUN 0x2u      /* start the application after the version */

/* Called as records are acknowledged: records_done of records_total, and
 * the data bytes they carry, bytes_done of bytes_total; once with 0 before
 * anything is sent. On the thread that called vellix_flash, which it holds
 * while it runs: keep it short. It must return normally (no exception, no
 * longjmp); it may call vellix_cancel, and the calls on other handles. */
typedef void(VELLIX_FLASH_CALL *vellix_progress_fn)(void *user, unsigned int records_done,
                                                     unsigned int records_total, unsigned long long bytes_done,
                                                     unsigned long long bytes_total);

/* Flashes the loaded file: erases (unless VELLIX_FLASH_NO_ERASE), sends
 * every record in order, each acknowledged before the flash goes on (with
 * a window, the records in flight), reads the version, and with
 * VELLIX_FLASH_RUN starts the application. Stops at the first step that
 * is not acknowledged; after a doubtful exchange nothing more is sent and
 * the result is never VELLIX_OK. progress may be NULL.
 *   VELLIX_OK        every record acknowledged (the message names the
 *                    version)
 *   VELLIX_REFUSED, VELLIX_TRANSFER_FAILED, VELLIX_TIMED_OUT,
 *   VELLIX_NO_DEVICE (none open, or it went away), VELLIX_CANCELLED:
 *                    the device is partly programmed; the message names
 *                    the record that stopped it (as record number and
 *                    file:line) and the last one acknowledged:
 *                    vellix_records_acknowledged, vellix_failed_line
 *   VELLIX_INVALID_FILE   file NULL or not loaded; nothing sent
 *   VELLIX_NO_MEMORY      nothing sent
 *   VELLIX_INVALID_ARGUMENT  unknown flags */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_flash(vellix_session *session, const vellix_file *file,
                                                               unsigned int flags, vellix_progress_fn progress,
                                                               void *user);

/* Of the session's last vellix_flash: the records the device acknowledged
 * (the first that many went in), and the file line of the record that
 * stopped it (0 when none did: it went through, or stopped at the erase or
 * the version). */
VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_records_acknowledged(const vellix_session *session);
VELLIX_FLASH_API unsigned int VELLIX_FLASH_CALL vellix_failed_line(const vellix_session *session);

/* Sets (cancel nonzero) or clears (0) the session's cancel flag, from any
 * thread, at any time while the session exists (also from a signal
 * handler: it only stores a flag). While it is set, vellix_open stops
 * waiting, and vellix_erase, vellix_version, vellix_run and vellix_flash
 * send nothing more: a request already out still has its reply read, so
 * that the counts stay exact, and the call returns VELLIX_CANCELLED. The
 * flag stays set until it is cleared, so that a cancel that comes just
 * before a call is not lost. Does not change the session's message.
 * VELLIX_INVALID_ARGUMENT for NULL. */
VELLIX_FLASH_API vellix_result VELLIX_FLASH_CALL vellix_cancel(vellix_session *session, int cancel);

#ifdef __cplusplus
}
#endif

#endif /* VELLIX_VELLIX_FLASH_H */
