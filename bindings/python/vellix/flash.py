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

from __future__ import annotations

import ctypes
import enum
import errno
import os
import queue
import re
import stat
import threading
from typing import Any, Callable, List, Optional, Tuple, Union

from . import library as _library
from .bundled import bundled_library
from .errors import (Cancelled, Error, FlashError, HexFileError, InvalidArgument, OutOfMemory, Result,
                     error_for)

# The codes by their earlier names, as members of Result.
OK = Result.OK
REFUSED = Result.REFUSED
NO_DEVICE = Result.NO_DEVICE
NOT_ACCESSIBLE = Result.NOT_ACCESSIBLE
TRANSFER_FAILED = Result.TRANSFER_FAILED
TIMED_OUT = Result.TIMED_OUT
CANCELLED = Result.CANCELLED
INVALID_FILE = Result.INVALID_FILE
INVALID_ARGUMENT = Result.INVALID_ARGUMENT
SEVERAL_DEVICES = Result.SEVERAL_DEVICES
NO_MEMORY = Result.NO_MEMORY

Progress = Callable[[int, int], Any]
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_LOAD_PACK = 0x1
_OPEN_FIRST = 0x1
_FLASH_NO_ERASE = 0x1
_FLASH_RUN = 0x2

LIBRARY_NAME = "VellixFlash.dll"
SIM_LIBRARY_NAME = "VellixFlashSim.dll"
API_MAJOR = 1


# The library's messages name its own C calls where a Python caller has a
# method; each is said in the binding's words instead.
_PYTHON_WORDS = {
    "(vellix_list)": "(Session.devices())",
    "(vellix_open)": "(Session.open())",
    "VELLIX_OPEN_FIRST": "open(first=True)",
}
_C_NAME = re.compile("|".join(re.escape(k) for k in _PYTHON_WORDS))


def python_words(message: str) -> str:
    """The library's message as a Python caller reads it."""
    return _C_NAME.sub(lambda m: _PYTHON_WORDS[m.group(0)], message)


_PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulonglong,
                             ctypes.c_ulonglong)

_FUNCTIONS = {
    "vellix_api_version": ([], ctypes.c_uint),
    "vellix_library_version": ([], ctypes.c_char_p),
    "vellix_file_new": ([ctypes.POINTER(ctypes.c_void_p)], ctypes.c_int),
    "vellix_file_free": ([ctypes.c_void_p], None),
    "vellix_file_load": ([ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint], ctypes.c_int),
    "vellix_file_load_text": ([ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint], ctypes.c_int),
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


def _sha256_text(value):
    """A SHA-256 for the library, which judges its digits, or None."""
    if value is not None and not isinstance(value, str):
        raise TypeError(f"a SHA-256 is a str of 64 hex digits, not {type(value).__name__}")
    return value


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

    def __repr__(self) -> str:
        return f"<vellix.FlashLibrary {self.version} (interface {self.api_version[0]}.{self.api_version[1]}) {self.path!r}>"

    @property
    def handle(self) -> ctypes.CDLL:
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


def default_flash_library() -> "FlashLibrary":
    """The flash library that an entry point given none uses: the one named
    by the environment's VELLIX_FLASH_LIBRARY, else the one this package
    carries."""
    path = os.environ.get("VELLIX_FLASH_LIBRARY")
    if not path:
        try:
            path = bundled_library("vellix-flash")
        except _library.LibraryLoadError:
            raise _library.LibraryLoadError(
                "give the flash library's path (library=...), or set VELLIX_FLASH_LIBRARY to it") from None
    return FlashLibrary(path)


def _flash_library(library: "Union[FlashLibrary, PathLike, None]") -> "FlashLibrary":
    if library is None:
        return default_flash_library()
    return library if isinstance(library, FlashLibrary) else FlashLibrary(library)


def _readable(path: str) -> None:
    """Raises the OSError the system gives for a file that cannot be read,
    as Python's own open would, before the library reads it."""
    try:
        # Without waiting: a FIFO is the library's to refuse, not to block on.
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    except OSError as e:
        raise type(e)(e.errno, e.strerror, path) from None
    try:
        is_dir = stat.S_ISDIR(os.fstat(fd).st_mode)
    finally:
        os.close(fd)
    if is_dir:
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)


class HexImage:
    """A checked Intel HEX file, ready to flash (vellix_file).

    Read and checked whole by the flash library when made: a bad file raises
    HexFileError (with every error found in ``errors``), one that cannot be
    read the system's OSError. ``records``, ``data_bytes`` and ``crc32``
    tell what it holds. Close it, or use it in a ``with`` block; a flash
    using it meanwhile goes on with it.
    """

    _handle = None  # until made: nothing to free
    _library: "Optional[FlashLibrary]" = None

    def __init__(self, library: "Union[FlashLibrary, PathLike, None]", path: PathLike, pack: bool = False,
                 sha256: Optional[str] = None) -> None:
        """library: a FlashLibrary, its path, or None for the default one
        (default_flash_library); pack: send the data in as few records as
        fit a frame, not as the file has them; sha256: the approved file's
        SHA-256 as sha256sum prints it, a file with another raising
        NotApproved."""
        self.path = os.fsdecode(os.fspath(path))
        raw = _c_path("file path", self.path)
        self._library = _flash_library(library)
        self._sha256 = _sha256_text(sha256)
        _readable(self.path)
        self._load(lambda lib, handle, flags: lib.vellix_file_load(handle, raw, flags), pack)

    @classmethod
    def from_text(cls, text: Union[str, bytes], library: "Union[FlashLibrary, PathLike, None]" = None,
                  pack: bool = False, name: str = "<text>") -> "HexImage":
        """The image of a HEX file's text held in memory (str or bytes);
        name stands for the file in messages."""
        if isinstance(text, str):
            text = text.encode("utf-8")
        elif isinstance(text, (bytearray, memoryview)):
            text = bytes(text)
        elif not isinstance(text, bytes):
            raise TypeError(f"a HEX text is str or bytes, not {type(text).__name__}")
        self = cls.__new__(cls)
        self._sha256 = None
        self._text_name = name
        self.path = name
        self._library = _flash_library(library)
        data = text
        self._load(lambda lib, handle, flags: lib.vellix_file_load_text(handle, data, len(data), flags), pack)
        return self

    def _load(self, load: Callable[[Any, ctypes.c_void_p, int], int], pack: bool) -> None:
        assert self._library is not None
        lib = self._library.handle
        handle = ctypes.c_void_p()
        if lib.vellix_file_new(ctypes.byref(handle)) != OK:
            raise OutOfMemory(NO_MEMORY, "the flash library ran out of memory")
        self._handle = handle
        result = OK
        if getattr(self, "_sha256", None) is not None:
            expect = getattr(lib, "vellix_file_expect_sha256", None)
            if expect is None:
                self.close()
                raise Error(f"{self._library.path} is older than the flash interface 1.1 and cannot check a "
                            "SHA-256: use a newer flash library")
            expect.argtypes, expect.restype = [ctypes.c_void_p, ctypes.c_char_p], ctypes.c_int
            result = expect(handle, self._sha256.encode("utf-8"))
        if result == OK:
            result = load(lib, handle, _LOAD_PACK if pack else 0)
        if result != OK:
            errors = []
            for i in range(lib.vellix_file_error_count(handle)):
                line, reason = ctypes.c_uint(), ctypes.c_char_p()
                lib.vellix_file_error(handle, i, ctypes.byref(line), ctypes.byref(reason))
                errors.append((line.value, _text(reason.value)))
            message = python_words(_text(lib.vellix_file_message(handle)))
            name = getattr(self, "_text_name", None)
            if name is not None and message.startswith("the text "):
                message = name + message[len("the text"):]
            self.close()
            if result == INVALID_FILE:
                line, reason = errors[0] if errors else (None, message)
                if line is None:
                    raise HexFileError.whole(self.path, message)
                raise HexFileError(self.path, line, reason, errors)
            raise error_for(result, message)
        self.records: int = lib.vellix_file_record_count(handle)
        self.data_bytes: int = lib.vellix_file_data_bytes(handle)
        self.crc32: int = lib.vellix_file_crc32(handle)

    @property
    def closed(self) -> bool:
        """True once the image is closed (or its load failed)."""
        return not self._handle

    def close(self) -> None:
        """Frees the image; again does nothing. A flash using it meanwhile
        goes on with it."""
        if self._handle:
            assert self._library is not None
            self._library.handle.vellix_file_free(self._handle)
            self._handle = None

    def __enter__(self) -> "HexImage":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def __repr__(self) -> str:
        if self.closed:
            return f"<vellix.HexImage {self.path!r} closed>"
        return (f"<vellix.HexImage {self.path!r}: {self.records} records, {self.data_bytes} data bytes, "
                f"CRC-32 0x{self.crc32:08X}>")


BUSY_MESSAGE = ("the session is busy with another call (from another thread, or the one whose progress "
                "callback this is): wait for it to end, or stop it with cancel()")

_DONE = object()


class Session:
    """One link to one device (vellix_session): open it, then erase, flash,
    read the version, run. Every failure raises the FlashError subclass of
    its result (DeviceNotFound, TimedOut, Cancelled, ...) with the library's
    message. One call at a time: a call while another runs raises
    InvalidArgument saying the session is busy. ``cancel`` may be called
    from any thread; ``close`` (or the end of a ``with`` block) from any
    thread cancels the running call and frees the session once it has ended.

    On the main thread, a call that waits (open, erase, version, run,
    flash) notices Ctrl-C at once: the call stops at its next safe point
    and KeyboardInterrupt comes out unchanged. The progress callback runs
    on the thread that called flash."""

    _handle = None  # until made: nothing to free

    def __init__(self, library: "Union[FlashLibrary, PathLike, None]" = None) -> None:
        """library: a FlashLibrary, its path, or None for the default one
        (VELLIX_FLASH_LIBRARY, else the one this package carries)."""
        self._state = threading.Condition()
        self._caller = self._token = None  # the thread whose call is running, and that call's own token
        self._close_pending = False
        self._message, self._acknowledged, self._failed_line = "", 0, 0
        self.library = _flash_library(library)
        self._lib = self.library.handle
        handle = ctypes.c_void_p()
        if self._lib.vellix_session_new(ctypes.byref(handle)) != OK:
            raise OutOfMemory(NO_MEMORY, "the flash library ran out of memory")
        self._handle = handle

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if self._handle:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "busy" if self.busy else "idle"
        return f"<vellix.Session {state}, library {self.library.path!r}>" if hasattr(self, "library") else \
            "<vellix.Session closed>"

    @property
    def closed(self) -> bool:
        """True once close() has begun: the session takes no more calls."""
        return not self._handle or self._close_pending

    def close(self) -> None:
        """Closes the device and frees the session; again does nothing.
        During a call, cancels it and waits for it to end (from that call's
        own progress callback, the session is freed as the call returns)."""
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

    close_session = close  # its earlier name

    def _free(self) -> None:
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
                raise InvalidArgument(INVALID_ARGUMENT, BUSY_MESSAGE)
            self._caller, self._token = threading.get_ident(), token
            return h

    def _leave(self, token, cancelled):
        """Ends the call of token (if it began), on the thread that ran it."""
        with self._state:
            if self._token is not token:
                return
        h = self._handle
        try:
            self._message = python_words(_text(self._lib.vellix_session_message(h)))
            self._acknowledged = self._lib.vellix_records_acknowledged(h)
            self._failed_line = self._lib.vellix_failed_line(h)
        finally:
            with self._state:
                # A cancel is for the call it stopped, not the next one.
                if not self._close_pending:
                    self._lib.vellix_cancel(h, 0)
                self._caller = self._token = None
                if self._close_pending:
                    self._free()
                self._state.notify_all()

    def _run(self, call, progress=None, waits=False, in_bytes=False):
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
            callback = (_PROGRESS(lambda _u, d, t, b, bt: deliver(*((b, bt) if in_bytes else (d, t))))
                        if progress else _PROGRESS())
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

        def on_progress(_user, done, total, bytes_done, bytes_total):
            if stop or given_up.is_set():
                return
            if in_bytes:
                done, total = bytes_done, bytes_total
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
        raise error_for(result, self._message) from cause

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

    def close_device(self) -> None:
        """Closes the device only: the session stays usable, to open one again."""
        self._do(self._lib.vellix_close)

    def erase(self) -> None:
        """Erases the device's application flash, waiting for its reply up to
        the erase limit (set_timeouts)."""
        self._do(self._lib.vellix_erase, waits=True)

    def version(self):
        """The bootloader's version bytes: (high, low, extra)."""
        buf = (ctypes.c_ubyte * 3)()
        self._do(lambda h: self._lib.vellix_version(h, ctypes.byref(buf)), waits=True)
        return _library.VersionBytes(*buf)

    def run(self):
        """Starts the application; the device leaves its bootloader."""
        self._do(self._lib.vellix_run, waits=True)

    def cancel(self, on: bool = True) -> None:
        """Stops the running call at its next safe point (it raises
        Cancelled); from any thread. With no call running it does nothing:
        the next call is not cancelled. cancel(False) is kept for callers of
        old, and does nothing either."""
        with self._state:
            if on and self._handle and self._caller is not None:
                self._lib.vellix_cancel(self._handle, 1)

    def flash(self, image: "Union[HexImage, PathLike]", progress: Optional[Progress] = None, erase: bool = True,
              run: bool = False, pack: bool = False, progress_unit: str = "records") -> int:
        """Flashes image (a HexImage, or a file's path, checked whole before
        anything is sent). progress(done, total) is called once with 0
        before anything is sent, then as records are acknowledged: done and
        total count records, or with progress_unit="bytes" the data bytes
        they carry. If it raises, the flash stops at its next safe point:
        KeyboardInterrupt and SystemExit then come out as they are, any
        other exception as the Cancelled's cause. erase=False programs
        without erasing first; run=True starts the application after.
        Returns the records sent."""
        in_bytes = _progress_unit(progress, progress_unit)
        self._live()
        own = not isinstance(image, HexImage)
        if own:
            image = HexImage(self.library, image, pack=pack)
        elif not image._handle:
            raise ValueError(f"the image of {image.path} is closed")
        flags = (0 if erase else _FLASH_NO_ERASE) | (_FLASH_RUN if run else 0)
        handle = image._handle
        try:
            result, cause = self._run(
                lambda h, callback: self._lib.vellix_flash(h, handle, flags, callback, None),
                progress=progress, waits=True, in_bytes=in_bytes)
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


def _progress_unit(progress: object, unit: str) -> bool:
    """Whether progress counts bytes; a progress that cannot be called is
    refused before anything is done."""
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable (done, total), not {type(progress).__name__}")
    if unit not in ("records", "bytes"):
        raise ValueError(f"progress_unit is 'records' or 'bytes', not {unit!r}")
    return unit == "bytes"


def flash_file(path: PathLike, progress: Optional[Progress] = None,
               library: "Union[FlashLibrary, PathLike, None]" = None, device: Optional[str] = None,
               wait: float = 5.0, run: bool = False, pack: bool = False, progress_unit: str = "records",
               sha256: Optional[str] = None) -> int:
    """Flashes the Intel HEX file at path into the only device present (or
    the one at device), waiting up to wait seconds for it, and returns the
    records sent. library is the flash library's path (default: the
    environment's VELLIX_FLASH_LIBRARY, else the one this package carries)
    or a FlashLibrary; progress and progress_unit as for Session.flash;
    sha256, the approved file's, as for HexImage."""
    _progress_unit(progress, progress_unit)
    with Session(library) as s:
        with HexImage(s.library, path, pack=pack, sha256=sha256) as image:  # checked before any device is looked for
            s.open(device, wait=wait)
            return s.flash(image, progress=progress, run=run, progress_unit=progress_unit)


class Fault(enum.IntEnum):
    """The faults FlashSimulation.set_fault gives a simulated device; the
    value is a flag (1 on, 0 off), a count (0 turns it off; records counted
    from the setting), or a time."""

    SILENT = 1            #: flag: takes every request and never answers
    SILENT_AFTER = 2      #: count: falls silent once it has acknowledged this many records
    REFUSE_RECORD = 3     #: count: refuses the record with this number (1: the next one)
    UNPLUG_AFTER = 4      #: count: is unplugged right after acknowledging this many records
    INACCESSIBLE = 5      #: flag: present, but no open of it succeeds
    WRITE_FAILURES = 6    #: count: this many write attempts fail
    READ_FAILURES = 7     #: count: this many reads fail
    DROP_REPLIES = 8      #: count: carries out this many requests but loses their replies
    APPEAR_AFTER_MS = 9   #: time: unplugged now, plugged in again after this many ms of the system's clock


class FlashSimulation:
    """The simulated system inside the flash library's twin
    (vellix_flash_sim.h): one per process, shared by every session. At load
    and after reset(): one device (0), 256 KiB of flash at address 0 erased
    to 0xFF, version 1.2, no faults. Its clock is virtual: a silent device or
    a wait for one costs no real time. Devices are numbered from 0 in the
    order Session.devices() lists them."""

    SILENT = Fault.SILENT
    SILENT_AFTER = Fault.SILENT_AFTER
    REFUSE_RECORD = Fault.REFUSE_RECORD
    UNPLUG_AFTER = Fault.UNPLUG_AFTER
    INACCESSIBLE = Fault.INACCESSIBLE
    WRITE_FAILURES = Fault.WRITE_FAILURES
    READ_FAILURES = Fault.READ_FAILURES
    DROP_REPLIES = Fault.DROP_REPLIES
    APPEAR_AFTER_MS = Fault.APPEAR_AFTER_MS

    def __init__(self, library: "Union[FlashLibrary, PathLike, None]" = None) -> None:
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
        c_uint, c_int = ctypes.c_uint, ctypes.c_int
        for name, args, res in [
            ("vellix_simulation_reset", [], c_int),
            ("vellix_simulation_set_devices", [c_uint], c_int),
            ("vellix_simulation_set_memory_map", [c_uint, c_uint], c_int),
            ("vellix_simulation_set_version", [ctypes.POINTER(ctypes.c_ubyte), c_uint], c_int),
            ("vellix_simulation_set_fault", [c_uint, c_int, c_uint], c_int),
            ("vellix_simulation_unplug", [c_uint], c_int),
            ("vellix_simulation_plug", [c_uint], c_int),
            ("vellix_simulation_present", [c_uint], c_int),
            ("vellix_simulation_read_flash", [c_uint, c_uint, ctypes.POINTER(ctypes.c_ubyte), c_uint], c_uint),
            ("vellix_simulation_request_count", [c_uint], c_uint),
            ("vellix_simulation_accepted_count", [c_uint], c_uint),
            ("vellix_simulation_violation_count", [c_uint], c_uint),
            ("vellix_simulation_violation_text", [c_uint, c_uint, ctypes.c_char_p, c_uint], c_int),
            ("vellix_simulation_jumped", [c_uint], c_int),
            ("vellix_simulation_open_handles", [], c_uint),
        ]:
            fn = getattr(lib, name)
            fn.argtypes, fn.restype = args, res

    def __repr__(self) -> str:
        return f"<vellix.FlashSimulation {self.library.path!r}>"

    def _device(self, call: Callable[..., int], device: int, what: str) -> None:
        if call(_c_uint("device", device)) != OK:
            raise ValueError(f"there is no simulated device {device} to {what}")

    def reset(self) -> None:
        """Back to the state at load; every session's open device has gone."""
        self._lib.vellix_simulation_reset()

    def set_devices(self, count: int) -> None:
        """Replaces the devices with count fresh ones (0 to 16)."""
        if self._lib.vellix_simulation_set_devices(_c_uint("count", count)) != OK:
            raise ValueError(f"{count} devices: 0 to 16")

    def set_memory_map(self, base: int, size: int) -> None:
        """The devices' flash, [base, base + size) (1 byte to 16 MiB, within
        4 GiB); replaces the devices with as many fresh ones."""
        if self._lib.vellix_simulation_set_memory_map(_c_uint("base", base), _c_uint("size", size)) != OK:
            raise ValueError(f"invalid memory map {base:#x}+{size:#x}: 1 byte to 16 MiB, within 4 GiB")

    def set_version(self, *version: int) -> None:
        """The devices' version bytes (2 or 3, e.g. set_version(1, 4));
        replaces the devices with as many fresh ones."""
        if len(version) not in (2, 3):
            raise ValueError(f"a version is 2 or 3 bytes, not {len(version)}")
        for b in version:
            if _c_uint("version byte", b) > 255:
                raise ValueError(f"version byte {b} is out of range (0 to 255)")
        buf = (ctypes.c_ubyte * len(version))(*version)
        if self._lib.vellix_simulation_set_version(buf, len(version)) != OK:
            raise ValueError(f"invalid version {version}")

    def set_fault(self, fault: Union[Fault, int], value: int = 1, device: int = 0) -> None:
        """Gives the device a fault (a Fault) with its value: a flag, a
        count or a time, as Fault says."""
        if isinstance(fault, bool) or not isinstance(fault, int):
            raise TypeError(f"a fault is a vellix.Fault, not {type(fault).__name__}")
        if fault not in Fault._value2member_map_:
            raise ValueError(f"unknown fault {fault}: one of vellix.Fault")
        if self._lib.vellix_simulation_set_fault(_c_uint("device", device), int(fault), _c_uint("value", value)) != OK:
            raise ValueError(f"fault {Fault(fault).name} = {value} of device {device}")

    def unplug(self, device: int = 0) -> None:
        """Unplugs the device; its flash stays readable."""
        self._device(self._lib.vellix_simulation_unplug, device, "unplug")

    def plug(self, device: int = 0) -> None:
        """Plugs the device in again, its flash as it was, in its bootloader."""
        self._device(self._lib.vellix_simulation_plug, device, "plug in")

    def present(self, device: int = 0) -> bool:
        """True while the device is plugged in and in its bootloader."""
        return bool(self._lib.vellix_simulation_present(_c_uint("device", device)))

    def read_flash(self, address: int, count: int, device: int = 0) -> bytes:
        """count bytes of the device's flash from address."""
        count = _c_uint("count", count)
        buf = (ctypes.c_ubyte * count)()
        if self._lib.vellix_simulation_read_flash(_c_uint("device", device), _c_uint("address", address), buf,
                                                  count) != count:
            raise ValueError(f"{address:#x}+{count:#x} is not inside device {device}'s flash")
        return bytes(buf)

    def request_count(self, device: int = 0) -> int:
        """The requests the device received since it was made."""
        return self._lib.vellix_simulation_request_count(_c_uint("device", device))

    def accepted_count(self, device: int = 0) -> int:
        """The requests the device carried out."""
        return self._lib.vellix_simulation_accepted_count(_c_uint("device", device))

    def violations(self, device: int = 0) -> int:
        """How many protocol violations the device found (malformed frames,
        bits set in programmed flash, ...)."""
        return self._lib.vellix_simulation_violation_count(_c_uint("device", device))

    def violation_texts(self, device: int = 0) -> List[str]:
        """The violations the device kept (the first 1000), in words."""
        device = _c_uint("device", device)
        out = []
        for i in range(min(self.violations(device), 1000)):
            n = self._lib.vellix_simulation_violation_text(device, i, None, 0)
            if n < 0:
                break
            buf = ctypes.create_string_buffer(n + 1)
            self._lib.vellix_simulation_violation_text(device, i, buf, n + 1)
            out.append(_text(buf.value))
        return out

    def jumped(self, device: int = 0) -> bool:
        """True once the device was told to start its application."""
        return bool(self._lib.vellix_simulation_jumped(_c_uint("device", device)))

    def open_handles(self) -> int:
        """Handles open on the simulated system: 0 once every session is closed."""
        return self._lib.vellix_simulation_open_handles()
