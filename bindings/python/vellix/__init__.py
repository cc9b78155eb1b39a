r"""Python host for the Vellix libraries: the five exports (Vellix.dll,
libvellix.so, or the simulated libvellix-sim.so) and the flash library
(VellixFlash.dll, libvellix-flash.so, or the simulated
libvellix-flash-sim.so).

Three layers:

* ``Session`` and ``flash_file`` (module ``vellix.flash``) flash a whole
  file over one link to the device, with progress and cancel: the choice
  for a host that flashes files.
* ``Library`` mirrors the five exports one to one (booleans are the C
  library's one-byte ``bool``, never a 32-bit BOOL; the C calling
  convention, so it is loaded with ``ctypes.CDLL``, not ``WinDLL``).
* ``Bootloader`` raises clear exceptions instead of returning ``False``.

The library is loaded by absolute path only, so no other copy on the search
path is ever picked up. The wheel carries the libraries, and then
``Bootloader()`` and ``Simulation()`` load its own (``bundled_library``)::

    from vellix import Bootloader
    boot = Bootloader("/opt/vellix/lib/libvellix.so")
    boot.erase()
    boot.flash_hex_file("firmware.hex")
    print(boot.version())
    boot.run()

On Windows a process loads only a DLL of its own bitness. Given the release
folder (``Bootloader(r"C:\Vellix-0.1.0-windows")``), the build for this
Python is chosen: ``x64\Vellix.dll`` for a 64-bit Python, ``x86\Vellix.dll``
for a 32-bit one. A library of the other bitness raises ``LibraryLoadError``
that says which to load instead.
"""

__version__ = "0.1.0"

from .errors import (Cancelled, CommandFailed, DeviceNotFound, Error, FlashError, HexFileError, InvalidArgument,
                     NotAccessible, NotApproved, OutOfMemory, Refused, Result, SeveralDevices, TimedOut,
                     TransferFailed, VellixError)
from .library import Library, LibraryLoadError, VersionBytes
from .bootloader import Bootloader
from .hexfile import read_hex_file
from .simulation import Simulation
from .bundled import bundled_library
from .flash import (Fault, FlashLibrary, FlashSimulation, HexImage, Session, default_flash_library, flash_file)

__all__ = [
    "__version__",
    "Error",
    "VellixError",
    "Result",
    "FlashError",
    "Refused",
    "DeviceNotFound",
    "NotAccessible",
    "TransferFailed",
    "TimedOut",
    "Cancelled",
    "HexFileError",
    "InvalidArgument",
    "SeveralDevices",
    "OutOfMemory",
    "NotApproved",
    "CommandFailed",
    "LibraryLoadError",
    "Library",
    "VersionBytes",
    "Bootloader",
    "read_hex_file",
    "Simulation",
    "bundled_library",
    "Fault",
    "FlashLibrary",
    "FlashSimulation",
    "HexImage",
    "Session",
    "default_flash_library",
    "flash_file",
]
