// Where a HID interface is plugged in, as Windows' configuration manager
// (CfgMgr32) tells it: the nearest device node up from the interface's
// that has a location; and whether anything at all sits at such a place.
// Over a seam of the manager's calls, so that a test shows the lookups,
// and the flasher's use of them, with a stand-in manager. Only a listing
// and a production line ask: the exports never do.
#pragma once

#include <cstdint>
#include <string>

namespace vellix::win32 {

using DevNode = std::uint32_t;

// The system's values.
inline constexpr std::uint32_t kCrSuccess = 0x00;
inline constexpr std::uint32_t kCrNoSuchDevNode = 0x0D;
inline constexpr std::uint32_t kCrBufferSmall = 0x1A;
inline constexpr std::uint32_t kLocationInformation = 0x0E;  // CM_DRP_LOCATION_INFORMATION
inline constexpr std::uint32_t kLocationPaths = 0x24;        // CM_DRP_LOCATION_PATHS
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegMultiSz = 7;

struct ConfigManager {
    void* user;
    // CM_Locate_DevNodeW(node, instance, CM_LOCATE_DEVNODE_NORMAL); a null
    // instance is the root of the device tree.
    std::uint32_t (*locate)(void* user, DevNode* node, const char16_t* instance);
    // CM_Get_Parent(parent, node, 0)
    std::uint32_t (*parent)(void* user, DevNode* parent, DevNode node);
    // CM_Get_Child(child, node, 0) and CM_Get_Sibling(next, node, 0):
    // kCrNoSuchDevNode when there is none.
    std::uint32_t (*child)(void* user, DevNode* child, DevNode node);
    std::uint32_t (*sibling)(void* user, DevNode* next, DevNode node);
    // CM_Get_DevNode_Registry_PropertyW(node, which, type, buffer, size, 0)
    std::uint32_t (*property)(void* user, DevNode node, std::uint32_t which, std::uint32_t* type, void* buffer,
                              std::uint32_t* size);
};

// The device instance behind an interface path:
// \\?\hid#vid_04d8&pid_003c#7&1a2b3c&0&0000#{4d1e55b2-...} names
// hid\vid_04d8&pid_003c\7&1a2b3c&0&0000. Empty for any other form.
std::u16string instanceOf(const char16_t* path);

// The port of the interface at `path`: the location path of the nearest
// node that has one, else its location when it names a port ("Port_#...").
// Empty when none tells, and for a location that is not plain ASCII, as
// the system's own forms are.
std::string portOf(const ConfigManager& manager, const char16_t* path);

// Whether a present device node is at `port` (a name portOf gave): its
// location path, or its location where the port is one ("Port_#...").
// 1 yes, 0 no, -1 cannot tell: no tree, a tree larger or deeper than any
// real one, a call that fails, a name portOf never gives.
std::int32_t portOccupied(const ConfigManager& manager, const char* port);

// portOf as the seam's describePort gives it (device/win32/calls.h).
std::uint32_t describePort(const ConfigManager& manager, const char16_t* path, char* out, std::uint32_t size);

}  // namespace vellix::win32
