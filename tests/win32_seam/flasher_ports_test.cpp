// Where Windows says a board is plugged in, and what the flasher makes of
// it: the Win32 backend's search over the simulated world's SetupAPI and
// HID.DLL, with the port lookup of device/win32/ports.h asking a stand-in
// configuration manager. `list` shows the manager's port, and `station`
// tells its boards by it, and by whether anything is left at that port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/flasher.h"
#include "device/win32/backend.h"
#include "device/win32/ports.h"
#include "sim/bootloader.h"
#include "tests/win32_seam/windows_face.h"
#include "sim/world.h"

namespace vellix::testing {
namespace {

using win32::DevNode;

// The device tree: each node its parent and its two location properties.
struct Node {
    DevNode parent = 0;  // 0: the root, no parent
    std::u16string locationPaths;
    std::u16string locationInformation;
};

struct StandInManager {
    std::map<std::u16string, DevNode> instances;  // as the system matches them, without case
    std::map<DevNode, Node> nodes;
    DevNode root = 1;
    std::vector<std::u16string> located;  // what it was asked to find
    std::uint32_t failTreeWith = 0;       // nonzero: CM_Get_Child answers this
};
StandInManager* gManager = nullptr;

// The stand-in answers under the world's lock, as a test changes its tree
// from within the world's calls while the station's threads ask it.
auto guard() { return sim::world().lock(); }

std::u16string lowered(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

std::uint32_t locate(void*, DevNode* node, const char16_t* instance) {
    const auto g = guard();
    if (instance == nullptr) {
        *node = gManager->root;
        return win32::kCrSuccess;
    }
    gManager->located.emplace_back(instance);
    const auto it = gManager->instances.find(lowered(instance));
    if (it == gManager->instances.end()) return 0x0D;  // CR_NO_SUCH_DEVNODE
    *node = it->second;
    return win32::kCrSuccess;
}

std::uint32_t parent(void*, DevNode* up, DevNode node) {
    const auto g = guard();
    const auto it = gManager->nodes.find(node);
    if (it == gManager->nodes.end() || it->second.parent == 0) return 0x0D;
    *up = it->second.parent;
    return win32::kCrSuccess;
}

std::uint32_t property(void*, DevNode node, std::uint32_t which, std::uint32_t* type, void* buffer,
                       std::uint32_t* size) {
    const auto g = guard();
    const auto it = gManager->nodes.find(node);
    if (it == gManager->nodes.end()) return 0x0D;
    const std::u16string& text =
        which == win32::kLocationPaths ? it->second.locationPaths : it->second.locationInformation;
    if (text.empty()) return 0x25;  // CR_NO_SUCH_VALUE
    // A multi-string for the paths, as the system gives them.
    const std::uint32_t bytes = static_cast<std::uint32_t>((text.size() + 2) * sizeof(char16_t));
    *type = which == win32::kLocationPaths ? win32::kRegMultiSz : win32::kRegSz;
    if (buffer == nullptr || *size < bytes) {
        *size = bytes;
        return win32::kCrBufferSmall;
    }
    auto* out = static_cast<char16_t*>(buffer);
    text.copy(out, text.size());
    out[text.size()] = u'\0';
    out[text.size() + 1] = u'\0';
    *size = bytes;
    return win32::kCrSuccess;
}

// The first node after `after` whose parent is `of`.
std::uint32_t nextUnder(DevNode* out, DevNode of, DevNode after) {
    const auto g = guard();
    if (gManager->failTreeWith != 0) return gManager->failTreeWith;
    for (auto it = gManager->nodes.upper_bound(after); it != gManager->nodes.end(); ++it)
        if (it->second.parent == of) {
            *out = it->first;
            return win32::kCrSuccess;
        }
    return win32::kCrNoSuchDevNode;
}

std::uint32_t child(void*, DevNode* out, DevNode node) { return nextUnder(out, node, 0); }

std::uint32_t sibling(void*, DevNode* out, DevNode node) {
    const auto g = guard();
    const auto it = gManager->nodes.find(node);
    if (it == gManager->nodes.end() || it->second.parent == 0) return win32::kCrNoSuchDevNode;
    return nextUnder(out, it->second.parent, node);
}

const win32::ConfigManager kStandIn{nullptr, &locate, &parent, &child, &sibling, &property};

// Run at every SetupAPI listing, under the world's lock: a test's plugging.
std::function<void()> gOnListing;

// The simulated SetupAPI, its ports told by the stand-in manager.
const Win32Calls& callsWithManager() {
    static const Win32Calls calls = [] {
        Win32Calls c = simulatedPlatform();
        c.describePort = [](const char16_t* path, char* out, std::uint32_t size) {
            return win32::describePort(kStandIn, path, out, size);
        };
        c.portOccupied = [](const char* port) { return win32::portOccupied(kStandIn, port); };
        c.getClassDevs = [](const Guid* guid, std::uint32_t flags) {
            const auto g = guard();
            if (gOnListing) gOnListing();
            return simulatedPlatform().getClassDevs(guid, flags);
        };
        return c;
    }();
    return calls;
}

constexpr char16_t kPathA[] = u"\\\\?\\hid#vid_04d8&pid_003c#7&1a2b3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr char16_t kPathB[] = u"\\\\?\\hid#vid_04d8&pid_003c#7&99ffee&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
constexpr char kPortA[] = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)";
constexpr char kPortB[] = "Port_#0004.Hub_#0001";

class FlasherPorts : public ::testing::Test {
protected:
    void SetUp() override {
        sim::world().reset();
        gManager = &manager_;
        manager_.nodes[1] = Node{0, u"", u""};  // the root
        // A: the HID node under its USB device, which has a location path.
        manager_.instances[u"hid\\vid_04d8&pid_003c\\7&1a2b3c&0&0000"] = 10;
        manager_.nodes[10] = Node{11, u"", u""};
        manager_.nodes[11] = Node{12, u"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)", u"Port_#0003.Hub_#0001"};
        manager_.nodes[12] = Node{1, u"PCIROOT(0)#PCI(1400)#USBROOT(0)", u""};
        // B: only a location, two levels up.
        manager_.instances[u"hid\\vid_04d8&pid_003c\\7&99ffee&0&0000"] = 20;
        manager_.nodes[20] = Node{21, u"", u"0000.0014.0000.004.000.000.000.000.000"};
        manager_.nodes[21] = Node{1, u"", u"Port_#0004.Hub_#0001"};
    }
    void TearDown() override {
        {
            const auto g = guard();
            gOnListing = nullptr;
        }
        gManager = nullptr;
        sim::world().reset();
    }

    // The flasher's exit code; what it wrote to its standard output and error.
    int run(std::vector<std::string> args, std::string& out) {
        std::vector<const char*> argv{"vellix"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        std::FILE* o = std::tmpfile();
        std::FILE* e = std::tmpfile();
        cli::FlasherHooks hooks;
        hooks.platform = &backend_;
        hooks.out = o;
        hooks.err = e;
        const int code = cli::runFlasher(static_cast<int>(argv.size() - 1), argv.data(), hooks);
        out = contents(o) + contents(e);
        std::fclose(o);
        std::fclose(e);
        return code;
    }

    static std::string contents(std::FILE* f) {
        std::fflush(f);
        std::rewind(f);
        std::string text;
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
        return text;
    }

    StandInManager manager_;
    const Win32Backend backend_{callsWithManager()};
};

TEST_F(FlasherPorts, ListShowsThePortsTheConfigurationManagerTells) {
    sim::world().attachBootloader(std::make_shared<sim::Bootloader>(), kPathA);
    sim::world().attachBootloader(std::make_shared<sim::Bootloader>(), kPathB);
    std::string out;
    EXPECT_EQ(run({"list"}, out), cli::kExitOk) << out;
    EXPECT_NE(out.find(std::string("(port ") + kPortA + ")"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("(port ") + kPortB + ")"), std::string::npos) << out;
    // Each interface's instance, found under the name its path gives.
    ASSERT_GE(manager_.located.size(), 2u);
    EXPECT_EQ(manager_.located[0], u"hid\\vid_04d8&pid_003c\\7&1a2b3c&0&0000");
}

TEST_F(FlasherPorts, ANameOutsideTheSystemsFormsIsNoPort) {
    manager_.nodes[11].locationPaths = u"PCIROOT(0)#PCI(1400)#USB(\u00e9)";
    manager_.nodes[11].locationInformation = u"";
    manager_.nodes[12].locationPaths = u"";
    sim::world().attachBootloader(std::make_shared<sim::Bootloader>(), kPathA);
    std::string out;
    EXPECT_EQ(run({"list"}, out), cli::kExitOk) << out;
    EXPECT_EQ(out.find("(port "), std::string::npos) << out;
}

TEST_F(FlasherPorts, StationTellsItsBoardsByTheirPorts) {
    const std::string hex = VELLIX_SAMPLE_HEX;
    sim::world().attachBootloader(std::make_shared<sim::Bootloader>(), kPathA);
    sim::world().attachBootloader(std::make_shared<sim::Bootloader>(), kPathB);
    std::string out;
    EXPECT_EQ(run({"station", hex, "--count", "2"}, out), cli::kExitOk) << out;
    EXPECT_NE(out.find(kPortA), std::string::npos) << out;
    EXPECT_NE(out.find(kPortB), std::string::npos) << out;
}

TEST_F(FlasherPorts, APortIsOccupiedWhileAnyPresentNodeIsAtIt) {
    manager_.nodes[30] = Node{12, u"", u"Port_#0007.Hub_#0002"};  // deeper in the tree, a later sibling
    struct Case {
        const char* port;
        std::int32_t occupied;
    } const cases[] = {
        {kPortA, 1},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)", 1},  // a hub is at its own place too
        {kPortB, 1},
        {"Port_#0007.Hub_#0002", 1},
        {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(9)", 0},
        {"Port_#0003.Hub_#0001", 1},             // the location A's node has beside its path
        {"Port_#0009.Hub_#0001", 0},
        {"0000.0014.0000.004.000.000.000.000.000", 0},  // a location that is no port: not compared
        {"", -1},
        {"USB(\xc3\xa9)", -1},  // no name portOf gives
    };
    for (const Case& c : cases) EXPECT_EQ(win32::portOccupied(kStandIn, c.port), c.occupied) << c.port;
    EXPECT_EQ(win32::portOccupied(kStandIn, nullptr), -1);
    EXPECT_EQ(win32::portOccupied(kStandIn, std::string(2000, 'P').c_str()), -1);
}

TEST_F(FlasherPorts, ATreeItCannotTrustTellsNothing) {
    // A tree that fails to be walked.
    manager_.failTreeWith = 0x05;  // CR_INVALID_DEVNODE
    EXPECT_EQ(win32::portOccupied(kStandIn, "Port_#0009.Hub_#0001"), -1);
    manager_.failTreeWith = 0;
    // A chain deeper than any USB tree, with nothing at the port.
    for (DevNode n = 100; n < 300; ++n) manager_.nodes[n] = Node{n == 100 ? 1 : n - 1, u"", u""};
    EXPECT_EQ(win32::portOccupied(kStandIn, "Port_#0009.Hub_#0001"), -1);
    // Siblings without end, as a tree that changes under the walk could give.
    win32::ConfigManager endless = kStandIn;
    endless.child = [](void*, DevNode* out, DevNode node) -> std::uint32_t {
        *out = 100;
        return node == 1 ? win32::kCrSuccess : win32::kCrNoSuchDevNode;
    };
    endless.sibling = [](void*, DevNode* out, DevNode node) -> std::uint32_t {
        *out = node + 1;
        return win32::kCrSuccess;
    };
    EXPECT_EQ(win32::portOccupied(endless, "Port_#0009.Hub_#0001"), -1);
}

// After --run a board leaves its bootloader for its application and comes
// back as the bootloader at the same port: `station` tells from the port
// whether it stayed plugged in all along.
class StationReplug : public FlasherPorts {
protected:
    // Board A is flashed and started; once it has gone from the listing,
    // `away` runs, and 3 s later (longer than a started board is given to
    // leave its port) a bootloader is back at A's port. B is plugged in six
    // listings after that, so that the station has looked at A's return
    // first. The PASS lines' ports, in order.
    std::vector<std::string> station(std::function<void()> away, std::function<void()> back) {
        const sim::InterfaceId a = sim::world().attachBootloader(std::make_shared<sim::Bootloader>(), kPathA);
        std::optional<std::chrono::steady_clock::time_point> gone;
        int sinceBack = -1;
        gOnListing = [&] {
            if (!gone) {
                if (sim::world().present(a)) return;
                gone = std::chrono::steady_clock::now();
                away();
            } else if (sinceBack < 0 && std::chrono::steady_clock::now() - *gone >= std::chrono::seconds(3)) {
                back();
                sim::world().attachBootloader(std::make_shared<sim::Bootloader>(), kPathA);
                sinceBack = 0;
            } else if (sinceBack >= 0 && ++sinceBack == 6) {
                sim::world().attachBootloader(std::make_shared<sim::Bootloader>(), kPathB);
            }
        };
        std::string out;
        EXPECT_EQ(run({"station", VELLIX_SAMPLE_HEX, "--run", "--count", "2"}, out), cli::kExitOk) << out;
        std::vector<std::string> passed;
        for (std::size_t at = 0; (at = out.find("PASS ", at)) != std::string::npos; at += 5)
            passed.push_back(out.substr(at + 5, out.find(' ', at + 5) - (at + 5)));
        return passed;
    }
};

TEST_F(StationReplug, ABoardThatStayedInItsPortIsNotFlashedAgain) {
    // Its application's interface takes the HID node's place under the
    // USB device, which stays.
    const auto passed = station([&] { manager_.nodes.erase(10); manager_.nodes[13] = Node{11, u"", u""}; },
                                [&] { manager_.nodes.erase(13); manager_.nodes[10] = Node{11, u"", u""}; });
    EXPECT_EQ(passed, (std::vector<std::string>{kPortA, kPortB}));
}

TEST_F(StationReplug, ABoardPulledOutAndANewOneAtItsPortIsFlashed) {
    const Node usb = manager_.nodes[11];
    const auto passed = station([&] { manager_.nodes.erase(10); manager_.nodes.erase(11); },
                                [&] { manager_.nodes[11] = usb; manager_.nodes[10] = Node{11, u"", u""}; });
    EXPECT_EQ(passed, (std::vector<std::string>{kPortA, kPortA}));
}

}  // namespace
}  // namespace vellix::testing
