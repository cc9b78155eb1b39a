/* A HID.DLL of our own, to be planted beside a host. When it is loaded it
 * leaves a trace: the file hid-loaded.trace beside itself. It also offers
 * HID.DLL's two functions, so that a library that wrongly loads it gets a
 * usable module and does not merely fail. */
#include <windows.h>
#include <string.h>

static void leave_trace(HINSTANCE self) {
    wchar_t path[MAX_PATH + 32];
    DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
    HANDLE f;
    if (n == 0 || n >= MAX_PATH) return;
    while (n > 0 && path[n - 1] != L'\\') --n;
    wcscpy(path + n, L"hid-loaded.trace");
    f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) leave_trace(self);
    return TRUE;
}

void __stdcall HidD_GetHidGuid(GUID *guid) { memset(guid, 0x11, sizeof *guid); }

BOOLEAN __stdcall HidD_GetAttributes(HANDLE device, void *attributes) {
    (void)device;
    (void)attributes;
    return FALSE;
}
