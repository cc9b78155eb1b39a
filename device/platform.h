// The operating-system services the device link needs, as one constant table
// of operations. Each backend (Win32, Linux, none, simulated) is one source
// file that fills such a table; a library build binds exactly one of them.
//
// Names follow the Windows services they stand for, so that the Win32 backend
// is a thin pass-through; other backends mimic what the link relies on.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define VELLIX_HIDAPI __stdcall  // HID.DLL's own calling convention
#else
#define VELLIX_HIDAPI
#endif

namespace vellix {

// Opaque handles. Zero means none. kInvalidHandle is what a failed open gives
// (INVALID_HANDLE_VALUE); the link keeps it and only ever tests against none.
using OsHandle = void*;
using ModuleHandle = void*;
using DevInfoSet = void*;
inline OsHandle invalidHandle() { return reinterpret_cast<OsHandle>(~std::uintptr_t{0}); }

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

// CreateFileW's arguments, with the system's values.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kFileShareRead = 0x1;
inline constexpr std::uint32_t kFileShareWrite = 0x2;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;

enum class TransferStatus : std::uint8_t {
    Done,      // the report went out / came in
    Failed,    // the system said no at once; errorCode says why
    TimedOut,  // nothing happened within the limit; the transfer was cancelled
};

struct TransferResult {
    TransferStatus status;
    std::uint32_t bytes;      // bytes moved (0 unless Done)
    std::uint32_t errorCode;  // the system's code for Failed / TimedOut, 0 when Done
};

// How long a backend waits for a timed-out transfer's cancellation to end.
// A driver that never ends a cancelled request must not hold the host for
// ever: past this the transfer is TimedOut with kErrorTransferStillPending
// (ERROR_IO_PENDING), the backend keeps whatever the system may still write,
// and the link closes that handle at once and sends nothing more over it.
inline constexpr std::uint32_t kCancelWaitMs = 2'000;
inline constexpr std::uint32_t kErrorTransferStillPending = 997;

// A device path in bytes (UTF-8) with its NUL: as long as a path may be
// where diagnosePresence and describePort are given (Linux: PATH_MAX).
inline constexpr std::uint32_t kMaxPathBytes = 4096;

// What diagnosePresence found.
struct PresenceReport {
    std::uint32_t present;       // interfaces listed with the identity asked for
    std::uint32_t inaccessible;  // of those, how many did not open
    std::uint32_t firstError;    // the system's code for the first that did not open (errno on Linux); 0 if none
    char firstPath[kMaxPathBytes];  // its device path, whole, NUL-terminated; empty if none
    // Every one that did not open, in the order met: each path NUL-terminated,
    // as many whole paths as fit; an empty one ends the list.
    char paths[kMaxPathBytes];
};

// Counts one interface that did not open, keeping its path and, for the
// first, the system's code. A path longer than the report holds is counted
// but not kept.
inline void notePresenceFailure(PresenceReport& report, const char* path, std::size_t length, std::uint32_t error) {
    if (report.inaccessible++ == 0) {
        report.firstError = error;
        const std::size_t keep = length < sizeof report.firstPath ? length : sizeof report.firstPath - 1;
        for (std::size_t i = 0; i < keep; ++i) report.firstPath[i] = path[i];
        report.firstPath[keep] = '\0';
    }
    std::size_t used = 0;
    while (used < sizeof report.paths && report.paths[used] != '\0')
        while (used < sizeof report.paths && report.paths[used++] != '\0') {
        }
    // The path, its NUL and the empty one that ends the list.
    if (length == 0 || used + length + 2 > sizeof report.paths) return;
    for (std::size_t i = 0; i < length; ++i) report.paths[used + i] = path[i];
    report.paths[used + length] = '\0';
    report.paths[used + length + 1] = '\0';
}

struct PlatformOps {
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
    // Where the system gives no way to bound a write, its own limit holds
    // instead (hidraw: see platform_linux.cpp); TimedOut reports either.
    // A signal that interrupts the write is no attempt: the write goes on.
    TransferResult (*writeFile)(OsHandle handle, const std::uint8_t* report, std::uint32_t length,
                                std::uint32_t timeoutMs);
    // One read of the next input report into `buffer`, waiting at most
    // timeoutMs. On time-out the read is cancelled; a report that arrived in
    // the meantime is still delivered as Done.
    TransferResult (*readFile)(OsHandle handle, std::uint8_t* buffer, std::uint32_t length,
                               std::uint32_t timeoutMs);
    // CloseHandle; does nothing for invalidHandle().
    std::int32_t (*closeHandle)(OsHandle handle);

    // Optional, null where the system tells no more than findDevice does.
    // Counts the interfaces listed with vendorId:productId without opening
    // them for use, and which of them this process may not open, so that a
    // host can tell "absent" from "present but not accessible". Nonzero when
    // the system could be asked; the link never calls it.
    std::int32_t (*diagnosePresence)(std::uint16_t vendorId, std::uint16_t productId, PresenceReport* report);

    // Optional, null where the system does not tell. Where the interface at
    // `path` is plugged in, as the system names the place (Linux: the USB
    // port's name in sysfs, "1-2.4"), written to `out` with its NUL: its
    // length, or 0 when it is not known or does not fit in `size`. The link
    // never calls it.
    std::uint32_t (*describePort)(const char16_t* path, char* out, std::uint32_t size);
    // Optional. Whether anything at all is plugged into `port` (a name
    // describePort gave), in its bootloader or not: 1 yes, 0 no, -1 cannot
    // tell. A production line tells a board pulled out from one that
    // re-enumerates as its application.
    std::int32_t (*portOccupied)(const char* port);
};

// Backends. Each is defined in its own file; a build links the ones it uses.
// The simulated one lives with the simulated world (sim/platform_simulated.h).
const PlatformOps& nullPlatform();       // no HID support at all: the template for new backends
const PlatformOps& win32Platform();      // the real Windows services (device/platform_win32.cpp)
const PlatformOps& linuxPlatform();      // hidraw under /sys and /dev (device/platform_linux.cpp)

// The backend this library build was bound to.
const PlatformOps& boundPlatform();

}  // namespace vellix
