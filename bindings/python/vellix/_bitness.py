"""Which build of the library this Python can load.

A process loads only a library of its own bitness: a 64-bit Python the x64
DLL, a 32-bit Python the x86 one, whatever the bitness of Windows itself.
The Windows release holds both, in its folders ``x86`` and ``x64``.
"""

import os
import stat
import struct

RELEASE_FOLDERS = {32: "x86", 64: "x64"}
LIBRARY_NAME = "Vellix.dll"
_PE_OFFSET_LIMIT = 1 << 20  # where a PE header can sensibly start in the file


def interpreter_bits():
    return struct.calcsize("P") * 8


def library_bits(path):
    """32 or 64 for a PE (Windows) or ELF file; None when the file is
    neither, is no regular file, or cannot be read, and loading it will tell."""
    try:
        # Opened without waiting: a FIFO given as the library would otherwise
        # block here until something writes to it.
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    except OSError:
        return None
    try:
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return None
            head = f.read(64)
            if head[:4] == b"\x7fELF" and len(head) > 4:
                return {1: 32, 2: 64}.get(head[4])
            if head[:2] != b"MZ" or len(head) < 64:
                return None
            offset = struct.unpack_from("<I", head, 0x3C)[0]
            if offset > _PE_OFFSET_LIMIT:
                return None
            f.seek(offset)
            pe = f.read(26)
    except OSError:
        return None
    # The signature, the 20-byte file header, then the optional header's magic.
    if len(pe) < 26 or pe[:4] != b"PE\0\0":
        return None
    return {0x10B: 32, 0x20B: 64}.get(struct.unpack_from("<H", pe, 24)[0])


def choose(path, name=LIBRARY_NAME):
    """(the library to load, a problem or None). A folder is taken for the
    Windows release: its copy (named name) for this interpreter's bitness is
    chosen. A file of the other bitness is a problem that says what to load
    instead; so is anything but a regular file (a FIFO would block the
    loader)."""
    want = interpreter_bits()
    folder = RELEASE_FOLDERS[want]
    if os.path.isdir(path):
        chosen = os.path.join(path, folder, name)
        if not os.path.isfile(chosen):
            return chosen, (
                f"{path} is a folder without {os.path.join(folder, name)}, the build a "
                f"{want}-bit Python loads: give the library's own path, or the release folder "
                f"that holds x86 and x64")
        path = chosen
    if os.path.exists(path) and not os.path.isfile(path):
        return path, f"{path} is not a regular file: give the library's own path"
    got = library_bits(path)
    if got is None or got == want:
        return path, None
    problem = (f"{path} is a {got}-bit library and this Python is {want}-bit; a process "
               f"loads only a library of its own bitness")
    here = os.path.dirname(path)
    sibling = os.path.join(os.path.dirname(here), folder, os.path.basename(path))
    if os.path.basename(here).lower() == RELEASE_FOLDERS[got] and library_bits(sibling) == want:
        return path, f"{problem}: load {sibling} instead"
    return path, (f"{problem}: load the {folder} build of the library (the release's {folder} "
                  f"folder), or use a {got}-bit Python")
