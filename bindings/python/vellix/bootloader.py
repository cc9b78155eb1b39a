"""The convenience layer: exceptions instead of bare booleans."""

import os

from .errors import CommandFailed, DeviceNotFound, HexFileError, VellixError  # noqa: F401
from .hexfile import read_hex_file
from .bundled import bundled_library
from .library import Library, VersionBytes


_BASE_ZERO = ":020000040000FA"


class Bootloader:
    """One device, driven through the library. Each call stands alone."""

    def __init__(self, library=None):
        """library: a Library, or the library's absolute path; by default the
        one this package carries (bundled_library())."""
        if library is None:
            library = bundled_library("vellix")
        self.library = library if isinstance(library, Library) else Library(library)

    def connected(self) -> bool:
        return self.library.DLL_IsDeviceConnected()

    def require_device(self):
        if not self.connected():
            raise DeviceNotFound("no bootloader device (04D8:003C) is present")

    def erase(self):
        self.require_device()
        if not self.library.DLL_EraseFlash():
            raise CommandFailed(
                "the erase was not acknowledged: refused by the device or a failed transfer "
                "(the library cannot tell which)")

    def flash_record(self, record, where=None):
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
        records = read_hex_file(path)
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
        self.require_device()
        return self.library.DLL_GetBootloaderVersion()

    def run(self):
        """Starts the application; the device then leaves its bootloader."""
        self.require_device()
        self.library.DLL_JumpToApplication()
