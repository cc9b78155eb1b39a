"""Steering the simulated device inside libvellix-sim (vellix_sim.h)."""

import ctypes
import operator

from .bundled import bundled_library
from .library import Library, LibraryLoadError

NO_HID = 1
SILENT = 2
DROP_REPLIES = 3
WRITE_FAILURES = 4
READ_FAILURES = 5
OPEN_FAILURES = 6

_UINT32 = (0, 2**32 - 1)
_INT32 = (-2**31, 2**31 - 1)
_BYTE = (0, 255)


def _integer(name, value, bounds):
    """value as an int within bounds: ctypes would wrap it silently."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    low, high = bounds
    if not low <= number <= high:
        raise ValueError(f"{name} {number} is out of range ({low} to {high})")
    return number


class Simulation:
    """The simulated device inside libvellix-sim (the five-call library's
    twin), steered for tests: faults, memory map, version, what it saw."""

    def __repr__(self) -> str:
        return f"<vellix.Simulation {self.library.path!r}>"

    def __init__(self, library=None):
        if library is None:
            library = bundled_library("vellix-sim")
        self.library = library if isinstance(library, Library) else Library(library)
        lib = self._lib = self.library.handle
        if not hasattr(lib, "vellix_sim_reset"):
            raise LibraryLoadError(f"{self.library.path} is not the simulated library")
        c_uint, c_int = ctypes.c_uint, ctypes.c_int
        for name, args, res in [
            ("vellix_sim_reset", [], None),
            ("vellix_sim_attach", [], c_int),
            ("vellix_sim_detach", [], None),
            ("vellix_sim_present", [], c_int),
            ("vellix_sim_set_memory_map", [c_uint, c_uint], c_int),
            ("vellix_sim_set_version", [ctypes.POINTER(ctypes.c_ubyte), c_int], c_int),
            ("vellix_sim_inject_fault", [c_int, c_uint], c_int),
            ("vellix_sim_read_flash", [c_uint, ctypes.POINTER(ctypes.c_ubyte), c_uint], c_uint),
            ("vellix_sim_violation_count", [], c_int),
            ("vellix_sim_violation_text", [c_int, ctypes.c_char_p, c_int], c_int),
            ("vellix_sim_command_count", [], c_int),
            ("vellix_sim_accepted_count", [], c_int),
            ("vellix_sim_jumped", [], c_int),
            ("vellix_sim_open_handles", [], c_uint),
        ]:
            fn = getattr(lib, name)
            fn.argtypes = args
            fn.restype = res

    def reset(self):
        """Back to the state at load: one device, the default map and version, no faults."""
        self._lib.vellix_sim_reset()

    def attach(self):
        """Plugs the simulated device in; True when it was not present."""
        return bool(self._lib.vellix_sim_attach())

    def detach(self):
        """Unplugs the simulated device."""
        self._lib.vellix_sim_detach()

    def present(self):
        """True while the simulated device is plugged in."""
        return bool(self._lib.vellix_sim_present())

    def set_memory_map(self, base, size):
        """The device's flash, [base, base + size)."""
        base, size = _integer("base", base, _UINT32), _integer("size", size, _UINT32)
        if not self._lib.vellix_sim_set_memory_map(base, size):
            raise ValueError(f"invalid memory map {base:#x}+{size:#x}")

    def set_version(self, *version):
        """The device's version bytes (2 or 3)."""
        if len(version) not in (2, 3):
            raise ValueError("a version is 2 or 3 bytes")
        version = [_integer("version byte", b, _BYTE) for b in version]
        buf = (ctypes.c_ubyte * len(version))(*version)
        if not self._lib.vellix_sim_set_version(buf, len(version)):
            raise ValueError("a version is 2 or 3 bytes")

    def inject(self, fault, value=1):
        """Gives the device a fault (NO_HID, SILENT, ... of this module) with its value."""
        fault, value = _integer("fault", fault, _INT32), _integer("value", value, _UINT32)
        if not self._lib.vellix_sim_inject_fault(fault, value):
            raise ValueError(f"unknown fault {fault}")

    def read_flash(self, address, count):
        """count bytes of the simulated flash from address."""
        address, count = _integer("address", address, _UINT32), _integer("count", count, _UINT32)
        buf = (ctypes.c_ubyte * count)()
        n = self._lib.vellix_sim_read_flash(address, buf, count)
        if n != count:
            raise ValueError(f"{address:#x}+{count:#x} is not inside the simulated flash")
        return bytes(buf)

    def violations(self):
        """The protocol violations the device found, in words."""
        out = []
        for i in range(self._lib.vellix_sim_violation_count()):
            n = self._lib.vellix_sim_violation_text(i, None, 0)
            buf = ctypes.create_string_buffer(n + 1)
            self._lib.vellix_sim_violation_text(i, buf, n + 1)
            out.append(buf.value.decode())
        return out

    def command_count(self):
        """The commands the device received."""
        return self._lib.vellix_sim_command_count()

    def accepted_count(self):
        """The commands the device carried out."""
        return self._lib.vellix_sim_accepted_count()

    def jumped(self):
        """True once the device was told to start its application."""
        return bool(self._lib.vellix_sim_jumped())

    def open_handles(self):
        """Handles the library holds open: 0 after every call."""
        return self._lib.vellix_sim_open_handles()
