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
import queue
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
    """Session.cancel or close_session was called, or the progress callback
    raised (then its exception is the ``__cause__``)."""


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


def _c_path(what, path):
    """path as the NUL-terminated bytes C is given: a NUL inside would cut
    it short, and C would see another path."""
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError(f"the {what} {path!r} holds a NUL character, which would cut it short")
    return raw


def _c_uint(name, value):
    """value as the unsigned int C is given: an int that fits, never one
    cut or rounded to another."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} is a whole number, not {type(value).__name__}")
    if not 0 <= value < 2 ** 32:
        raise ValueError(f"{name} {value} is out of range")
    return value


class HexImage:
    """A checked Intel HEX file, ready to flash (vellix_file)."""

    _handle = None  # until made: nothing to free

    def __init__(self, library, path, pack=False):
        self._library = library
        lib = library.handle
        self.path = os.fspath(path)
        raw = _c_path("file path", self.path)
        handle = ctypes.c_void_p()
        if lib.vellix_file_new(ctypes.byref(handle)) != OK:
            raise MemoryError("the flash library ran out of memory")
        self._handle = handle
        result = lib.vellix_file_load(handle, raw, _LOAD_PACK if pack else 0)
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
        """Frees the file; a flash using it meanwhile goes on with it."""
        if self._handle:
            self._library.handle.vellix_file_free(self._handle)
            self._handle = None

    def __del__(self):
        self.close()


BUSY_MESSAGE = ("the session is busy with another call (from another thread, or the one whose progress "
                "callback this is): wait for it to end, or stop it with cancel()")

_DONE = object()


class Session:
    """One link to one device (vellix_session): open it, then erase, flash,
    read the version, run. Every failure raises FlashError (Cancelled for a
    cancel) with the library's message. One call at a time: a call while
    another runs raises FlashError saying the session is busy. ``cancel``
    may be called from any thread; ``close_session`` from any thread
    cancels the running call and frees the session once it has ended.

    On the main thread, a call that waits (open, erase, version, run,
    flash) notices Ctrl-C at once: the call stops at its next safe point
    and KeyboardInterrupt comes out unchanged. The progress callback runs
    on the thread that called flash."""

    _handle = None  # until made: nothing to free

    def __init__(self, library):
        self._state = threading.Condition()
        self._caller = self._token = None  # the thread whose call is running, and that call's own token
        self._close_pending = False
        self._message, self._acknowledged, self._failed_line = "", 0, 0
        self.library = library if isinstance(library, FlashLibrary) else FlashLibrary(library)
        self._lib = self.library.handle
        handle = ctypes.c_void_p()
        if self._lib.vellix_session_new(ctypes.byref(handle)) != OK:
            raise MemoryError("the flash library ran out of memory")
        self._handle = handle

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close_session()

    def __del__(self):
        if self._handle:
            self.close_session()

    def close_session(self):
        """Closes the device and frees the session. During a call, cancels
        it and waits for it to end (from that call's own progress callback,
        the session is freed as the call returns)."""
        with self._state:
            if not self._handle:
                return
            if self._caller is None:
                self._free()
                return
            if not self._close_pending:
                self._close_pending = True
                self._lib.vellix_cancel(self._handle, 1)
            if self._caller == threading.get_ident():
                return
            # If this wait is interrupted, the call still frees it as it ends.
            while self._handle:
                self._state.wait(0.1)

    def _free(self):
        self._lib.vellix_session_free(self._handle)
        self._handle = None
        self._state.notify_all()

    @property
    def busy(self):
        """True while a call runs on the session (another call is then refused)."""
        return self._caller is not None

    @property
    def message(self):
        """The library's words for the last call."""
        self._live()
        return self._message

    def _live(self):
        if not self._handle or self._close_pending:
            raise ValueError("the session is closed")
        return self._handle

    def _enter(self, token):
        with self._state:
            h = self._live()
            if self._caller is not None:
                raise FlashError(INVALID_ARGUMENT, BUSY_MESSAGE)
            self._caller, self._token = threading.get_ident(), token
            return h

    def _leave(self, token, cancelled):
        """Ends the call of token (if it began), on the thread that ran it."""
        with self._state:
            if self._token is not token:
                return
        h = self._handle
        try:
            if cancelled:
                self._lib.vellix_cancel(h, 0)
            self._message = _text(self._lib.vellix_session_message(h))
            self._acknowledged = self._lib.vellix_records_acknowledged(h)
            self._failed_line = self._lib.vellix_failed_line(h)
        finally:
            with self._state:
                self._caller = self._token = None
                if self._close_pending:
                    self._free()
                self._state.notify_all()

    def _run(self, call, progress=None, waits=False):
        """call(handle, C callback) on the session, one at a time; returns its
        result. progress(done, total) runs on this thread; an exception from
        it, or Ctrl-C meanwhile, cancels the call, and KeyboardInterrupt and
        SystemExit come out as they are. Other exceptions are given back
        with the result: (result, exception or None)."""
        lib, token, held, stop = self._lib, object(), [], []

        def stop_for(e):
            if not stop:
                stop.append(e)
                lib.vellix_cancel(held[0], 1)

        def deliver(done, total):
            if stop:
                return
            try:
                progress(done, total)
            except BaseException as e:  # noqa: B036 - it goes back to the caller
                stop_for(e)

        # Signals reach the main thread only, and only between Python steps:
        # there a call that waits runs on a thread of its own while this one
        # waits for it, so that Ctrl-C is seen at once.
        if not (waits and threading.current_thread() is threading.main_thread()):
            callback = _PROGRESS(lambda _u, d, t, _b, _bt: deliver(d, t)) if progress else _PROGRESS()
            result = TRANSFER_FAILED
            try:
                held.append(self._enter(token))
                result = call(held[0], callback)
            finally:
                self._leave(token, bool(stop))
            return self._outcome(result, stop)

        events = queue.SimpleQueue()
        given_up = threading.Event()
        outcome = []

        def on_progress(_user, done, total, _bytes_done, _bytes_total):
            if stop or given_up.is_set():
                return
            handed = threading.Event()
            events.put((done, total, handed))
            while not handed.wait(0.1):
                if stop or given_up.is_set():
                    return

        callback = _PROGRESS(on_progress) if progress else _PROGRESS()

        def work():
            result = TRANSFER_FAILED
            try:
                result = call(held[0], callback)
            finally:
                try:
                    self._leave(token, bool(stop))
                finally:
                    outcome.append(result)
                    events.put(_DONE)

        def pump():
            while True:
                try:
                    item = events.get(timeout=0.1)
                except queue.Empty:
                    continue
                if item is _DONE:
                    return
                done, total, handed = item
                try:
                    deliver(done, total)
                finally:
                    handed.set()

        worker = threading.Thread(target=work, name="vellix session call")
        launched = False  # from then on the worker ends the call
        try:
            held.append(self._enter(token))
            launched = True
            try:
                worker.start()
            except RuntimeError:  # no thread to be had
                launched = False
                raise
            try:
                pump()
            except BaseException as e:  # noqa: B036 - Ctrl-C while waiting: stop the call, wait for its end
                stop_for(e)
                try:
                    pump()
                except BaseException:
                    given_up.set()  # once more: the call ends by itself, and frees what it holds
                    raise
        finally:
            if not launched:
                self._leave(token, bool(stop))
        worker.join()
        return self._outcome(outcome[0] if outcome else TRANSFER_FAILED, stop)

    @staticmethod
    def _outcome(result, stop):
        if stop and isinstance(stop[0], (KeyboardInterrupt, SystemExit)):
            raise stop[0]
        if stop and result == OK:
            raise stop[0]  # nothing was cancelled, but the callback failed
        return result, stop[0] if stop else None

    def _do(self, call, waits=False):
        result, cause = self._run(lambda h, _callback: call(h), waits=waits)
        self._check(result, cause)

    def _check(self, result, cause=None):
        if result == OK:
            return
        kind = Cancelled if result == CANCELLED else FlashError
        raise kind(result, self._message) from cause

    def set_timeouts(self, read=10.0, erase=60.0, write=1.0):
        """The time limits, in seconds: a reply, an erase's reply, one write."""
        limits = _ms("read", read), _ms("erase", erase), _ms("write", write)
        self._do(lambda h: self._lib.vellix_set_timeouts(h, *limits))

    def set_window(self, requests):
        """Record requests kept in flight during a flash (1 to 16)."""
        n = _c_uint("requests", requests)
        self._do(lambda h: self._lib.vellix_set_window(h, n))

    def devices(self):
        """[(path, port)] of the devices present; port is "" where the system tells none."""
        found = []

        def call(h, _callback):
            count = ctypes.c_uint()
            r = self._lib.vellix_list(h, ctypes.byref(count))
            found.extend((_text(self._lib.vellix_device_path(h, i)), _text(self._lib.vellix_device_port(h, i)))
                         for i in range(count.value if r == OK else 0))
            return r

        self._check(*self._run(call))
        return found

    def open(self, path=None, wait=0.0, first=False):
        """Opens the device at path (from devices()), or the only one present,
        waiting up to wait seconds for it; first takes the first of several."""
        raw = None if path is None else _c_path("device path", path)
        ms, flags = _ms("wait", wait), _OPEN_FIRST if first else 0
        self._do(lambda h: self._lib.vellix_open(h, raw, ms, flags), waits=True)

    def close(self):
        """Closes the device (the session stays usable)."""
        self._do(self._lib.vellix_close)

    def erase(self):
        self._do(self._lib.vellix_erase, waits=True)

    def version(self):
        """The bootloader's version bytes: (high, low, extra)."""
        buf = (ctypes.c_ubyte * 3)()
        self._do(lambda h: self._lib.vellix_version(h, ctypes.byref(buf)), waits=True)
        return _library.VersionBytes(*buf)

    def run(self):
        """Starts the application; the device leaves its bootloader."""
        self._do(self._lib.vellix_run, waits=True)

    def cancel(self, on=True):
        """Stops the running call at its next safe point; from any thread.
        The cancel stays set until cancel(False)."""
        with self._state:
            if self._handle:
                self._lib.vellix_cancel(self._handle, 1 if on else 0)

    def flash(self, image, progress=None, erase=True, run=False, pack=False):
        """Flashes image (a HexImage, or a file's path, checked whole before
        anything is sent). progress(records_done, records_total) is called
        as records are acknowledged. If it raises, the flash stops at its
        next safe point: KeyboardInterrupt and SystemExit then come out as
        they are, any other exception as the Cancelled's cause. Returns the
        records sent."""
        self._live()
        own = not isinstance(image, HexImage)
        if own:
            image = HexImage(self.library, image, pack=pack)
        elif not image._handle:
            raise ValueError(f"the image of {image.path} is closed")
        flags = (0 if erase else _FLASH_NO_ERASE) | (_FLASH_RUN if run else 0)
        try:
            result, cause = self._run(
                lambda h, callback: self._lib.vellix_flash(h, image._handle, flags, callback, None),
                progress=progress, waits=True)
        finally:
            if own:
                image.close()
        self._check(result, cause)
        return self._acknowledged

    @property
    def records_acknowledged(self):
        """Of the last flash: the records the device acknowledged."""
        self._live()
        return self._acknowledged

    @property
    def failed_line(self):
        """Of the last flash: the file line of the record that stopped it, or 0."""
        self._live()
        return self._failed_line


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
        if self._lib.vellix_simulation_set_devices(_c_uint("count", count)) != OK:
            raise ValueError(f"{count} devices: 0 to 16")

    def set_fault(self, fault, value=1, device=0):
        if self._lib.vellix_simulation_set_fault(_c_uint("device", device), int(fault), _c_uint("value", value)) != OK:
            raise ValueError(f"fault {fault} = {value} of device {device}")

    def read_flash(self, address, count, device=0):
        buf = (ctypes.c_ubyte * count)()
        if self._lib.vellix_simulation_read_flash(_c_uint("device", device), _c_uint("address", address), buf, _c_uint("count", count)) != count:
            raise ValueError(f"{address:#x}+{count:#x} is not inside device {device}'s flash")
        return bytes(buf)

    def violations(self, device=0):
        return self._lib.vellix_simulation_violation_count(_c_uint("device", device))

    def jumped(self, device=0):
        return bool(self._lib.vellix_simulation_jumped(_c_uint("device", device)))

    def open_handles(self):
        return self._lib.vellix_simulation_open_handles()
