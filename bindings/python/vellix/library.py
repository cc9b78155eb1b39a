"""The thin layer: one method per export, nothing added."""

from __future__ import annotations

import ctypes
import os
from typing import NamedTuple

from . import _bitness
from .errors import Error


class LibraryLoadError(Error, OSError):
    """The library could not be loaded, or what was loaded is not it (an
    OSError too, as ctypes' own failure to load is)."""


EXPORTS = ("DLL_IsDeviceConnected", "DLL_EraseFlash", "DLL_FlashHexRecord", "DLL_JumpToApplication",
           "DLL_GetBootloaderVersion")


class VersionBytes(NamedTuple):
    """A bootloader's version bytes: high, low and extra (0 where the
    device sends two)."""

    high: int
    low: int
    extra: int


def _load(path, exports=EXPORTS, name=_bitness.LIBRARY_NAME, what="the Vellix library"):
    """(the loaded library, its path). A Windows release folder stands for
    its build (named name) of this interpreter's bitness."""
    path = os.fspath(path)
    if not os.path.isabs(path):
        # A bare name would be looked up on the search path, where any file
        # of that name could stand in for the library.
        raise LibraryLoadError(f"give the library's absolute path, not {path!r}")
    path, problem = _bitness.choose(path, name)
    if problem is not None:
        raise LibraryLoadError(problem)
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise LibraryLoadError(f"cannot load {path}: {e}") from e
    missing = [e for e in exports if not hasattr(lib, e)]
    if missing:
        raise LibraryLoadError(f"{path} is not {what}: it has no {', '.join(missing)}")
    return lib, path


def record_bytes(record: object) -> bytes:
    """The record as the bytes the library is given: ASCII text, whole.

    A NUL would end the C string early and send a shorter record than the
    one given, so it is refused, as are text that is not ASCII and None.
    """
    if isinstance(record, str):
        try:
            record = record.encode("ascii")
        except UnicodeEncodeError:
            raise ValueError(f"record {record!r} is not ASCII text") from None
    elif isinstance(record, (bytes, bytearray, memoryview)):
        record = bytes(record)
    else:
        raise TypeError(f"a record is str or bytes, not {type(record).__name__}")
    if b"\0" in record:
        raise ValueError(f"record {record!r} holds a NUL byte, which would cut it short")
    return record


class Library:
    """The five exports of Vellix.dll / libvellix.so (or the simulated
    libvellix-sim.so), one method each, as they are."""

    def __init__(self, path: "str | os.PathLike[str]") -> None:
        """path: the library's absolute path, or the Windows release folder."""
        lib, self.path = _load(path)
        self._lib = lib
        for name in ("DLL_IsDeviceConnected", "DLL_EraseFlash"):
            fn = getattr(lib, name)
            fn.argtypes = []
            fn.restype = ctypes.c_bool
        lib.DLL_FlashHexRecord.argtypes = [ctypes.c_char_p]
        lib.DLL_FlashHexRecord.restype = ctypes.c_bool
        lib.DLL_JumpToApplication.argtypes = []
        lib.DLL_JumpToApplication.restype = None
        lib.DLL_GetBootloaderVersion.argtypes = [ctypes.POINTER(ctypes.c_ubyte * 3)]
        lib.DLL_GetBootloaderVersion.restype = None

    def __repr__(self) -> str:
        return f"<vellix.Library {self.path!r}>"

    @property
    def handle(self) -> ctypes.CDLL:
        """The ctypes library object, for hosts that need more of it."""
        return self._lib

    def DLL_IsDeviceConnected(self) -> bool:
        """True while a bootloader device is present."""
        return self._lib.DLL_IsDeviceConnected()

    def DLL_EraseFlash(self) -> bool:
        """Erases the application flash; False when refused or failed."""
        return self._lib.DLL_EraseFlash()

    def DLL_FlashHexRecord(self, record: "str | bytes") -> bool:
        """Sends one Intel HEX record; False when refused or failed.

        Raises TypeError for anything but str or bytes (None included) and
        ValueError for text that is not ASCII or holds a NUL; nothing is sent then."""
        return self._lib.DLL_FlashHexRecord(record_bytes(record))

    def DLL_JumpToApplication(self) -> None:
        """Starts the application; the device leaves its bootloader."""
        self._lib.DLL_JumpToApplication()

    def DLL_GetBootloaderVersion(self) -> VersionBytes:
        """The bootloader's version bytes."""
        buf = (ctypes.c_ubyte * 3)()
        self._lib.DLL_GetBootloaderVersion(ctypes.byref(buf))
        return VersionBytes(*buf)
