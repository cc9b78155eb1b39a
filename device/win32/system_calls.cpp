// The Win32 backend: a thin pass-through to the system's own services. The
// only thing it adds is what bounds a transfer: overlapped I/O with a wait,
// and a cancellation awaited for a bounded time (device/win32/overlapped_transfer.h).
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // CancelIoEx; LOAD_LIBRARY_SEARCH_SYSTEM32
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// clang-format off: setupapi.h needs windows.h first
#include <setupapi.h>
#include <hidsdi.h>
#include <cfgmgr32.h>
// clang-format on

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "device/win32/backend.h"
#include "device/win32/calls.h"
#include "device/win32/overlapped_transfer.h"
#include "device/win32/ports.h"
#include "device/win32/system_library.h"

namespace vellix {

void* loadSystemLibrary(const char* fileName) {
    HMODULE module = LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr || GetLastError() != ERROR_INVALID_PARAMETER) return module;

    // A system that does not know the flag refuses it; name the file in full.
    char path[MAX_PATH];
    const UINT length = GetSystemDirectoryA(path, MAX_PATH);
    const std::size_t nameLength = std::strlen(fileName);
    if (length == 0 || length + 1 + nameLength + 1 > MAX_PATH) return nullptr;
    path[length] = '\\';
    std::memcpy(path + length + 1, fileName, nameLength + 1);
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

namespace {

// The records the link fills are the ones the system of this architecture
// reads. Checked against fixed numbers, not against the headers alone: a
// header whose packing differs from the system's would otherwise pass
// unnoticed.
#if defined(_WIN64) && (defined(__x86_64__) || defined(_M_X64))
static_assert(sizeof(void*) == 8, "an x64 build");
constexpr RecordSizes kSystemSizes = kX64RecordSizes;
#elif !defined(_WIN64) && (defined(__i386__) || defined(_M_IX86))
static_assert(sizeof(void*) == 4, "a 32-bit x86 build");
constexpr RecordSizes kSystemSizes = kX86RecordSizes;
#else
#error "the Win32 backend is built for x86 or x64"
#endif
static_assert(kRecordSizes.interfaceData == kSystemSizes.interfaceData &&
              kRecordSizes.detailFixed == kSystemSizes.detailFixed &&
              kRecordSizes.attributes == kSystemSizes.attributes);
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == kSystemSizes.interfaceData);
static_assert(sizeof(InterfaceData) == kSystemSizes.interfaceData);
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid) == 4);
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Flags) == 20);
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Reserved) == 24);
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid) == offsetof(InterfaceData, interfaceClassGuid));
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Flags) == offsetof(InterfaceData, flags));
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Reserved) == offsetof(InterfaceData, reserved));
// The detail record's cbSize is its fixed part: the DWORD and one WCHAR,
// unpadded for a 32-bit SetupAPI (6), padded to 8-byte alignment for x64 (8).
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == kDetailPathOffset && kDetailPathOffset == 4);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == kSystemSizes.detailFixed);
static_assert(sizeof(HIDD_ATTRIBUTES) == kSystemSizes.attributes);
static_assert(offsetof(HIDD_ATTRIBUTES, VendorID) == 4 && offsetof(HidAttributes, vendorId) == 4);
static_assert(offsetof(HIDD_ATTRIBUTES, ProductID) == 6 && offsetof(HidAttributes, productId) == 6);
static_assert(offsetof(HIDD_ATTRIBUTES, VersionNumber) == 8 && offsetof(HidAttributes, versionNumber) == 8);
static_assert(sizeof(GUID) == sizeof(Guid));
static_assert(sizeof(wchar_t) == sizeof(char16_t));
// HID.DLL's functions are __stdcall (on x64 the one convention there is), and
// HidD_GetAttributes gives a one-byte BOOLEAN: a pointer of another type
// would read a wrong result or unbalance the stack.
static_assert(std::is_same_v<GetAttributesFn, BOOLEAN(__stdcall*)(HANDLE, HidAttributes*)>);
static_assert(std::is_same_v<GetHidGuidFn, void(__stdcall*)(Guid*)>);
static_assert(sizeof(BOOLEAN) == 1);

ModuleHandle loadHidLibrary() {
    return loadSystemLibrary("HID.DLL");
}

HidProc resolveHidFunction(ModuleHandle module, const char* name) {
    return reinterpret_cast<HidProc>(GetProcAddress(static_cast<HMODULE>(module), name));
}

DevInfoSet getClassDevs(const Guid* classGuid, std::uint32_t flags) {
    return SetupDiGetClassDevsW(reinterpret_cast<const GUID*>(classGuid), nullptr, nullptr, flags);
}

SP_DEVICE_INTERFACE_DATA toSystem(const InterfaceData& data) {
    SP_DEVICE_INTERFACE_DATA out{};
    out.cbSize = data.cbSize;
    std::memcpy(&out.InterfaceClassGuid, &data.interfaceClassGuid, sizeof out.InterfaceClassGuid);
    out.Flags = data.flags;
    out.Reserved = static_cast<ULONG_PTR>(data.reserved);
    return out;
}

void fromSystem(const SP_DEVICE_INTERFACE_DATA& in, InterfaceData& data) {
    data.cbSize = in.cbSize;
    std::memcpy(&data.interfaceClassGuid, &in.InterfaceClassGuid, sizeof data.interfaceClassGuid);
    data.flags = in.Flags;
    data.reserved = static_cast<std::uintptr_t>(in.Reserved);
}

std::int32_t enumDeviceInterfaces(DevInfoSet set, const Guid* classGuid, std::uint32_t index, InterfaceData* data) {
    SP_DEVICE_INTERFACE_DATA record = toSystem(*data);
    const BOOL ok = SetupDiEnumDeviceInterfaces(set, nullptr, reinterpret_cast<const GUID*>(classGuid), index, &record);
    fromSystem(record, *data);
    return ok;
}

std::int32_t getInterfaceDetail(DevInfoSet set, InterfaceData* data, void* detail, std::uint32_t detailSize,
                                std::uint32_t* required) {
    SP_DEVICE_INTERFACE_DATA record = toSystem(*data);
    DWORD needed = 0;
    // The link's buffer already is the system's record: cbSize at 0, the path at 4.
    const BOOL ok = SetupDiGetDeviceInterfaceDetailW(
        set, &record, static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(detail), detailSize, &needed, nullptr);
    fromSystem(record, *data);
    if (required != nullptr) *required = needed;
    return ok;
}

std::int32_t destroyDeviceInfoList(DevInfoSet set) { return SetupDiDestroyDeviceInfoList(set); }

static_assert(kGenericRead == GENERIC_READ && kGenericWrite == GENERIC_WRITE);
static_assert(kFileShareRead == FILE_SHARE_READ && kFileShareWrite == FILE_SHARE_WRITE);
static_assert(kOpenExisting == OPEN_EXISTING && kFileFlagOverlapped == FILE_FLAG_OVERLAPPED);

// Overlapped, so that every transfer can be bounded and cancelled.
OsHandle createFile(const char16_t* path, std::uint32_t access, std::uint32_t shareMode, std::uint32_t disposition,
                    std::uint32_t flags) {
    return CreateFileW(reinterpret_cast<const wchar_t*>(path), access, shareMode, nullptr, disposition,
                       flags | FILE_FLAG_OVERLAPPED, nullptr);
}

// The system calls of one overlapped transfer (device/overlapped_transfer.cpp
// holds what bounds it).
void* newOverlapped(std::uint32_t* error) {
    auto* ov = new (std::nothrow) OVERLAPPED{};
    if (ov == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    ov->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ov->hEvent == nullptr) {
        *error = GetLastError();
        delete ov;
        return nullptr;
    }
    return ov;
}

void freeOverlapped(void* overlapped) {
    auto* ov = static_cast<OVERLAPPED*>(overlapped);
    CloseHandle(ov->hEvent);
    delete ov;
}

StartOutcome startTransfer(OsHandle handle, bool write, std::uint8_t* buffer, std::uint32_t length, void* overlapped,
                           std::uint32_t* error) {
    auto* ov = static_cast<OVERLAPPED*>(overlapped);
    const BOOL done =
        write ? WriteFile(handle, buffer, length, nullptr, ov) : ReadFile(handle, buffer, length, nullptr, ov);
    if (done) return StartOutcome::Done;
    *error = GetLastError();
    return *error == ERROR_IO_PENDING ? StartOutcome::Pending : StartOutcome::Failed;
}

WaitOutcome waitTransfer(void* overlapped, std::uint32_t timeoutMs, std::uint32_t* error) {
    switch (WaitForSingleObject(static_cast<OVERLAPPED*>(overlapped)->hEvent, timeoutMs)) {
        case WAIT_OBJECT_0: return WaitOutcome::Signalled;
        case WAIT_TIMEOUT: return WaitOutcome::TimedOut;
        default: *error = GetLastError(); return WaitOutcome::Failed;
    }
}

void cancelTransfer(OsHandle handle, void* overlapped) { CancelIoEx(handle, static_cast<OVERLAPPED*>(overlapped)); }

bool transferResult(OsHandle handle, void* overlapped, std::uint32_t* bytes, std::uint32_t* error) {
    DWORD moved = 0;
    if (GetOverlappedResult(handle, static_cast<OVERLAPPED*>(overlapped), &moved, FALSE)) {
        *bytes = moved;
        return true;
    }
    *error = GetLastError();
    return false;
}

// Deliberately never freed: the driver may still complete the request.
void keepForever(void*, std::uint8_t*) {}

const OverlappedCalls kOverlappedCalls{newOverlapped, freeOverlapped, startTransfer, waitTransfer,
                                       cancelTransfer, transferResult, keepForever};

static_assert(kErrorTransferStillPending == ERROR_IO_PENDING && kErrorOperationAborted == ERROR_OPERATION_ABORTED &&
              kErrorTimeout == ERROR_TIMEOUT && kErrorNotEnoughMemory == ERROR_NOT_ENOUGH_MEMORY);

TransferResult writeFile(OsHandle handle, const std::uint8_t* report, std::uint32_t length, std::uint32_t timeoutMs) {
    return overlappedTransfer(kOverlappedCalls, handle, report, nullptr, length, timeoutMs);
}

TransferResult readFile(OsHandle handle, std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs) {
    return overlappedTransfer(kOverlappedCalls, handle, nullptr, buffer, length, timeoutMs);
}

std::int32_t closeHandle(OsHandle handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
    return CloseHandle(handle);
}

// CfgMgr32 is loaded at run time from the system directory, and only when a
// listing or a production line asks, so that the import table stays what
// the search needs, and a system without it (or a stand-in SetupAPI under
// test) gives no port, not a DLL that does not load.
using LocateFn = CONFIGRET(WINAPI*)(PDEVINST, DEVINSTID_W, ULONG);
using RelativeFn = CONFIGRET(WINAPI*)(PDEVINST, DEVINST, ULONG);
using PropertyFn = CONFIGRET(WINAPI*)(DEVINST, ULONG, PULONG, PVOID, PULONG, ULONG);

struct LoadedManager {
    LocateFn locate;
    RelativeFn parent;
    RelativeFn child;
    RelativeFn sibling;
    PropertyFn property;
};

template <class F>
F procOf(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

const LoadedManager& loaded(void* user) { return *static_cast<const LoadedManager*>(user); }

template <RelativeFn LoadedManager::*Which>
std::uint32_t relative(void* user, win32::DevNode* out, win32::DevNode node) {
    DEVINST found = 0;
    const CONFIGRET r = (loaded(user).*Which)(&found, node, 0);
    *out = found;
    return r;
}

std::uint32_t locate(void* user, win32::DevNode* node, const char16_t* instance) {
    DEVINST found = 0;
    CONFIGRET r = 0;
    if (instance == nullptr) {
        r = loaded(user).locate(&found, nullptr, CM_LOCATE_DEVNODE_NORMAL);
    } else {
        // The instance ID is copied: the system's parameter is not const.
        std::wstring id(instance, instance + std::char_traits<char16_t>::length(instance));
        r = loaded(user).locate(&found, id.data(), CM_LOCATE_DEVNODE_NORMAL);
    }
    *node = found;
    return r;
}

std::uint32_t property(void* user, win32::DevNode node, std::uint32_t which, std::uint32_t* type, void* buffer,
                       std::uint32_t* bytes) {
    ULONG t = 0;
    ULONG n = *bytes;
    const CONFIGRET r = loaded(user).property(node, which, &t, buffer, &n, 0);
    *type = t;
    *bytes = n;
    return r;
}

static_assert(win32::kCrSuccess == CR_SUCCESS && win32::kCrNoSuchDevNode == CR_NO_SUCH_DEVNODE &&
              win32::kCrBufferSmall == CR_BUFFER_SMALL);
static_assert(win32::kLocationInformation == CM_DRP_LOCATION_INFORMATION &&
              win32::kLocationPaths == CM_DRP_LOCATION_PATHS);

// Runs `use` over the loaded manager; `otherwise` when it cannot be loaded
// or has no memory for the lookup.
template <class T, class F>
T withManager(T otherwise, F&& use) {
    const auto module = static_cast<HMODULE>(loadSystemLibrary("CFGMGR32.DLL"));
    if (module == nullptr) return otherwise;
    LoadedManager calls{procOf<LocateFn>(module, "CM_Locate_DevNodeW"), procOf<RelativeFn>(module, "CM_Get_Parent"),
                              procOf<RelativeFn>(module, "CM_Get_Child"), procOf<RelativeFn>(module, "CM_Get_Sibling"),
                              procOf<PropertyFn>(module, "CM_Get_DevNode_Registry_PropertyW")};
    T result = otherwise;
    if (calls.locate != nullptr && calls.parent != nullptr && calls.child != nullptr && calls.sibling != nullptr &&
        calls.property != nullptr) {
        const win32::ConfigManager manager{&calls,
                                           locate,
                                           relative<&LoadedManager::parent>,
                                           relative<&LoadedManager::child>,
                                           relative<&LoadedManager::sibling>,
                                           property};
        try {
            result = use(manager);
        } catch (...) {
            result = otherwise;
        }
    }
    FreeLibrary(module);
    return result;
}

std::uint32_t describePort(const char16_t* path, char* out, std::uint32_t size) {
    return withManager<std::uint32_t>(0, [&](const win32::ConfigManager& m) { return win32::describePort(m, path, out, size); });
}

std::int32_t portOccupied(const char* port) {
    return withManager<std::int32_t>(-1, [&](const win32::ConfigManager& m) { return win32::portOccupied(m, port); });
}

const Win32Calls kOps{
    "win32",
    loadHidLibrary,
    resolveHidFunction,
    getClassDevs,
    enumDeviceInterfaces,
    getInterfaceDetail,
    destroyDeviceInfoList,
    createFile,
    writeFile,
    readFile,
    closeHandle,
    nullptr,  // diagnosePresence
    describePort,
    portOccupied,
};

}  // namespace

const Win32Calls& win32Calls() { return kOps; }

// Constant-initialised: a guarded static would make the C++ runtime create
// handles of its own on the exports' first call.
constinit const Win32Backend kBackend{kOps};

const Backend& win32Backend() { return kBackend; }

}  // namespace vellix
