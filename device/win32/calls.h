// The Win32 backend's seam: the Windows services its device search and its
// transfers call, as one constant table. The real one passes each call to
// the system (device/win32/system_calls.cpp); a test fills it with a system
// of its own, so that every row of the search runs without Windows. The
// names and records are the system's, so that the real table is a thin
// pass-through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/backend.h"

#if defined(_WIN32)
#define VELLIX_HIDAPI __stdcall  // HID.DLL's own calling convention
#else
#define VELLIX_HIDAPI
#endif

namespace vellix {

using ModuleHandle = void*;
using DevInfoSet = void*;

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

inline bool operator==(const Guid& a, const Guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

// The sizes a Windows process gives these records, which differ between a
// 32-bit and a 64-bit process (a pointer-sized field, and packing).
struct RecordSizes {
    std::uint32_t interfaceData;  // SP_DEVICE_INTERFACE_DATA
    std::uint32_t detailFixed;    // SP_DEVICE_INTERFACE_DETAIL_DATA_W: cbSize and one WCHAR
    std::uint32_t attributes;     // HIDD_ATTRIBUTES
};
inline constexpr RecordSizes kX86RecordSizes{28, 6, 12};
inline constexpr RecordSizes kX64RecordSizes{32, 8, 12};

// The sizes of the architecture this is built for. The link writes them into
// cbSize / Size; backends check them, or translate to their own layout.
inline constexpr RecordSizes kRecordSizes = sizeof(void*) == 8 ? kX64RecordSizes : kX86RecordSizes;
inline constexpr std::uint32_t kInterfaceDataSize = kRecordSizes.interfaceData;
inline constexpr std::uint32_t kDetailFixedSize = kRecordSizes.detailFixed;
inline constexpr std::uint32_t kAttributesSize = kRecordSizes.attributes;
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);

struct InterfaceData {  // SP_DEVICE_INTERFACE_DATA
    std::uint32_t cbSize;
    Guid interfaceClassGuid;
    std::uint32_t flags;
    std::uintptr_t reserved;
};
static_assert(sizeof(InterfaceData) == kInterfaceDataSize);
static_assert(offsetof(InterfaceData, interfaceClassGuid) == 4 && offsetof(InterfaceData, flags) == 20 &&
              offsetof(InterfaceData, reserved) == 24);

// The detail record is a heap buffer the link allocates: a 32-bit cbSize at
// offset 0, then the NUL-terminated UTF-16 device path from offset 4.
inline constexpr std::size_t kDetailPathOffset = 4;

struct HidAttributes {  // HIDD_ATTRIBUTES
    std::uint32_t size;
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint16_t versionNumber;
};
static_assert(sizeof(HidAttributes) == kAttributesSize);

// HID.DLL's two functions as the link calls them through its own pointers.
using GetHidGuidFn = void(VELLIX_HIDAPI*)(Guid* hidGuid);
using GetAttributesFn = std::uint8_t(VELLIX_HIDAPI*)(OsHandle device, HidAttributes* attributes);
using HidProc = void (*)();

inline constexpr std::uint32_t kDigcfPresent = 0x02;
inline constexpr std::uint32_t kDigcfDeviceInterface = 0x10;

// The system's error codes that the search, the transfers and the
// simulated world answer with.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorOperationAborted = 995;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr std::uint32_t kErrorTimeout = 1460;
inline constexpr std::uint32_t kErrorInvalidUserBuffer = 1784;

// CreateFileW's arguments, with the system's values.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;

struct Win32Calls {
    const char* name;

    // LoadLibrary("HID.DLL"), from the system directory only, never through the
    // ordinary search order. Null when HID support is missing.
    ModuleHandle (*loadHidLibrary)();
    // GetProcAddress on the module; null when the function is not there.
    HidProc (*resolveHidFunction)(ModuleHandle module, const char* name);

    // SetupDiGetClassDevsW(guid, no enumerator, no window, flags). A set that
    // cannot be built is returned as invalidHandle(), which enumerates nothing.
    DevInfoSet (*getClassDevs)(const Guid* classGuid, std::uint32_t flags);
    // SetupDiEnumDeviceInterfaces(set, no element, guid, index, data): nonzero
    // with data filled while index names an interface, 0 past the last one.
    std::int32_t (*enumDeviceInterfaces)(DevInfoSet set, const Guid* classGuid, std::uint32_t index,
                                         InterfaceData* data);
    // SetupDiGetDeviceInterfaceDetailW(set, data, detail, detailSize, &required,
    // no element). With no buffer it reports the size needed in *required.
    std::int32_t (*getInterfaceDetail)(DevInfoSet set, InterfaceData* data, void* detail,
                                       std::uint32_t detailSize, std::uint32_t* required);
    std::int32_t (*destroyDeviceInfoList)(DevInfoSet set);

    // CreateFileW(path, access, shareMode, no security attributes,
    // disposition, flags, no template). The link asks for read and write,
    // shared read and write, OPEN_EXISTING and no flags; a backend adds the
    // flags its bounded transfers need (FILE_FLAG_OVERLAPPED on Windows).
    // invalidHandle() when the interface does not open.
    OsHandle (*createFile)(const char16_t* path, std::uint32_t access, std::uint32_t shareMode,
                           std::uint32_t disposition, std::uint32_t flags);
    // One write attempt of `length` bytes, waiting at most timeoutMs. A timed
    // out attempt is cancelled, and the cancellation awaited, before it returns.
    TransferResult (*writeFile)(OsHandle handle, const std::uint8_t* report, std::uint32_t length,
                                std::uint32_t timeoutMs);
    // One read of the next input report into `buffer`, waiting at most
    // timeoutMs. On time-out the read is cancelled; a report that arrived in
    // the meantime is still delivered as Done.
    TransferResult (*readFile)(OsHandle handle, std::uint8_t* buffer, std::uint32_t length,
                               std::uint32_t timeoutMs);
    // CloseHandle; does nothing for invalidHandle().
    std::int32_t (*closeHandle)(OsHandle handle);

    // Optional, null where the system tells no more than the search does.
    // Counts the interfaces listed with vendorId:productId without opening
    // them for use, and which of them this process may not open, so that a
    // host can tell "absent" from "present but not accessible". Nonzero when
    // the system could be asked; only a listing calls it, never the exports.
    std::int32_t (*diagnosePresence)(std::uint16_t vendorId, std::uint16_t productId, PresenceReport* report);

    // Optional, null where the system does not tell. Where the interface at
    // `path` is plugged in, as the configuration manager tells it
    // (device/win32/ports.h), written to `out` with its NUL: its
    // length, or 0 when it is not known or does not fit in `size`. Only a
    // listing calls it, never the exports.
    std::uint32_t (*describePort)(const char16_t* path, char* out, std::uint32_t size);
    // Optional. Whether anything at all is plugged into `port` (a name
    // describePort gave), in its bootloader or not: 1 yes, 0 no, -1 cannot
    // tell. A production line tells a board pulled out from one that
    // re-enumerates as its application.
    std::int32_t (*portOccupied)(const char* port);
};

// The system's own calls (device/win32/system_calls.cpp).
const Win32Calls& win32Calls();

}  // namespace vellix
