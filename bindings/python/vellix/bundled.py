"""The libraries a built package (the wheel) carries in its folder ``_libs``.

``bundled_library("vellix")`` is the real device's library,
``bundled_library("vellix-sim")`` the simulated one: each an absolute path,
so that no other copy on the search path stands in for it. A package run
from its sources carries none, and is given the library's path instead.
"""

import glob
import os
import sys

from . import _bitness
from .library import LibraryLoadError

LIBS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_libs")
# The Windows DLLs by library, in the folder of the interpreter's bitness.
WINDOWS_NAMES = {"vellix": "Vellix.dll", "vellix-sim": "VellixSim.dll",
                 "vellix-flash": "VellixFlash.dll", "vellix-flash-sim": "VellixFlashSim.dll"}


def bundled_library(name="vellix"):
    """The absolute path of the library ``name`` in this package; raises
    LibraryLoadError when the package carries no such library."""
    if sys.platform == "win32":
        folder = _bitness.RELEASE_FOLDERS[_bitness.interpreter_bits()]
        found = [os.path.join(LIBS_DIR, folder, WINDOWS_NAMES.get(name, f"{name}.dll"))]
        found = [f for f in found if os.path.isfile(f)]
    else:
        # Named by its SONAME (libvellix.so.0): a wheel holds no links.
        found = sorted(glob.glob(os.path.join(glob.escape(LIBS_DIR), f"lib{glob.escape(name)}.so.*")))
    if len(found) != 1:
        have = sorted(os.listdir(LIBS_DIR)) if os.path.isdir(LIBS_DIR) else []
        raise LibraryLoadError(
            f"this vellix package carries no library {name!r} (it has {', '.join(have) or 'none'}): "
            f"install the wheel built for this platform, or give the library's path")
    return found[0]
