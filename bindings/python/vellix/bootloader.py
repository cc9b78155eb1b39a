"""The convenience layer: exceptions instead of bare booleans."""

import os

from .errors import CommandFailed, DeviceNotFound, HexFileError, VellixError  # noqa: F401
from .hexfile import read_hex_file
from .bundled import bundled_library
from .library import Library, VersionBytes


_BASE_ZERO = ":020000040000FA"


class Bootloader:
    """One device, driven through the five-call library (Vellix.dll,
    libvellix.so), which finds and opens it again for every call. Failures
    raise DeviceNotFound or CommandFailed (the library cannot tell a refusal
    from a failed transfer)."""

    def __init__(self, library=None, flash_library=None):
        """library: a Library, or the library's absolute path; by default the
        one this package carries (bundled_library()). flash_library: the
        flash library that checks files (as read_hex_file takes it)."""
        self.flash_library = flash_library
        if library is None:
            library = bundled_library("vellix")
        self.library = library if isinstance(library, Library) else Library(library)

    def __repr__(self) -> str:
        return f"<vellix.Bootloader {self.library.path!r}>"

    def connected(self) -> bool:
        """True while a bootloader device is present."""
        return self.library.DLL_IsDeviceConnected()

    def require_device(self):
        """Raises DeviceNotFound unless a device is present."""
        if not self.connected():
            raise DeviceNotFound("no bootloader device (04D8:003C) is present")

    def erase(self):
        """Erases the application flash; CommandFailed when not acknowledged."""
        self.require_device()
        if not self.library.DLL_EraseFlash():
            raise CommandFailed(
                "the erase was not acknowledged: refused by the device or a failed transfer "
                "(the library cannot tell which)")

    def flash_record(self, record, where=None):
        """Sends one record; where names it in the error (e.g. file:line)."""
        if not self.library.DLL_FlashHexRecord(record):
            self.require_device()
            place = f" ({where})" if where else ""
            raise CommandFailed(
                f"record {record.strip()!r}{place} was not acknowledged: refused by the device, "
                "not sendable, or a failed transfer (the library cannot tell which)")

    def flash_hex_file(self, path):
        """Sends every record of an Intel HEX file, in order; returns the count.

        The whole file is read and checked first (see read_hex_file): a file
        that cannot be sent as it stands raises HexFileError before the
        device is touched. Data before any address record is preceded by an
        extended linear address record of 0 (not counted), so that it lands
        where the file says whatever base the device kept.
        """
        records = read_hex_file(path, library=self.flash_library)
        self.require_device()
        base_set = False
        for number, record in records:
            kind = record[7:9]
            if kind in ("02", "04"):
                base_set = True
            elif kind == "00" and not base_set:
                # The device keeps the base it was last sent, perhaps by a run
                # cut short: data before any address record means base 0.
                self.flash_record(_BASE_ZERO, f"the address base set to 0 before {os.fspath(path)}:{number}")
                base_set = True
            self.flash_record(record, f"{os.fspath(path)}:{number}")
        return len(records)

    def version(self) -> VersionBytes:
        """The bootloader's version bytes."""
        self.require_device()
        return self.library.DLL_GetBootloaderVersion()

    def run(self):
        """Starts the application; the device then leaves its bootloader."""
        self.require_device()
        self.library.DLL_JumpToApplication()
