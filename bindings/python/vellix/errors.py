"""The errors this package raises: one tree under ``Error``.

Each result code of the flash library has its class, and the same class is
raised for it by every entry point (``Bootloader``, ``Session``,
``flash_file``). Where a code has a built-in counterpart, the class is that
too: a time-out is a ``TimeoutError``, a bad file or argument a
``ValueError``, an inaccessible device a ``PermissionError``. A file that
cannot be read raises the ``OSError`` the system gave (``FileNotFoundError``,
``IsADirectoryError``, ...), not one of these.
"""

from __future__ import annotations

import enum
from typing import ClassVar, List, Optional, Tuple, Type


class Result(enum.IntEnum):
    """The flash library's result codes (``vellix_result``)."""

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
    SHA256_MISMATCH = 11


class Error(Exception):
    """Base of the errors this package raises.

    ``result`` is the flash library's result code (a ``Result``) where the
    failure has one, else None; ``message`` the words shown.

    Raised as ``Error(message)`` or, naming the code, ``Error(result,
    message)``.
    """

    code: ClassVar[Optional[Result]] = None

    def __init__(self, *args: object) -> None:
        if len(args) == 2 and isinstance(args[0], int) and not isinstance(args[0], bool):
            result, message = args
            self.result: Optional[Result] = _result(result)
        else:
            message = args[0] if args else ""
            self.result = self.code
        self.message = str(message)
        super().__init__(self.message)


def _result(value: int) -> "Result | int":
    try:
        return Result(value)
    except ValueError:
        return value  # a code of a later library: kept as it came


VellixError = Error  # the base's earlier name


class FlashError(Error):
    """A call on the device or the library did not succeed; its subclass
    tells why (``result``)."""


class Refused(FlashError):
    """The device answered, but refused the erase or a record (e.g. one
    outside its memory). The link is fine."""

    code = Result.REFUSED


class DeviceNotFound(FlashError):
    """No bootloader device (04D8:003C) is present, none is at the path
    given, none is open, or it went away."""

    code = Result.NO_DEVICE


class NotAccessible(FlashError, PermissionError):
    """A device is present but this process may not open it (on Linux the
    udev rule is missing; on Windows another program may hold it)."""

    code = Result.NOT_ACCESSIBLE


class TransferFailed(FlashError):
    """A write or a read failed; what was in flight is in doubt: flash again
    from the start."""

    code = Result.TRANSFER_FAILED


class TimedOut(FlashError, TimeoutError):
    """The device did not answer within the session's time limit."""

    code = Result.TIMED_OUT


class Cancelled(FlashError):
    """The call was cancelled (``Session.cancel``, a close, or an exception
    from the progress callback, which is then its ``__cause__``)."""

    code = Result.CANCELLED


class HexFileError(FlashError, ValueError):
    """The file cannot be sent as it stands; nothing was sent.

    ``path`` and ``line`` (1-based, or None for the file as a whole) say
    where, ``reason`` what; ``errors`` lists every (line, reason) found.
    """

    code = Result.INVALID_FILE

    def __init__(self, path: str, line: Optional[int], reason: str,
                 errors: Optional[List[Tuple[int, str]]] = None) -> None:
        self.path, self.line, self.reason = path, line, reason
        self.errors: List[Tuple[int, str]] = list(errors) if errors else ([(line, reason)] if line else [])
        super().__init__(f"{path}:{line}: {reason}" if line is not None else f"{path}: {reason}")

    @classmethod
    def whole(cls, path: str, message: str) -> "HexFileError":
        """The error of the file as a whole, message naming it already."""
        error = cls(path, None, message)
        error.message, error.args = message, (message,)
        return error


class InvalidArgument(FlashError, ValueError):
    """The library refused an argument, or the session is busy with another
    call. Nothing was done."""

    code = Result.INVALID_ARGUMENT


class SeveralDevices(FlashError):
    """Several devices are present and none was named: pass one of
    ``Session.devices()`` or ``first=True``."""

    code = Result.SEVERAL_DEVICES


class OutOfMemory(FlashError, MemoryError):
    """The library ran out of memory; what the call was doing was not done."""

    code = Result.NO_MEMORY


class NotApproved(FlashError, ValueError):
    """The file is not the approved one: its SHA-256 differs from the one
    expected (``HexImage(..., sha256=...)``); nothing was loaded."""

    code = Result.SHA256_MISMATCH


class CommandFailed(FlashError):
    """The device did not acknowledge a command of the five-call library.

    That library reports one false for several causes: the device refused
    it, a transfer failed or timed out, or the device went away. It cannot
    tell which, so ``result`` is None.
    """


_BY_RESULT = {cls.code: cls for cls in (Refused, DeviceNotFound, NotAccessible, TransferFailed, TimedOut,
                                        Cancelled, InvalidArgument, SeveralDevices, OutOfMemory, NotApproved)}


def error_for(result: int, message: str) -> FlashError:
    """The exception for a result code of the flash library (not INVALID_FILE,
    which names its file)."""
    cls: Type[FlashError] = _BY_RESULT.get(result, FlashError)  # type: ignore[arg-type]
    return cls(result, message)
