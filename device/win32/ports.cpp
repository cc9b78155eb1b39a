#include "device/win32/ports.h"

#include <vector>

namespace vellix::win32 {
namespace {

constexpr std::size_t kMaxInstanceUnits = 512;
constexpr std::uint32_t kMaxPropertyBytes = 4096;
constexpr int kMaxLevels = 8;  // a HID node sits a few levels below its USB port
// A machine has some hundreds of device nodes, USB hubs nest at most 7
// deep: a tree beyond these is no tree to trust.
constexpr std::size_t kMaxNodes = 16384;
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxPortBytes = 1024;

// A property of the node as text: the first string of a multi-string.
std::u16string textProperty(const ConfigManager& m, DevNode node, std::uint32_t which) {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    if (m.property(m.user, node, which, &type, nullptr, &size) != kCrBufferSmall || size == 0 ||
        size > kMaxPropertyBytes)
        return u"";
    std::vector<char16_t> buffer(size / sizeof(char16_t) + 2, u'\0');
    if (m.property(m.user, node, which, &type, buffer.data(), &size) != kCrSuccess) return u"";
    if (type != kRegSz && type != kRegMultiSz) return u"";
    buffer.back() = u'\0';
    return std::u16string(buffer.data());
}

// Ports are named in ASCII; anything else is no name a host can compare.
std::string ascii(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x20 || c > 0x7E) return "";
        out += static_cast<char>(c);
    }
    return out;
}

bool startsWith(const std::u16string& text, const char16_t* prefix) {
    return text.compare(0, std::char_traits<char16_t>::length(prefix), prefix) == 0;
}

}  // namespace

std::u16string instanceOf(const char16_t* path) {
    const std::u16string whole = path != nullptr ? path : u"";
    if (!startsWith(whole, u"\\\\?\\")) return u"";
    std::u16string rest = whole.substr(4);
    const std::size_t guid = rest.rfind(u"#{");
    if (guid == std::u16string::npos || rest.back() != u'}') return u"";
    rest.resize(guid);
    if (rest.empty() || rest.size() > kMaxInstanceUnits) return u"";
    for (char16_t& c : rest)
        if (c == u'#') c = u'\\';
    return rest;
}

std::string portOf(const ConfigManager& m, const char16_t* path) {
    const std::u16string instance = instanceOf(path);
    if (instance.empty()) return "";
    DevNode node = 0;
    if (m.locate(m.user, &node, instance.c_str()) != kCrSuccess) return "";
    for (int level = 0; level < kMaxLevels; ++level) {
        const std::u16string paths = textProperty(m, node, kLocationPaths);
        if (!paths.empty()) return ascii(paths);
        const std::u16string info = textProperty(m, node, kLocationInformation);
        if (startsWith(info, u"Port_#")) return ascii(info);
        DevNode up = 0;
        if (m.parent(m.user, &up, node) != kCrSuccess) break;
        node = up;
    }
    return "";
}

std::int32_t portOccupied(const ConfigManager& m, const char* port) {
    const std::string wanted = port != nullptr ? port : "";
    if (wanted.empty() || wanted.size() > kMaxPortBytes) return -1;
    for (char c : wanted)
        if (c < 0x20 || c > 0x7E) return -1;
    const bool byLocation = wanted.rfind("Port_#", 0) == 0;

    DevNode root = 0;
    if (m.locate(m.user, &root, nullptr) != kCrSuccess) return -1;
    // Depth first, without recursion: the path from the root is the stack.
    std::vector<DevNode> path{root};
    std::size_t seen = 0;
    DevNode node = root;
    for (;;) {
        if (++seen > kMaxNodes) return -1;
        const std::u16string where = textProperty(m, node, byLocation ? kLocationInformation : kLocationPaths);
        if (!where.empty() && ascii(where) == wanted) return 1;

        DevNode next = 0;
        std::uint32_t r = m.child(m.user, &next, node);
        if (r == kCrSuccess) {
            if (path.size() >= kMaxDepth) return -1;
            path.push_back(next);
            node = next;
            continue;
        }
        if (r != kCrNoSuchDevNode) return -1;
        // No child: the next sibling of this node or of the nearest ancestor
        // that has one.
        for (;;) {
            if (path.size() == 1) return 0;  // back at the root: all seen
            r = m.sibling(m.user, &next, path.back());
            if (r == kCrSuccess) break;
            if (r != kCrNoSuchDevNode) return -1;
            path.pop_back();
        }
        path.back() = next;
        node = next;
    }
}

std::uint32_t describePort(const ConfigManager& m, const char16_t* path, char* out, std::uint32_t size) {
    const std::string port = portOf(m, path);
    if (port.empty() || port.size() >= size) return 0;
    port.copy(out, port.size());
    out[port.size()] = '\0';
    return static_cast<std::uint32_t>(port.size());
}

}  // namespace vellix::win32
