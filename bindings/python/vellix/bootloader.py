"""The convenience layer: exceptions instead of bare booleans."""

import os

from .errors import CommandFailed, DeviceNotFound, HexFileError, VellixError  # noqa: F401
from .hexfile import read_hex_file
from .library import Library, VersionBytes


class Bootloader:
    """One device, driven through the library. Each call stands alone."""

    def __init__(self, library):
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
        device is touched.
        """
        records = read_hex_file(path)
        self.require_device()
        for number, record in records:
            self.flash_record(record, f"{os.fspath(path)}:{number}")
        return len(records)

    def version(self) -> VersionBytes:
        self.require_device()
        return self.library.DLL_GetBootloaderVersion()

    def run(self):
        """Starts the application; the device then leaves its bootloader."""
        self.require_device()
        self.library.DLL_JumpToApplication()
