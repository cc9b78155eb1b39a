/* A SETUPAPI.dll of our own, put beside the device test's host, so that the
 * real Win32 backend finds a device that this test serves over a named
 * pipe. It offers the four functions the backend calls and checks what the
 * system's SetupAPI checks: the record sizes (28 and 6 in a 32-bit process,
 * 32 and 8 in a 64-bit one) and the fixed arguments.
 *
 * The interfaces it lists are the device paths in the environment variable
 * VELLIX_STANDIN_PATHS, separated by ';', read when a set is built. */
#define _SETUPAPI_ /* we define these functions, not import them */
#include <windows.h>
#include <setupapi.h>
#include <string.h>

#define MAX_PATHS 4
#if defined(_WIN64)
#define INTERFACE_DATA_SIZE 32
#define DETAIL_FIXED_SIZE 8
#else
#define INTERFACE_DATA_SIZE 28
#define DETAIL_FIXED_SIZE 6
#endif
#define SET_MAGIC 0x56534554u

struct set {
    DWORD magic;
    GUID guid;
    int count;
    WCHAR path[MAX_PATHS][256];
};

static LONG live_sets;
static LONG bad_calls; /* calls whose arguments a real SetupAPI would refuse */

static struct set *valid(HDEVINFO handle) {
    struct set *s = (struct set *)handle;
    return (s != NULL && handle != INVALID_HANDLE_VALUE && s->magic == SET_MAGIC) ? s : NULL;
}

static BOOL refuse(DWORD error) {
    InterlockedIncrement(&bad_calls);
    SetLastError(error);
    return FALSE;
}

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *guid, PCWSTR enumerator, HWND parent, DWORD flags) {
    WCHAR list[1024];
    DWORD n = GetEnvironmentVariableW(L"VELLIX_STANDIN_PATHS", list, 1024);
    struct set *s;
    WCHAR *p, *next;
    if (guid == NULL || enumerator != NULL || parent != NULL || flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
        refuse(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    s = (struct set *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *s);
    if (s == NULL) return INVALID_HANDLE_VALUE;
    s->magic = SET_MAGIC;
    s->guid = *guid;
    if (n > 0 && n < 1024) {
        for (p = list; p != NULL && *p != 0 && s->count < MAX_PATHS; p = next) {
            next = wcschr(p, L';');
            if (next != NULL) *next++ = 0;
            lstrcpynW(s->path[s->count++], p, 256);
        }
    }
    InterlockedIncrement(&live_sets);
    return (HDEVINFO)s;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA element, const GUID *guid, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA data) {
    struct set *s = valid(handle);
    if (s == NULL) return refuse(ERROR_INVALID_HANDLE);
    if (element != NULL || guid == NULL || memcmp(guid, &s->guid, sizeof *guid) != 0 || data == NULL)
        return refuse(ERROR_INVALID_PARAMETER);
    if (data->cbSize != INTERFACE_DATA_SIZE) return refuse(ERROR_INVALID_USER_BUFFER);
    if (index >= (DWORD)s->count) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = s->guid;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = index + 1;
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                             PSP_DEVINFO_DATA element) {
    struct set *s = valid(handle);
    DWORD index, needed;
    if (s == NULL) return refuse(ERROR_INVALID_HANDLE);
    if (data == NULL || data->cbSize != INTERFACE_DATA_SIZE || element != NULL) return refuse(ERROR_INVALID_PARAMETER);
    index = (DWORD)data->Reserved - 1;
    if (index >= (DWORD)s->count) return refuse(ERROR_INVALID_PARAMETER);
    needed = 4 + (DWORD)(lstrlenW(s->path[index]) + 1) * sizeof(WCHAR);
    if (required != NULL) *required = needed;
    if (detail == NULL) {
        if (size != 0) return refuse(ERROR_INVALID_USER_BUFFER);
        SetLastError(ERROR_INSUFFICIENT_BUFFER); /* a size query "fails" by design */
        return FALSE;
    }
    if (detail->cbSize != DETAIL_FIXED_SIZE) return refuse(ERROR_INVALID_USER_BUFFER);
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy((char *)detail + 4, s->path[index], needed - 4);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    struct set *s = valid(handle);
    if (s == NULL) return refuse(ERROR_INVALID_HANDLE);
    s->magic = 0;
    HeapFree(GetProcessHeap(), 0, s);
    InterlockedDecrement(&live_sets);
    return TRUE;
}

/* For the test host: sets not yet destroyed, and refused calls so far. */
LONG WINAPI VellixStandIn_LiveSets(void) { return live_sets; }
LONG WINAPI VellixStandIn_BadCalls(void) { return bad_calls; }
