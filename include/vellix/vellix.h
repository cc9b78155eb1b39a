/*
 * Vellix: drive the bootloader of a USB HID device (vendor 0x04D8, product
 * 0x003C) from a host program.
 *
 * Every function is one complete transaction: it finds and opens the device,
 * makes its one exchange, closes the device and returns. Nothing is kept
 * between calls, there is nothing to initialise, and the functions may be
 * called in any order. No call is serialised against another: keep calls on
 * one device apart yourself.
 *
 * Booleans are ONE byte (1 true, 0 false), not a 32-bit Windows BOOL.
 * Calling convention: the C default (cdecl on 32-bit Windows), in which the
 * caller removes the arguments.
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

#ifdef __cplusplus
}
#endif

#endif /* VELLIX_VELLIX_H */
