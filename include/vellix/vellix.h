/*
 * Vellix: drive the bootloader of a USB HID device (vendor 0x04D8, product
 * 0x003C) from a host program.
 *
 * Every function is one complete transaction: it finds and opens the device,
 * makes its one exchange, closes the device and returns. Nothing is kept
 * between calls, there is nothing to initialise, and the functions may be
 * called in any order.
 *
 * Threads: the library holds no state of its own, so calls from several
 * threads at once are safe for the library and the process. They are not
 * serialised against each other, though: two calls that reach one device at
 * the same time interleave their reports and may take each other's replies,
 * and their results then mean nothing. Keep calls on one device apart
 * yourself (one thread, or a lock of your own). The simulated library
 * (vellix_sim.h) takes turns by itself.
 *
 * Booleans are ONE byte (1 true, 0 false), not a 32-bit Windows BOOL.
 * Calling convention: the C default (cdecl on 32-bit Windows), in which the
 * caller removes the arguments; 64-bit Windows has only one convention.
 *
 * Windows: a process loads only the DLL of its own bitness, x86\Vellix.dll
 * in a 32-bit process, x64\Vellix.dll in a 64-bit one (whatever the
 * bitness of Windows). Both have the same exports and behave the same.
 *
 * C#:      [DllImport("Vellix.dll", CallingConvention = CallingConvention.Cdecl)]
 *          [return: MarshalAs(UnmanagedType.I1)] static extern bool DLL_EraseFlash();
 * LabVIEW: Call Library Function, C calling convention, return type
 *          unsigned 8-bit integer.
 */
#ifndef VELLIX_VELLIX_H
#define VELLIX_VELLIX_H

typedef unsigned char vellix_bool;

#if defined(_WIN32)
#  define VELLIX_CALL __cdecl
#  if defined(VELLIX_STATIC)
#    define VELLIX_API
#  elif defined(VELLIX_BUILDING)
#    define VELLIX_API __declspec(dllexport)
#  else
#    define VELLIX_API __declspec(dllimport)
#  endif
#else
#  define VELLIX_CALL
#  define VELLIX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * 1 when an interface reading 04D8:003C was found and opened, else 0.
 * Sends nothing to the device and prints nothing. Does not wait.
 */
VELLIX_API vellix_bool VELLIX_CALL DLL_IsDeviceConnected(void);

/*
 * Sends the erase command (01 02 42 20 04) and waits for the reply, at most
 * 60 s. 1 when the reply acknowledges the erase; 0 when it does not, when no
 * device is present, or when a transfer failed or timed out.
 */
VELLIX_API vellix_bool VELLIX_CALL DLL_EraseFlash(void);

/*
 * Programs one Intel HEX record, given as its line of text (e.g.
 * ":020000040000FA"); a trailing CR / LF is ignored. The record is sent as
 * read and is not checked here: the device judges it. Waits for the reply at
 * most 10 s. 1 when the device acknowledged the record; 0 when it refused
 * it, when no device is present, when a transfer failed or timed out, or
 * when the text cannot be sent (an odd half pair at its end, more bytes than
 * one 64-byte frame holds, NULL).
 */
VELLIX_API vellix_bool VELLIX_CALL DLL_FlashHexRecord(const char *record);

/*
 * Tells the bootloader to start the application (01 05 A5 50 04). Reads no
 * reply and reports nothing; the device then leaves its bootloader.
 */
VELLIX_API void VELLIX_CALL DLL_JumpToApplication(void);

/*
 * Asks for the bootloader's version and writes exactly three bytes to
 * version: high, low, extra (0 when the device sends only two). Writes
 * 0, 0, 0 when no device is present or no usable reply arrives within 10 s.
 * Writes nothing when version is NULL.
 */
VELLIX_API void VELLIX_CALL DLL_GetBootloaderVersion(unsigned char *version);

#ifdef __cplusplus
}
#endif

#endif /* VELLIX_VELLIX_H */
