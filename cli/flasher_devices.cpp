// The commands on devices found one by one: list, status, and version,
// erase, run and flash on the one device opened (the first, or the one
// --device names), and what is told when none could be.
#include <fmt/format.h>

#include "cli/flasher_run.h"
#include "cli/numbers.h"
#include "cli/text.h"

namespace vellix::cli {

using flash::FlashOptions;
using flash::FlashReport;
using flash::OpenResult;
using flash::OpenStatus;
using flash::Session;
using flash::toUtf8;

std::string deviceLine(const DeviceEntry& d) { return d.port.empty() ? d.path : d.path + "  (port " + d.port + ")"; }

void Flasher::noteDevices(const OpenResult& o) {
    report_.reached.searched = true;
    report_.devices.clear();
    for (const ListedDevice& d : o.devices) report_.devices.push_back(DeviceEntry{toUtf8(d.path), d.port, d.versionNumber, std::nullopt, {}});
    report_.inaccessible = std::max(o.search.unopenable, o.search.presenceKnown ? o.search.presence.inaccessible : 0u);
}

// The verdict when no device could be opened.
int Flasher::notOpened(const OpenResult& o) {
    switch (o.status) {
        case OpenStatus::Opened: return kExitOk;
        case OpenStatus::NoDevice:
            if (!a_.device.empty()) {
                report_.error = fmt::format("no device {} at {}{}", idText(), a_.device,
                                            a_.waitSeconds > 0 ? fmt::format(" within {:g} s", a_.waitSeconds) : "");
                report_.hints.push_back(report_.devices.empty()
                                            ? std::string("no device " + idText() + " is present at all")
                                            : "`vellix list` shows the paths of the devices present");
            } else if (a_.waitSeconds > 0) {
                report_.error = fmt::format("no device {} appeared within {:g} s", idText(), a_.waitSeconds);
                report_.hints.push_back("is the device in its bootloader, and plugged in with a cable that carries data?");
            } else {
                report_.error = "no device " + idText() + " present";
                report_.hints.push_back("is the device in its bootloader? --wait SECONDS waits for it to appear");
            }
            if (a_.id == DeviceId{} && a_.device.empty())
                report_.hints.push_back("a bootloader built with other IDs is found with --id VID:PID");
            report_.cause = "no_device";
            return kExitNoDevice;
        case OpenStatus::NotAccessible: {
            report_.cause = "not_accessible";
            std::string which;
            if (o.search.presenceKnown && o.search.presence.firstPath[0] != 0)
                which = fmt::format(" ({}: {})", o.search.presence.firstPath, errorWords(wording(), o.search.presence.firstError));
            report_.error = "a device " + idText() + " is present but this user may not open it" + which;
            for (std::string& hint : accessFix(a_.id)) report_.hints.push_back(std::move(hint));
            return kExitNoDevice;
        }
        case OpenStatus::Several:
            report_.error = fmt::format("{} devices {} are present; refusing to pick one", o.search.matching, idText());
            report_.cause = "several_devices";
            report_.hints.push_back("connect only the device to program, pick one with --device PATH, or pass "
                                    "--first to take the first listed");
            for (const DeviceEntry& d : report_.devices) report_.hints.push_back("present: " + deviceLine(d));
            return kExitUsage;
        case OpenStatus::Lost:
            report_.error = "the device was listed but could not be opened: it may have just left";
            report_.cause = "unplugged";
            return kExitTransfer;
        case OpenStatus::Interrupted:
            report_.error = stoppedBy() + " while waiting for a device";
            report_.cause = "stopped";
            return stoppedExit();
        case OpenStatus::Failed:
            report_.error = "the system failed while the devices were searched";
            report_.cause = "system";
            return kExitTransfer;
    }
    return kExitTransfer;
}

void Flasher::showDevices() {
    showDevicesHeading();
    for (std::size_t i = 0; i < report_.devices.size(); ++i)
        console_.info(fmt::format("  {}. {}", i + 1, deviceLine(report_.devices[i])));
    showInaccessible();
}

void Flasher::showDevicesHeading() {
    console_.info(fmt::format("{} device{} {} present{}", report_.devices.size(),
                              report_.devices.size() == 1 ? "" : "s", idText(), a_.simulate ? " (simulated)" : ""));
}

void Flasher::showInaccessible() {
    if (report_.inaccessible > 0)
        console_.info(fmt::format("  and {} that this user may not open", report_.inaccessible));
}

// `status` with several devices and none chosen: each opened by its path
// and asked for its version in turn, a line each. The run fails as the
// worst of them would alone.
int Flasher::statusOfEach(Session& session) {
    session.close();
    showDevicesHeading();
    int code = kExitOk;
    for (std::size_t i = 0; i < report_.devices.size(); ++i) {
        if (stopRequested().load()) {
            report_.error = stoppedBy() + " while the devices were asked";
            code = mostSerious(code, stoppedExit());
            break;
        }
        DeviceEntry& d = report_.devices[i];
        Report one;
        const OpenResult o = session.openPath(toUtf16(d.path), 0);
        if (o.status != OpenStatus::Opened) {
            one.error = o.status == OpenStatus::NotAccessible ? "this user may not open it"
                                                               : "it could not be opened: it may have just left";
            one.exitCode = o.status == OpenStatus::NotAccessible ? kExitNoDevice : kExitTransfer;
        } else {
            if (sim_) sim_->select(toUtf16(d.path));
            const FlashReport r = session.version();
            const Ending e = versionEnding(r);
            if (e == Ending::Done) {
                d.version = r.version;
            } else {
                judge(one, r, e, wording(), "the version request");
            }
        }
        session.close();
        if (!d.version) {
            d.problem = one.error;
            code = mostSerious(code, one.exitCode);
        }
        console_.info(fmt::format("  {}. {}  {}", i + 1, deviceLine(d),
                                  d.version ? "bootloader version " + versionText(*d.version) : "no version: " + d.problem));
    }
    showInaccessible();
    report_.roundTrips = session.roundTrips();
    if (code != kExitOk && report_.error.empty()) {
        std::size_t failed = 0;
        for (const DeviceEntry& d : report_.devices) failed += d.version ? 0 : 1;
        report_.error = fmt::format("{} of the {} devices did not give their version", failed, report_.devices.size());
        report_.hints.push_back("`vellix status --device PATH` asks one of them and says more");
    }
    return code;
}

// Every device present, opening none for use.
int Flasher::list() {
    Session& session = this->session();
    OpenResult o = session.list();
    if (o.status != OpenStatus::Failed && o.search.matching == 0 && waitMs() > 0) {
        console_.notice(fmt::format("waiting for a device (up to {:g} s)...", a_.waitSeconds));
        o = listUntil(session, o, [](const OpenResult& r) { return r.search.matching > 0; });
    }
    noteDevices(o);
    if (o.status == OpenStatus::Failed) return notOpened(o);
    if (report_.devices.empty()) {
        if (stopRequested().load()) o.status = OpenStatus::Interrupted;
        else if (report_.inaccessible > 0) o.status = OpenStatus::NotAccessible;
        else o.status = OpenStatus::NoDevice;
        return notOpened(o);
    }
    showDevices();
    return kExitOk;
}

int Flasher::status() {
    Session& session = this->session();
    // Opens the device (sending nothing) so that it can be asked: the
    // first found, or the one --device names.
    const OpenResult o = openDevice(session, true);
    noteDevices(o);
    opened_ = report_.reached.opened = o.status == OpenStatus::Opened;
    if (o.status != OpenStatus::Opened) {
        console_.info("no usable device " + idText());
        return notOpened(o);
    }
    noteOpened(o);
    showDevices();
    // With several and none chosen, each is asked in turn.
    if (report_.devices.size() > 1 && !a_.first && a_.device.empty()) return statusOfEach(session);
    if (report_.devices.size() > 1) console_.info("asking " + openedPath_);
    const int code = version();
    report_.roundTrips = session.roundTrips();
    return code;
}

std::string Flasher::idText() const {
    return fmt::format("{:04X}:{:04X}", a_.id.vendorId, a_.id.productId);
}

// --device names a path, a USB port as `list` shows it, or the number
// `list` gives it: the path of the device it names among those listed,
// or nothing when none is.
std::optional<std::u16string> Flasher::named(const std::string& device, const OpenResult& listed) {
    const std::u16string path = toUtf16(device);
    for (const ListedDevice& d : listed.devices)
        if (d.path == path) return path;
    for (const ListedDevice& d : listed.devices)
        if (!d.port.empty() && d.port == device) return d.path;
    if (const auto n = parseWhole(device, 1, listed.devices.size())) return listed.devices[*n - 1].path;
    return std::nullopt;
}

// The path --device names, from a listing: a port or a number names a
// device only once it is there, so it is waited for; a path is waited
// for by the open itself.
std::u16string Flasher::devicePath(Session& session, const OpenResult& listed) {
    const std::uint64_t start = clock_.now();
    OpenResult now = listed;
    if (a_.device.find_first_of("/\\") == std::string::npos)
        now = listUntil(session, listed, [&](const OpenResult& r) { return named(a_.device, r).has_value(); });
    deviceWaitedMs_ = clock_.now() - start;
    return named(a_.device, now).value_or(toUtf16(a_.device));
}

OpenResult Flasher::openDevice(Session& session, bool takeFirst) {
    if (!a_.device.empty()) {
        const OpenResult listed = session.list();
        if (waitMs() > 0 && !named(a_.device, listed))
            console_.notice(fmt::format("waiting for the device at {} (up to {:g} s)...", a_.device, a_.waitSeconds));
        const std::u16string path = devicePath(session, listed);
        resolvedDevice_ = toUtf8(path);
        return session.openPath(path, static_cast<std::uint32_t>(waitMs() - std::min<std::uint64_t>(waitMs(), deviceWaitedMs_)));
    }
    if (waitMs() > 0 && session.list().search.matching == 0)
        console_.notice(fmt::format("waiting for a device (up to {:g} s)...", a_.waitSeconds));
    return session.open(waitMs(), takeFirst);
}

// The device the command goes to: the one --device named, or the first listed.
void Flasher::noteOpened(const OpenResult& o) {
    openedPath_ = !a_.device.empty() ? resolvedDevice_
                  : o.devices.empty() ? std::string()
                                      : toUtf8(o.devices.front().path);
    for (const DeviceEntry& d : report_.devices)
        if (d.path == openedPath_) report_.opened = d;
    if (sim_) sim_->select(toUtf16(openedPath_));
}

int Flasher::withDevice(int (Flasher::*command)()) {
    Session& session = this->session();
    const OpenResult o = openDevice(session, a_.first);
    noteDevices(o);
    opened_ = report_.reached.opened = o.status == OpenStatus::Opened;
    if (o.status != OpenStatus::Opened) return notOpened(o);
    noteOpened(o);
    console_.info(fmt::format("device {}{}", report_.opened ? deviceLine(*report_.opened) : openedPath_,
                              a_.simulate ? " (simulated)" : ""));
    const int code = (this->*command)();
    report_.roundTrips = session.roundTrips();
    report_.requests = session.requestsSent();
    // A transfer that failed because the device was pulled out says so.
    if (code == kExitTransfer && report_.cause != "no_memory" && deviceLeft(session, toUtf16(openedPath_)))
        noteLeft(report_);
    return code;
}

int Flasher::version() {
    const FlashReport r = session().version();
    const Ending e = versionEnding(r);
    if (e != Ending::Done) {
        judge(report_, r, e, wording(), "the version request");
        return report_.exitCode;
    }
    report_.version = r.version;
    console_.info("bootloader version " + versionText(*r.version));
    return kExitOk;
}

int Flasher::erase() {
    const FlashReport r = session().erase();
    report_.erased = r.ok();
    return oneStep(r, "the erase", "erased");
}

int Flasher::jump() {
    const FlashReport r = session().jump();
    report_.ran = r.ok();
    return oneStep(r, "the jump to the application", "started the application");
}

int Flasher::oneStep(const FlashReport& r, const char* what, const char* done) {
    judge(report_, r, endingOf(r), wording(), what);
    if (report_.exitCode == kExitOk) console_.info(done);
    return report_.exitCode;
}

int Flasher::flash() {
    Session& session = this->session();
    const std::uint64_t start = clock_.now();
    if (!a_.noErase) console_.info("erasing and programming ...");
    observer_->startProgress(&records_, plannedBytes_);
    const FlashReport f = session.flash(records_, FlashOptions{!a_.noErase, a_.run, a_.window});
    observer_->endProgress();
    report_.seconds = static_cast<double>(clock_.now() - start) / 1000.0;
    const int code = judgeFlash(report_, f, records_, fileName_, a_.window, wording(), raw());
    if (f.ok() && !f.version && f.versionRead) console_.warning("the version reply did not decode");
    return code;
}

}  // namespace vellix::cli
