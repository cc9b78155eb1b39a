// Wires a build to the Windows HID and device-setup services, and the
// device's location as the configuration manager tells it. Nothing is
// shared between calls: no lock. The exports never ask for a port: their
// calls stay the search's alone.
//
// CfgMgr32 is loaded at run time from the system directory, so that this
// library's import table stays what the device link needs, and a system
// without it (or a stand-in SetupAPI under test) gives no port, not a DLL
// that does not load.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // LOAD_LIBRARY_SEARCH_SYSTEM32
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <cfgmgr32.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/win32/backend.h"
#include "device/win32/system_library.h"
#include "host/system.h"

namespace vellix::host {
namespace {

using LocateFn = CONFIGRET(WINAPI*)(PDEVINST, DEVINSTID_W, ULONG);
using ParentFn = CONFIGRET(WINAPI*)(PDEVINST, DEVINST, ULONG);
using PropertyFn = CONFIGRET(WINAPI*)(DEVINST, ULONG, PULONG, PVOID, PULONG, ULONG);

HMODULE loadCfgMgr() {
    return static_cast<HMODULE>(loadSystemLibrary("CFGMGR32.DLL"));
}

template <class F>
F procOf(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The device instance behind an interface path:
// \\?\hid#vid_04d8&pid_003c#7&1a2b3c&0&0000#{4d1e55b2-...} names
// HID\VID_04D8&PID_003C\7&1A2B3C&0&0000. Empty for any other form.
std::wstring instanceOf(const std::u16string& path) {
    if (path.size() < 4 || path.compare(0, 4, u"\\\\?\\") != 0) return L"";
    std::u16string rest = path.substr(4);
    const std::size_t guid = rest.rfind(u"#{");
    if (guid == std::u16string::npos || rest.back() != u'}') return L"";
    rest.resize(guid);
    if (rest.empty() || rest.size() > 512) return L"";
    std::wstring id;
    for (char16_t c : rest) id += c == u'#' ? L'\\' : static_cast<wchar_t>(c);
    return id;
}

// A property of the node as text: the first string of a multi-string.
std::wstring textProperty(PropertyFn property, DEVINST node, ULONG which) {
    ULONG type = 0;
    ULONG size = 0;
    if (property(node, which, &type, nullptr, &size, 0) != CR_BUFFER_SMALL || size == 0 || size > 4096) return L"";
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    if (property(node, which, &type, buffer.data(), &size, 0) != CR_SUCCESS) return L"";
    if (type != REG_SZ && type != REG_MULTI_SZ) return L"";
    return std::wstring(buffer.data());
}

std::string utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return "";
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

const Backend& systemBackend() { return win32Backend(); }
flash::Clock systemClock() { return flash::realClock(); }

// The nearest node up from the HID device that the system gives a location:
// its location path where it has one, else a location as "Port_#...".
std::string portOf(const std::u16string& path) {
    const std::wstring instance = instanceOf(path);
    if (instance.empty()) return "";
    HMODULE cfgmgr = loadCfgMgr();
    if (cfgmgr == nullptr) return "";
    std::string port;
    const auto locate = procOf<LocateFn>(cfgmgr, "CM_Locate_DevNodeW");
    const auto parent = procOf<ParentFn>(cfgmgr, "CM_Get_Parent");
    const auto property = procOf<PropertyFn>(cfgmgr, "CM_Get_DevNode_Registry_PropertyW");
    DEVINST node = 0;
    std::vector<wchar_t> id(instance.begin(), instance.end());
    id.push_back(L'\0');
    if (locate != nullptr && parent != nullptr && property != nullptr &&
        locate(&node, id.data(), CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS) {
        for (int level = 0; level < 8 && port.empty(); ++level) {
            const std::wstring paths = textProperty(property, node, CM_DRP_LOCATION_PATHS);
            const std::wstring info = textProperty(property, node, CM_DRP_LOCATION_INFORMATION);
            if (!paths.empty())
                port = utf8(paths);
            else if (info.compare(0, 6, L"Port_#") == 0)
                port = utf8(info);
            DEVINST up = 0;
            if (port.empty() && parent(&up, node, 0) != CR_SUCCESS) break;
            node = up;
        }
    }
    FreeLibrary(cfgmgr);
    return port;
}

void enterSystem() {}
void leaveSystem() noexcept {}

}  // namespace vellix::host
