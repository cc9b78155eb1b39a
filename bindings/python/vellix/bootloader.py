"""The convenience layer: exceptions instead of bare booleans."""

import os

from .library import Library, VersionBytes


class VellixError(Exception):
    """Base of the errors this package raises."""


class DeviceNotFound(VellixError):
    """No bootloader device (04D8:003C) is present."""


class CommandFailed(VellixError):
    """The device did not acknowledge a command.

    The library reports one false for several causes: the device refused
    it, a transfer failed or timed out, or the device went away. It cannot
    tell which.
    """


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
        """Sends every record of an Intel HEX file, in order; returns the count."""
        path = os.fspath(path)
        self.require_device()
        count = 0
        with open(path, "rb") as f:
            for number, line in enumerate(f, 1):
                line = line.rstrip(b"\r\n")
                if not line:
                    continue
                self.flash_record(line.decode("ascii"), f"{path}:{number}")
                count += 1
        return count

    def version(self) -> VersionBytes:
        self.require_device()
        return self.library.DLL_GetBootloaderVersion()

    def run(self):
        """Starts the application; the device then leaves its bootloader."""
        self.require_device()
        self.library.DLL_JumpToApplication()
