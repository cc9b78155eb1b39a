/* A HID.DLL of our own for the prefix's system directory, so that the real
 * Win32 backend, which loads HID.DLL from there only, talks to the device
 * this test serves over a named pipe. Every pipe reads as the bootloader,
 * 04D8:003C; a handle that is no pipe has no attributes.
 *
 * The host may hook HidD_GetAttributes: the hook runs before it returns,
 * that is after the link has opened both of its handles and before its
 * first transfer, so a device can act at exactly that point. */
#include <windows.h>
#include <string.h>

typedef struct {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
} attributes_t;

typedef void(__cdecl *attributes_hook)(HANDLE device);
static attributes_hook hook;
static LONG bad_calls;

/* The HID device interface class. */
static const GUID hid_guid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

void WINAPI HidD_GetHidGuid(GUID *guid) { *guid = hid_guid; }

BOOLEAN WINAPI HidD_GetAttributes(HANDLE device, attributes_t *attributes) {
    BOOLEAN ok;
    if (attributes == NULL || attributes->Size != 12) {
        InterlockedIncrement(&bad_calls);
        return FALSE;
    }
    ok = device != INVALID_HANDLE_VALUE && device != NULL && GetFileType(device) == FILE_TYPE_PIPE;
    if (ok) {
        attributes->VendorID = 0x04D8;
        attributes->ProductID = 0x003C;
        attributes->VersionNumber = 0x0100;
    }
    if (hook != NULL) hook(device);
    return ok;
}

void WINAPI VellixStandIn_SetAttributesHook(attributes_hook h) { hook = h; }
LONG WINAPI VellixStandIn_BadCalls(void) { return bad_calls; }
