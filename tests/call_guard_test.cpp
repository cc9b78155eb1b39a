// The exports' frame at its edges, over the simulated world: the whole call
// log of a search, how the interfaces are opened and what the world does
// with other ways of opening them, the host's record text read once, and a
// system that throws inside any call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "exports/call_guard.h"
#include "exports/exchange.h"
#include "protocol/commands.h"
#include "sim_fixture.h"
#include "vellix/vellix.h"

namespace vellix::testing {
namespace {

using ::vellix::testing::operator<<;  // table cases print as their names

std::vector<std::string> callLog() {
    std::vector<std::string> lines;
    for (const auto& c : sim::world().calls) lines.push_back(c.detail.empty() ? c.op : c.op + " " + c.detail);
    return lines;
}

sim::Packet64 bytes(std::initializer_list<int> list) {
    sim::Packet64 p{};
    std::size_t i = 0;
    for (int b : list) p[i++] = static_cast<std::uint8_t>(b);
    return p;
}

std::shared_ptr<sim::ScriptedDevice> answering(std::initializer_list<sim::Packet64> replies) {
    auto device = std::make_shared<sim::ScriptedDevice>();
    for (const auto& r : replies) device->replies.push_back({r, 0});
    return device;
}

const sim::Packet64 kEraseAck = bytes({0x01, 0x02, 0x42, 0x20, 0x04});
const sim::Packet64 kRecordAck = bytes({0x01, 0x03, 0x63, 0x30, 0x04});
const sim::Packet64 kVersion = bytes({0x01, 0x10, 0x01, 0x02, 0x07, 0x09, 0x6A, 0x10, 0x10, 0x04});

// ---------------------------------------------------------------------------
// The whole call log of one export, argument for argument.

constexpr const char* kOpen = "GENERIC_READ|GENERIC_WRITE, FILE_SHARE_READ|FILE_SHARE_WRITE, OPEN_EXISTING, "
                              "FILE_FLAG_OVERLAPPED";

std::string opened(const char* path, const char* handle) {
    return std::string("CreateFileW ") + path + ", " + kOpen + " -> " + handle;
}

// The WriteFile line of a frame: report ID 0, the frame, zeros.
std::string written(std::initializer_list<int> frame) {
    sim::Report r{};
    std::size_t i = 1;
    for (int b : frame) r[i++] = static_cast<std::uint8_t>(b);
    return "WriteFile " + sim::hex(r.data(), r.size());
}

const std::vector<std::string> kLoad = {
    "LoadLibrary HID.DLL",
    "GetProcAddress HidD_GetHidGuid",
    "GetProcAddress HidD_GetAttributes",
};

struct LogCase {
    const char* name;
    std::function<void(sim::World&)> arrange;
    std::function<void()> call;
    std::vector<std::string> expected;  // after the three calls of kLoad
};

class GoldenCallLog : public SimWorldTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(GoldenCallLog, EveryCallInOrder) {
    GetParam().arrange(w());
    ::testing::internal::CaptureStdout();
    GetParam().call();
    ::testing::internal::GetCapturedStdout();
    std::vector<std::string> expected = kLoad;
    expected.insert(expected.end(), GetParam().expected.begin(), GetParam().expected.end());
    EXPECT_EQ(callLog(), expected);
    EXPECT_EQ(w().openHandleCount(), 0u);
    EXPECT_EQ(w().openSetCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Frame, GoldenCallLog,
    ::testing::Values(
        // The match is second of three: the first one's handles are closed,
        // the third is never enumerated.
        LogCase{"SearchFindsTheSecondOfThree",
                [](sim::World& w) {
                    w.attach(hidInterface(0x046D, 0xC077, "mouse"));
                    w.attach(hidInterface(0x04D8, 0x003C, "boot"));
                    w.attach(hidInterface(0x04D8, 0x003C, "later"));
                },
                [] { DLL_IsDeviceConnected(); },
                {
                    "HidD_GetHidGuid",
                    "SetupDiGetClassDevsW HID, 0x12 -> 0x70000000",
                    "SetupDiEnumDeviceInterfaces 0x70000000, HID, 0",
                    "SetupDiGetDeviceInterfaceDetailW 0x70000000, size query",
                    "SetupDiGetDeviceInterfaceDetailW 0x70000000, fill 16 bytes",
                    opened("mouse", "0x1000"),
                    opened("mouse", "0x1004"),
                    "HidD_GetAttributes 0x1004",
                    "CloseHandle 0x1000",
                    "CloseHandle 0x1004",
                    "SetupDiEnumDeviceInterfaces 0x70000000, HID, 1",
                    "SetupDiGetDeviceInterfaceDetailW 0x70000000, size query",
                    "SetupDiGetDeviceInterfaceDetailW 0x70000000, fill 14 bytes",
                    opened("boot", "0x1008"),
                    opened("boot", "0x100c"),
                    "HidD_GetAttributes 0x100c",
                    "SetupDiDestroyDeviceInfoList 0x70000000",
                    "CloseHandle 0x1008",
                    "CloseHandle 0x100c",
                }},
        // A set that cannot be built enumerates nothing and is destroyed all the same.
        LogCase{"InterfaceSetNotBuilt",
                [](sim::World& w) {
                    w.attach(hidInterface(0x04D8, 0x003C, "boot"));
                    w.system.classDevsFails = true;
                },
                [] { DLL_IsDeviceConnected(); },
                {
                    "HidD_GetHidGuid",
                    "SetupDiGetClassDevsW HID, 0x12 -> INVALID_HANDLE_VALUE",
                    "SetupDiEnumDeviceInterfaces INVALID_HANDLE_VALUE, HID, 0",
                    "SetupDiDestroyDeviceInfoList INVALID_HANDLE_VALUE",
                }},
        LogCase{"NoInterfaceAtAll", [](sim::World&) {}, [] { DLL_EraseFlash(); },
                {
                    "HidD_GetHidGuid",
                    "SetupDiGetClassDevsW HID, 0x12 -> 0x70000000",
                    "SetupDiEnumDeviceInterfaces 0x70000000, HID, 0",
                    "SetupDiDestroyDeviceInfoList 0x70000000",
                }},
        // The exchange follows the search: one write, one read, then the closes.
        LogCase{"VersionExchange",
                [](sim::World& w) { w.attach(hidInterface(0x04D8, 0x003C, "boot")); },  // a silent device
                [] {
                    std::uint8_t v[3];
                    DLL_GetBootloaderVersion(v);
                },
                {
                    "HidD_GetHidGuid",
                    "SetupDiGetClassDevsW HID, 0x12 -> 0x70000000",
                    "SetupDiEnumDeviceInterfaces 0x70000000, HID, 0",
                    "SetupDiGetDeviceInterfaceDetailW 0x70000000, size query",
                    "SetupDiGetDeviceInterfaceDetailW 0x70000000, fill 14 bytes",
                    opened("boot", "0x1000"),
                    opened("boot", "0x1004"),
                    "HidD_GetAttributes 0x1004",
                    "SetupDiDestroyDeviceInfoList 0x70000000",
                    written({0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}),
                    "ReadFile 10000 ms",
                    "CloseHandle 0x1000",
                    "CloseHandle 0x1004",
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimWorldTest, WithoutHidSupportNothingButTheLoadIsCalled) {
    w().system.hidLibraryMissing = true;
    w().attach(hidInterface(0x04D8, 0x003C, "boot"));
    std::uint8_t v[3];
    DLL_IsDeviceConnected();
    DLL_GetBootloaderVersion(v);
    EXPECT_EQ(callLog(), (std::vector<std::string>{"LoadLibrary HID.DLL", "LoadLibrary HID.DLL"}));
}

// ---------------------------------------------------------------------------
// Other ways of opening an interface, as a backend might pass them: the
// world answers as the system would, or calls it a violation.

struct OpenArgs {
    std::uint32_t access, shareMode, disposition, flags;
};

struct OpenCase {
    const char* name;
    void (*change)(OpenArgs&);  // what this backend does otherwise
    int found;
    const char* printed;
    const char* violation;  // the first one the world records; null: none
};

// The backend under test: the simulated one, opening as gChange says.
void (*gChange)(OpenArgs&) = nullptr;
const Backend& otherwiseOpening() {
    static const Win32Calls ops = [] {
        Win32Calls o = simulatedPlatform();
        o.createFile = [](const char16_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                          std::uint32_t flags) {
            OpenArgs a{access, share, disposition, flags | kFileFlagOverlapped};
            gChange(a);
            return sim::world().createFile(path, a.access, a.shareMode, a.disposition, a.flags);
        };
        return o;
    }();
    static const Win32Backend backend{ops};
    return backend;
}

class OpenedOtherwise : public SimWorldTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenedOtherwise, TheWorldAnswersAsTheSystemWould) {
    const OpenCase& c = GetParam();
    gChange = c.change;
    w().attachBootloader(answering({kEraseAck}));
    LinkContext ctx = exportContext();
    ctx.backend = &otherwiseOpening();
    ::testing::internal::CaptureStdout();
    DeviceLink link;
    openLink(link, ctx);
    EXPECT_EQ(findDevice(link, ctx), c.found);
    Packet request;
    Packet reply;
    buildCommandRequest(request, BootCommand::EraseFlash);
    const bool accepted = exchange(link, ctx, BootCommand::EraseFlash, request, reply).accepted;
    closeLink(link, ctx);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(accepted, c.found && *c.printed == '\0') << "only a link opened as it must be gets its reply";
    EXPECT_EQ(w().openHandleCount(), 0u);
    if (c.violation == nullptr) {
        EXPECT_TRUE(w().violations.empty()) << w().violations.front();
    } else {
        ASSERT_FALSE(w().violations.empty());
        EXPECT_EQ(w().violations.front(), c.violation);
        w().violations.clear();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frame, OpenedOtherwise,
    ::testing::Values(
        OpenCase{"AsTheBackendDoes", [](OpenArgs&) {}, 1, "", nullptr},
        // Without sharing, the second open of the interface fails: no read handle, no match.
        OpenCase{"NotShared", [](OpenArgs& a) { a.shareMode = 0; }, 0, "", nullptr},
        OpenCase{"SharedForReadingOnly", [](OpenArgs& a) { a.shareMode = kFileShareRead; }, 0, "", nullptr},
        OpenCase{"ReadAccessOnly", [](OpenArgs& a) { a.access = kGenericRead; }, 1,
                 "WriteFile: failed to write to USB device - error=5\nUSB read failed\n", nullptr},
        OpenCase{"WriteAccessOnly", [](OpenArgs& a) { a.access = kGenericWrite; }, 1, "USB read failed\n", nullptr},
        OpenCase{"CreatesTheDevice", [](OpenArgs& a) { a.disposition = 4; /* OPEN_ALWAYS */ }, 0, "",
                 "CreateFileW on a device with disposition OPEN_ALWAYS"},
        // Synchronous handles cannot bound a transfer.
        OpenCase{"NotOverlapped", [](OpenArgs& a) { a.flags = 0; }, 1,
                 "WriteFile: failed to write to USB device - error=87\nUSB read failed\n",
                 "WriteFile with a time limit on a handle opened without FILE_FLAG_OVERLAPPED"},
        OpenCase{"AnotherFlag", [](OpenArgs& a) { a.flags |= 0x80; /* FILE_ATTRIBUTE_NORMAL */ }, 1, "",
                 "CreateFileW on a device with flags FILE_FLAG_OVERLAPPED|0x80"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The host's record text is read once, before the device is touched: what
// the host does to its buffer during the call changes nothing that is sent.

struct TextCase {
    const char* name;
    const char* when;  // the system call during which the host rewrites its text
    const char* rewrite;
};

class HostTextRewritten : public SimWorldTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(HostTextRewritten, TheTextAsItWasWhenTheCallBeganIsSent) {
    const TextCase& c = GetParam();
    const auto id = w().attachBootloader(answering({kRecordAck}));
    char text[64] = ":020000040000FA";
    int rewrites = 0;
    w().onCall = [&](const sim::CallRecord& call) {
        if (call.op == c.when && rewrites++ == 0) std::strcpy(text, c.rewrite);
    };
    EXPECT_EQ(DLL_FlashHexRecord(text), 1);
    EXPECT_GT(rewrites, 0) << "the host never got to rewrite its text";
    EXPECT_STREQ(text, c.rewrite);
    const auto sent = w().writtenTo(id);
    ASSERT_EQ(sent.size(), 1u);
    const std::uint8_t golden[] = {0x00, 0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFA, 0x32, 0x2C, 0x04};
    sim::Report expected{};
    std::memcpy(expected.data(), golden, sizeof golden);
    EXPECT_EQ(sim::hex(sent[0].data(), sent[0].size()), sim::hex(expected.data(), expected.size()));
}

INSTANTIATE_TEST_SUITE_P(Frame, HostTextRewritten,
                         ::testing::Values(TextCase{"AtTheLoad", "LoadLibrary", ":00000001FF"},
                                           TextCase{"DuringTheSearch", "SetupDiGetClassDevsW", ":0400000001020304F2"},
                                           TextCase{"AtTheOpen", "CreateFileW", ":0"},
                                           TextCase{"AtTheAttributes", "HidD_GetAttributes", "garbage"},
                                           TextCase{"AtTheWrite", "WriteFile", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A system that throws inside any one call of an export: the export gives
// its failure value, nothing escapes into the host, and nothing stays open
// but what a throwing release was asked to release (a close is never tried
// twice: the second could close another handle).

enum class Export { Connected, Erase, Flash, Version, Jump };

struct ThrowCase {
    const char* name;
    Export call;
};

class SystemThrows : public SimWorldTest, public ::testing::WithParamInterface<ThrowCase> {
protected:
    void arrange() {
        w().attach(hidInterface(0x046D, 0xC077, "mouse"));  // the search closes one pair before the match
        const Export e = GetParam().call;
        w().attachBootloader(answering({e == Export::Erase ? kEraseAck : e == Export::Flash ? kRecordAck : kVersion}));
    }
    // Runs the export; true when it gave its failure value.
    bool runFails() {
        std::uint8_t v[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        switch (GetParam().call) {
            case Export::Connected: return DLL_IsDeviceConnected() == 0;
            case Export::Erase: return DLL_EraseFlash() == 0;
            case Export::Flash: return DLL_FlashHexRecord(":020000040000FA") == 0;
            case Export::Version:
                DLL_GetBootloaderVersion(v + 1);
                return v[0] == 0xAA && v[1] == 0 && v[2] == 0 && v[3] == 0 && v[4] == 0xAA;
            case Export::Jump: DLL_JumpToApplication(); return true;
        }
        return false;
    }
};

TEST_P(SystemThrows, AtEveryCallTheFailureValueAndNothingOpen) {
    throwAtEveryCall([this] { arrange(); },
                     [this](bool throwing) {
                         const bool fails = runFails();
                         if (throwing) {
                             EXPECT_TRUE(fails);
                         } else if (GetParam().call != Export::Jump) {
                             EXPECT_FALSE(fails) << "without a fault the call succeeds";
                         }
                     });
}

TEST_P(SystemThrows, ADeviceThatThrowsOnTheRequest) {
    struct Throwing : sim::Device {
        void onOutputReport(sim::World&, sim::InterfaceId, const sim::Report&) override {
            throw std::logic_error("the device failed");
        }
    };
    w().attachBootloader(std::make_shared<Throwing>());
    // The presence check sends nothing: its device never gets to throw.
    EXPECT_EQ(runFails(), GetParam().call != Export::Connected);
    EXPECT_EQ(w().openHandleCount(), 0u);
    EXPECT_EQ(w().openSetCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Frame, SystemThrows,
                         ::testing::Values(ThrowCase{"IsDeviceConnected", Export::Connected},
                                           ThrowCase{"EraseFlash", Export::Erase},
                                           ThrowCase{"FlashHexRecord", Export::Flash},
                                           ThrowCase{"GetBootloaderVersion", Export::Version},
                                           ThrowCase{"JumpToApplication", Export::Jump}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellix::testing
