r"""Whole-file flashing over the flash library (vellix_flash.h):
libvellix-flash.so, VellixFlash.dll, or the simulated twin
libvellix-flash-sim.so / VellixFlashSim.dll.

The flash library keeps one link to the device for a whole flash, where
the five exports find and open the device again for every record::

    from vellix import flash_file
    flash_file("firmware.hex", library="/usr/lib/x86_64-linux-gnu/libvellix-flash.so.1",
               progress=lambda done, total: print(f"{done}/{total}"))

or, for more than one command on one device::

    from vellix import FlashLibrary, Session
    lib = FlashLibrary("/usr/lib/x86_64-linux-gnu/libvellix-flash.so.1")
    with Session(lib) as s:
        s.open(wait=5.0)
        s.flash("firmware.hex", progress=...)
        print(s.version())

On Windows, the release folder stands for its build of this Python's
bitness (``x64\VellixFlash.dll`` or ``x86\VellixFlash.dll``), as for
``Library``.
"""

import ctypes
import os
import threading

from . import library as _library
from .bundled import bundled_library
from .errors import VellixError, HexFileError

OK = 0
REFUSED = 1
NO_DEVICE = 2
NOT_ACCESSIBLE = 3
TRANSFER_FAILED = 4
TIMED_OUT = 5
CANCELLED = 6
INVALID_FILE = 7
INVALID_ARGUMENT = 8
SEVERAL_DEVICES = 9
NO_MEMORY = 10

_LOAD_PACK = 0x1
_OPEN_FIRST = 0x1
_FLASH_NO_ERASE = 0x1
_FLASH_RUN = 0x2

LIBRARY_NAME = "VellixFlash.dll"
SIM_LIBRARY_NAME = "VellixFlashSim.dll"
API_MAJOR = 1


class FlashError(VellixError):
    """A call of the flash library did not succeed.

    ``result`` is its result code (one of this module's constants),
    ``message`` the library's own words for it.
    """

    def __init__(self, result, message):
        self.result, self.message = result, message
        super().__init__(message)


class Cancelled(FlashError):
    """Session.cancel was called, or the progress callback raised (then
    its exception is the ``__cause__``)."""


_PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulonglong,
                             ctypes.c_ulonglong)

_FUNCTIONS = {
    "vellix_api_version": ([], ctypes.c_uint),
    "vellix_library_version": ([], ctypes.c_char_p),
    "vellix_file_new": ([ctypes.POINTER(ctypes.c_void_p)], ctypes.c_int),
    "vellix_file_free": ([ctypes.c_void_p], None),
    "vellix_file_load": ([ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint], ctypes.c_int),
    "vellix_file_message": ([ctypes.c_void_p], ctypes.c_char_p),
    "vellix_file_error_count": ([ctypes.c_void_p], ctypes.c_uint),
    "vellix_file_error": ([ctypes.c_void_p, ctypes.c_uint, ctypes.POINTER(ctypes.c_uint),
                           ctypes.POINTER(ctypes.c_char_p)], ctypes.c_int),
    "vellix_file_record_count": ([ctypes.c_void_p], ctypes.c_uint),
    "vellix_file_data_bytes": ([ctypes.c_void_p], ctypes.c_ulonglong),
    "vellix_file_crc32": ([ctypes.c_void_p], ctypes.c_uint),
    "vellix_session_new": ([ctypes.POINTER(ctypes.c_void_p)], ctypes.c_int),
    "vellix_session_free": ([ctypes.c_void_p], None),
    "vellix_session_message": ([ctypes.c_void_p], ctypes.c_char_p),
    "vellix_set_timeouts": ([ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint], ctypes.c_int),
    "vellix_set_window": ([ctypes.c_void_p, ctypes.c_uint], ctypes.c_int),
    "vellix_list": ([ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint)], ctypes.c_int),
    "vellix_device_path": ([ctypes.c_void_p, ctypes.c_uint], ctypes.c_char_p),
    "vellix_device_port": ([ctypes.c_void_p, ctypes.c_uint], ctypes.c_char_p),
    "vellix_open": ([ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint], ctypes.c_int),
    "vellix_close": ([ctypes.c_void_p], ctypes.c_int),
    "vellix_erase": ([ctypes.c_void_p], ctypes.c_int),
    "vellix_version": ([ctypes.c_void_p, ctypes.POINTER(ctypes.c_ubyte * 3)], ctypes.c_int),
    "vellix_run": ([ctypes.c_void_p], ctypes.c_int),
    "vellix_flash": ([ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, _PROGRESS, ctypes.c_void_p], ctypes.c_int),
    "vellix_records_acknowledged": ([ctypes.c_void_p], ctypes.c_uint),
    "vellix_failed_line": ([ctypes.c_void_p], ctypes.c_uint),
    "vellix_cancel": ([ctypes.c_void_p, ctypes.c_int], ctypes.c_int),
}


def _text(raw):
    return raw.decode("utf-8", "replace") if raw else ""


def _ms(name, seconds):
    """seconds as whole milliseconds the library takes (up to a day)."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{name} is a number of seconds, not {type(seconds).__name__}")
    if not 0 <= seconds <= 86_400:
        raise ValueError(f"{name} {seconds} is out of range (0 to 86400 seconds)")
    return int(round(seconds * 1000))


class FlashLibrary:
    """The flash library, loaded by absolute path (or the Windows release
    folder). ``version`` is the library's release, ``api_version`` its
    interface's (major, minor)."""

    def __init__(self, path, _name=LIBRARY_NAME):
        lib, self.path = _library._load(path, tuple(_FUNCTIONS), _name, "the Vellix flash library")
        for name, (args, res) in _FUNCTIONS.items():
            fn = getattr(lib, name)
            fn.argtypes, fn.restype = args, res
        self._lib = lib
        api = lib.vellix_api_version()
        self.api_version = (api >> 16, api & 0xFFFF)
        if self.api_version[0] != API_MAJOR:
            raise _library.LibraryLoadError(
                f"{self.path} implements the flash interface {self.api_version[0]}.{self.api_version[1]}, "
                f"not {API_MAJOR}.x")
        self.version = _text(lib.vellix_library_version())

    @property
    def handle(self):
        """The ctypes library object."""
        return self._lib


class HexImage:
    """A checked Intel HEX file, ready to flash (vellix_file)."""

    def __init__(self, library, path, pack=False):
        self._library = library
        lib = library.handle
        handle = ctypes.c_void_p()
        if lib.vellix_file_new(ctypes.byref(handle)) != OK:
            raise MemoryError("the flash library ran out of memory")
        self._handle = handle
        self.path = os.fspath(path)
        result = lib.vellix_file_load(handle, os.fsencode(self.path), _LOAD_PACK if pack else 0)
        if result != OK:
            errors = []
            for i in range(lib.vellix_file_error_count(handle)):
                line, reason = ctypes.c_uint(), ctypes.c_char_p()
                lib.vellix_file_error(handle, i, ctypes.byref(line), ctypes.byref(reason))
                errors.append((line.value, _text(reason.value)))
            message = _text(lib.vellix_file_message(handle))
            self.close()
            if result == INVALID_FILE:
                line, reason = errors[0] if errors else (None, message)
                error = HexFileError(self.path, line, reason)
                error.errors = errors
                raise error
            raise FlashError(result, message)
        self.records = lib.vellix_file_record_count(handle)
        self.data_bytes = lib.vellix_file_data_bytes(handle)
        self.crc32 = lib.vellix_file_crc32(handle)

    def close(self):
        if self._handle:
            self._library.handle.vellix_file_free(self._handle)
            self._handle = None

    def __del__(self):
        self.close()


class Session:
    """One link to one device (vellix_session): open it, then erase, flash,
    read the version, run. Every failure raises FlashError (Cancelled for a
    cancel) with the library's message. Use it from one thread at a time;
    ``cancel`` may be called from any."""

    def __init__(self, library):
        self.library = library if isinstance(library, FlashLibrary) else FlashLibrary(library)
        self._lib = self.library.handle
        handle = ctypes.c_void_p()
        if self._lib.vellix_session_new(ctypes.byref(handle)) != OK:
            raise MemoryError("the flash library ran out of memory")
        self._handle = handle
        self._lock = threading.Lock()  # cancel against close

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close_session()

    def __del__(self):
        self.close_session()

    def close_session(self):
        """Closes the device and frees the session."""
        with self._lock:
            if self._handle:
                self._lib.vellix_session_free(self._handle)
                self._handle = None

    @property
    def message(self):
        """The library's words for the last call."""
        return _text(self._lib.vellix_session_message(self._live()))

    def _live(self):
        if not self._handle:
            raise ValueError("the session is closed")
        return self._handle

    def _check(self, result, cause=None):
        if result == OK:
            return
        kind = Cancelled if result == CANCELLED else FlashError
        raise kind(result, self.message) from cause

    def set_timeouts(self, read=10.0, erase=60.0, write=1.0):
        """The time limits, in seconds: a reply, an erase's reply, one write."""
        self._check(self._lib.vellix_set_timeouts(self._live(), _ms("read", read), _ms("erase", erase),
                                                  _ms("write", write)))

    def set_window(self, requests):
        """Record requests kept in flight during a flash (1 to 16)."""
        self._check(self._lib.vellix_set_window(self._live(), int(requests)))

    def devices(self):
        """[(path, port)] of the devices present; port is "" where the system tells none."""
        count = ctypes.c_uint()
        h = self._live()
        self._check(self._lib.vellix_list(h, ctypes.byref(count)))
        return [(_text(self._lib.vellix_device_path(h, i)), _text(self._lib.vellix_device_port(h, i)))
                for i in range(count.value)]

    def open(self, path=None, wait=0.0, first=False):
        """Opens the device at path (from devices()), or the only one present,
        waiting up to wait seconds for it; first takes the first of several."""
        raw = None if path is None else os.fsencode(path)
        self._check(self._lib.vellix_open(self._live(), raw, _ms("wait", wait), _OPEN_FIRST if first else 0))

    def close(self):
        """Closes the device (the session stays usable)."""
        self._check(self._lib.vellix_close(self._live()))

    def erase(self):
        self._check(self._lib.vellix_erase(self._live()))

    def version(self):
        """The bootloader's version bytes: (high, low, extra)."""
        buf = (ctypes.c_ubyte * 3)()
        self._check(self._lib.vellix_version(self._live(), ctypes.byref(buf)))
        return _library.VersionBytes(*buf)

    def run(self):
        """Starts the application; the device leaves its bootloader."""
        self._check(self._lib.vellix_run(self._live()))

    def cancel(self, on=True):
        """Stops the running call at its next safe point; from any thread.
        The cancel stays set until cancel(False)."""
        with self._lock:
            if self._handle:
                self._lib.vellix_cancel(self._handle, 1 if on else 0)

    def flash(self, image, progress=None, erase=True, run=False, pack=False):
        """Flashes image (a HexImage, or a file's path, checked whole before
        anything is sent). progress(records_done, records_total) is called
        as records are acknowledged; if it raises, the flash is cancelled
        and its exception is the Cancelled's cause. Returns the records sent."""
        h = self._live()
        own = not isinstance(image, HexImage)
        if own:
            image = HexImage(self.library, image, pack=pack)
        raised = []

        def on_progress(_user, done, total, _bytes_done, _bytes_total):
            if raised:
                return
            try:
                progress(done, total)
            except BaseException as e:  # noqa: B036 - it goes back to the caller below
                raised.append(e)
                self._lib.vellix_cancel(h, 1)

        callback = _PROGRESS(on_progress) if progress is not None else _PROGRESS()
        flags = (0 if erase else _FLASH_NO_ERASE) | (_FLASH_RUN if run else 0)
        try:
            result = self._lib.vellix_flash(h, image._handle, flags, callback, None)
        finally:
            if own:
                image.close()
        if raised:
            self._lib.vellix_cancel(h, 0)
        self._check(result, raised[0] if raised else None)
        return self._lib.vellix_records_acknowledged(h)

    @property
    def records_acknowledged(self):
        """Of the last flash: the records the device acknowledged."""
        return self._lib.vellix_records_acknowledged(self._live())

    @property
    def failed_line(self):
        """Of the last flash: the file line of the record that stopped it, or 0."""
        return self._lib.vellix_failed_line(self._live())


def flash_file(path, progress=None, library=None, device=None, wait=5.0, run=False, pack=False):
    """Flashes the Intel HEX file at path into the only device present (or
    the one at device), waiting up to wait seconds for it, and returns the
    records sent. library is the flash library's path (default: the
    environment's VELLIX_FLASH_LIBRARY, else the one this package carries)
    or a FlashLibrary."""
    if library is None:
        library = os.environ.get("VELLIX_FLASH_LIBRARY")
    if not library:
        try:
            library = bundled_library("vellix-flash")
        except _library.LibraryLoadError:
            raise _library.LibraryLoadError(
                "give the flash library's path (library=...), or set VELLIX_FLASH_LIBRARY to it") from None
    with Session(library) as s:
        image = HexImage(s.library, path, pack=pack)  # checked before any device is looked for
        try:
            s.open(device, wait=wait)
            return s.flash(image, progress=progress, run=run)
        finally:
            image.close()


class FlashSimulation:
    """The simulated system inside the twin (vellix_flash_sim.h)."""

    SILENT = 1
    SILENT_AFTER = 2
    REFUSE_RECORD = 3
    UNPLUG_AFTER = 4
    INACCESSIBLE = 5
    WRITE_FAILURES = 6
    READ_FAILURES = 7
    DROP_REPLIES = 8
    APPEAR_AFTER_MS = 9

    def __init__(self, library=None):
        """library: a FlashLibrary, or the simulated library's path; by
        default the one this package carries."""
        if library is None:
            library = bundled_library("vellix-flash-sim")
        if not isinstance(library, FlashLibrary):
            library = FlashLibrary(library, SIM_LIBRARY_NAME)
        self.library = library
        lib = self._lib = library.handle
        if not hasattr(lib, "vellix_simulation_reset"):
            raise _library.LibraryLoadError(f"{library.path} is not the simulated flash library")
        c_uint = ctypes.c_uint
        for name, args, res in [
            ("vellix_simulation_reset", [], ctypes.c_int),
            ("vellix_simulation_set_devices", [c_uint], ctypes.c_int),
            ("vellix_simulation_set_fault", [c_uint, ctypes.c_int, c_uint], ctypes.c_int),
            ("vellix_simulation_read_flash", [c_uint, c_uint, ctypes.POINTER(ctypes.c_ubyte), c_uint], c_uint),
            ("vellix_simulation_violation_count", [c_uint], c_uint),
            ("vellix_simulation_jumped", [c_uint], ctypes.c_int),
            ("vellix_simulation_open_handles", [], c_uint),
        ]:
            fn = getattr(lib, name)
            fn.argtypes, fn.restype = args, res

    def reset(self):
        self._lib.vellix_simulation_reset()

    def set_devices(self, count):
        if self._lib.vellix_simulation_set_devices(int(count)) != OK:
            raise ValueError(f"{count} devices: 0 to 16")

    def set_fault(self, fault, value=1, device=0):
        if self._lib.vellix_simulation_set_fault(int(device), int(fault), int(value)) != OK:
            raise ValueError(f"fault {fault} = {value} of device {device}")

    def read_flash(self, address, count, device=0):
        buf = (ctypes.c_ubyte * count)()
        if self._lib.vellix_simulation_read_flash(int(device), int(address), buf, int(count)) != count:
            raise ValueError(f"{address:#x}+{count:#x} is not inside device {device}'s flash")
        return bytes(buf)

    def violations(self, device=0):
        return self._lib.vellix_simulation_violation_count(int(device))

    def jumped(self, device=0):
        return bool(self._lib.vellix_simulation_jumped(int(device)))

    def open_handles(self):
        return self._lib.vellix_simulation_open_handles()
