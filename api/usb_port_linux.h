// Where a hidraw node's device sits on USB, as the kernel names the port:
// "1-2.3" is bus 1, port 2 of the root hub, port 3 of the hub there.
#pragma once

#include <string>

#include "device/platform_linux.h"

namespace vellix::api {

// The port of the USB device above <dev>/hidrawN in sysfs (the hidraw
// node's device link, resolved, then the nearest directory named as a USB
// device is): "" for a path that is no hidraw node under roots.dev, and
// for a device that is not on USB (uhid, Bluetooth, I2C).
std::string usbPortOf(const hidraw::Roots& roots, const std::string& devicePath);

// Whether a sysfs directory's name is a USB device's: BUS-PORT[.PORT]...,
// each a decimal number (root hubs are "usbN", interfaces carry ":C.I").
bool isUsbDeviceName(const std::string& name);

}  // namespace vellix::api
