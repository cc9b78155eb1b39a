"""The errors this package raises."""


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


class HexFileError(VellixError, ValueError):
    """The file cannot be sent as it stands; nothing was sent.

    ``path`` and ``line`` (1-based, or None for the file as a whole) say
    where, ``reason`` what.
    """

    def __init__(self, path, line, reason):
        self.path, self.line, self.reason = path, line, reason
        where = f"{path}:{line}" if line is not None else f"{path}"
        super().__init__(f"{where}: {reason}")
