// The simulated world as a system of its own: the device interface in its
// terms, every call under the world's lock, as several host threads may use
// it at once. A handle is opened as the Win32 backend opens one, bounded
// transfers and all, so that the world's own checks hold for both.
#include <optional>
#include <vector>

#include "sim/backend.h"
#include "sim/world.h"

namespace vellix {
namespace {

using sim::world;

bool isOpen(OsHandle h) { return h != nullptr && h != invalidHandle(); }

// An open handle closed on every way out; cleared before the close, so that
// one that throws is never tried again.
struct Held {
    OsHandle handle = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        try {
            close();
        } catch (...) {
        }
    }
    void close() {
        const OsHandle h = handle;
        handle = nullptr;
        if (isOpen(h)) world().closeHandle(h);
    }
    OsHandle release() {
        const OsHandle h = handle;
        handle = nullptr;
        return h;
    }
};

bool reads(const std::optional<sim::World::Identity>& identity, DeviceId id) {
    return identity && identity->vendorId == id.vendorId && identity->productId == id.productId;
}

std::string portOf(const std::u16string& path) {
    char port[kMaxPathBytes];
    const std::uint32_t n = world().describePort(path.c_str(), port, sizeof port);
    return n > 0 && n < sizeof port ? std::string(port, n) : std::string();
}

class SimulatedBackend final : public Backend {
public:
    const char* name() const noexcept override { return "simulated"; }

    DeviceSearch list(DeviceId id, ListedDevice* out, std::uint32_t capacity) const override {
        const auto guard = world().lock();
        DeviceSearch result{};
        const std::vector<sim::InterfaceId> present = world().listInterfaces();
        result.interfaces = static_cast<std::uint32_t>(present.size());
        for (const sim::InterfaceId i : present) {
            const sim::InterfaceSpec& s = world().settings(i);
            const std::u16string path = s.path;  // a call may change the world
            const bool named = s.vendorId == id.vendorId && s.productId == id.productId;
            Held h;
            h.handle = world().createFile(path.c_str());
            if (!isOpen(h.handle)) {
                if (named) ++result.unopenable;
                h.release();
                continue;
            }
            const auto identity = world().identityOf(h.handle);
            if (reads(identity, id)) {
                if (result.listed < capacity && out != nullptr) {
                    ListedDevice& d = out[result.listed];
                    d.path = path;
                    d.port = portOf(path);
                    d.versionNumber = identity->versionNumber;
                    ++result.listed;
                }
                ++result.matching;
            }
            h.close();
        }
        return result;
    }

    bool open(DeviceId id, const char16_t* wanted, OpenDevice& out) const override {
        const auto guard = world().lock();
        for (const sim::InterfaceId i : world().listInterfaces()) {
            const std::u16string path = world().settings(i).path;
            if (wanted != nullptr && path != wanted) continue;
            Held write;
            Held read;
            write.handle = world().createFile(path.c_str());
            read.handle = world().createFile(path.c_str());
            if (!isOpen(write.handle)) write.release();
            if (!isOpen(read.handle)) read.release();
            if (isOpen(write.handle) && isOpen(read.handle) && reads(world().identityOf(read.handle), id)) {
                out.write = write.release();
                out.read = read.release();
                return true;
            }
            write.close();
            read.close();
        }
        return false;
    }

    TransferResult write(OsHandle handle, const std::uint8_t (&report)[kReportSize],
                         std::uint32_t limitMs) const override {
        const auto guard = world().lock();
        return world().writeFile(handle, report, kReportSize, limitMs);
    }

    TransferResult read(OsHandle handle, std::uint8_t (&report)[kReportSize], std::uint32_t limitMs) const override {
        const auto guard = world().lock();
        return world().readFile(handle, report, kReportSize, limitMs);
    }

    void close(OsHandle handle) const override {
        const auto guard = world().lock();
        world().closeHandle(handle);
    }

    std::int32_t portOccupied(const char* port) const override {
        const auto guard = world().lock();
        return world().portOccupied(port);
    }
};

constinit const SimulatedBackend kBackend;

}  // namespace

const Backend& simulatedBackend() { return kBackend; }

DeviceSearch PresentedSimulation::list(DeviceId id, ListedDevice* out, std::uint32_t capacity) const {
    PresenceReport presence{};
    const std::int32_t known = diagnose_(id.vendorId, id.productId, &presence);
    DeviceSearch result = inner().list(id, out, capacity);
    result.presenceKnown = known;
    result.presence = presence;
    return result;
}

}  // namespace vellix
