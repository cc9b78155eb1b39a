"""Reading an Intel HEX file whole and checking it before any record is sent.

A record that the library could not send, or a file cut short, is found
here, not after half of the file went into the device.
"""

import binascii
import errno
import os
import re
import stat

from .errors import HexFileError
from .library import LibraryLoadError

# Far past any device's flash; a bigger input is not a firmware file.
MAX_FILE_BYTES = 256 * 1024 * 1024

# One record goes out as one 64-byte frame: SOH, the command byte 03, the
# record's bytes and the CRC, with 01, 04 and 10 escaped, then EOT.
_FRAME_BYTES = 64
_ESCAPED = (0x01, 0x04, 0x10)
_RECORD_COMMAND = 0x03
# Data bytes each record type carries; data records any number.
_TYPE_COUNTS = {0x01: 0, 0x02: 2, 0x03: 4, 0x04: 2, 0x05: 4}
_HEX_DIGITS = frozenset(b"0123456789ABCDEFabcdef")
# What may follow the end-of-file record: padding, not records.
_TRAILER = b" \t\r\x0b\x0c\x00\x1a"


def frame_length(record_bytes):
    """Bytes the record's frame takes, SOH to EOT."""
    payload = bytes([_RECORD_COMMAND]) + bytes(record_bytes)
    crc = binascii.crc_hqx(payload, 0)
    body = payload + bytes([crc & 0xFF, crc >> 8])
    return 2 + sum(2 if b in _ESCAPED else 1 for b in body)


_TYPE_NAMES = {0x00: "data", 0x01: "end-of-file", 0x02: "extended segment address", 0x03: "start segment address",
               0x04: "extended linear address", 0x05: "start linear address"}


def _check_record(text):
    """(the record's bytes, None), or (None, the reason the line is not a
    record), in the flash library's words."""
    if text[:1] != b":":
        c = text[0]
        shown = f"'{chr(c)}'" if 0x20 <= c < 0x7F else f"byte 0x{c:02X}"
        return None, f"no start code: the line begins with {shown}, not ':'"
    digits = text[1:]
    for column, byte in enumerate(digits, 2):
        if byte not in _HEX_DIGITS:
            shown = f"'{chr(byte)}'" if 0x21 <= byte < 0x7F else f"0x{byte:02X}"
            return None, f"character {shown} at column {column} is not a hexadecimal digit"
    if len(digits) % 2:
        return None, f"odd number of hexadecimal digits ({len(digits)}): the last pair is incomplete"
    data = binascii.unhexlify(digits)
    if len(data) < 5:
        return None, f"too short: {len(data)} bytes, a record has at least 5"
    if data[0] != len(data) - 5:
        return None, f"byte count says {data[0]} data bytes, the line holds {len(data) - 5}"
    if sum(data) & 0xFF:
        return None, f"checksum 0x{data[-1]:02X}, 0x{(0x100 - (sum(data[:-1]) & 0xFF)) & 0xFF:02X} expected"
    kind = data[3]
    if kind not in _TYPE_NAMES:
        return None, f"unknown record type 0x{kind:02X} (00 to 05 are defined)"
    offset = (data[1] << 8) | data[2]
    if kind in _TYPE_COUNTS:
        if data[0] != _TYPE_COUNTS[kind]:
            return None, f"{_TYPE_NAMES[kind]} record with {data[0]} data bytes, {_TYPE_COUNTS[kind]} required"
        if offset:
            return None, f"{_TYPE_NAMES[kind]} record with address field {offset:04X}, 0000 required"
    return data, None


def _frame_problem(data):
    length = frame_length(data)
    if length > _FRAME_BYTES:
        return (f"too long for one frame ({length} bytes of {_FRAME_BYTES}); "
                "split it into shorter records (vellix flash does)")
    return None


_BASE_NAMES = {0x02: "extended segment address", 0x04: "extended linear address"}


def _mixed_bases(offset, mode, last, other):
    """The reason data under both kinds of base is refused, `last` and
    `other` (base, line) of the kind set last and of the other: objcopy adds
    them, python's intelhex takes the one set last."""
    other_mode = 0x04 if mode == 0x02 else 0x02
    return (f"data at offset 0x{offset:04X} under two bases: the {_BASE_NAMES[mode]} record of line {last[1]} "
            f"(0x{last[0]:08X}) and the {_BASE_NAMES[other_mode]} record of line {other[1]} (0x{other[0]:08X}); "
            f"objcopy adds them (0x{last[0] + other[0] + offset:08X}), python's intelhex takes the last "
            f"(0x{last[0] + offset:08X}), so where it goes is ambiguous")


def _lines(content):
    """(line number, line) as the flash library cuts them: at LF, CR LF or
    a CR alone, after the padding at the end."""
    content = content.rstrip(_TRAILER + b"\n")
    if not content:
        return []
    return list(enumerate(re.split(rb"\r\n|\n|\r", content), 1))


def _check_file(path, content):
    """Every (line, reason) the flash library would find, in line order, or
    a whole-file message; the pure reader for where that library is not
    loaded, with its rules and words."""
    errors = []
    end_seen = 0
    base, segment = 0, False
    # The last base of each kind, (base, line), and the kind set last:
    # readers agree on a file that sets both only while the other is 0.
    bases, mode = {}, None
    pieces = []  # (address, line, length) of the data
    lines = _lines(content)
    for number, line in lines:
        if not line:
            continue
        if end_seen:
            errors.append((number, f"a record after the end-of-file record of line {end_seen}"))
            continue
        data, reason = _check_record(line)
        if reason is not None:
            errors.append((number, reason))
            continue
        kind, offset = data[3], (data[1] << 8) | data[2]
        if kind == 0x00:
            if offset + data[0] > 0x10000:
                errors.append((number, f"data at offset 0x{offset:04X}..0x{offset + data[0] - 1:04X} runs past "
                                       f"0xFFFF, the end of its 64 KiB {'segment' if segment else 'window'}: the "
                                       "format wraps it to offset 0, objcopy and other readers carry on past it, "
                                       "so where it goes is ambiguous"))
                continue
            other = bases.get(0x04 if mode == 0x02 else 0x02) if mode else None
            if data[0] and other is not None and other[0] != 0:
                errors.append((number, _mixed_bases(offset, mode, bases[mode], other)))
                continue
            if data[0]:
                pieces.append((base + offset, number, data[0]))
        elif kind == 0x01:
            end_seen, base, segment = number, 0, False
            bases, mode = {}, None
        elif kind == 0x02:
            base, segment = ((data[4] << 8) | data[5]) << 4, True
            bases[kind], mode = (base, number), kind
        elif kind == 0x04:
            base, segment = ((data[4] << 8) | data[5]) << 16, False
            bases[kind], mode = (base, number), kind
    if not end_seen:
        errors.append((max(len(lines), 1), "no end-of-file record (:00000001FF)"))
    # Two records writing the same address: the later line is named once.
    reach, reacher, named = 0, None, set()
    for address, number, length in sorted(pieces):
        end = address + length
        if reacher is not None and address < reach:
            later, earlier = max(number, reacher), min(number, reacher)
            if later not in named:
                named.add(later)
                errors.append((later, f"data at 0x{address:08X}..0x{min(reach, end) - 1:08X} overlaps the data of "
                                      f"line {earlier}" + (" itself" if earlier == later else "")))
        if end > reach:
            reach, reacher = end, number
    errors.sort(key=lambda e: e[0])
    if not errors and not pieces:
        return [], f"{path} holds no data; nothing to flash"
    return errors, None


def _size_text(n):
    return f"{n // 2**20} MiB" if n >= 2**20 else f"{n} bytes"


def _read_bounded(path):
    """The file's bytes: a regular file only (a FIFO would be opened without
    waiting for a writer, then refused), at most MAX_FILE_BYTES."""
    # Windows has no O_NONBLOCK (nor FIFOs to wait on), and needs O_BINARY
    # for the bytes as they are.
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    try:
        mode = os.fstat(fd).st_mode
    except BaseException:
        os.close(fd)
        raise
    if not stat.S_ISREG(mode):
        os.close(fd)
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        raise HexFileError.whole(path, f"{path} is not a regular file (a device, pipe or socket): give an Intel HEX file")
    chunks, total = [], 0
    with os.fdopen(fd, "rb") as f:
        # In pieces: read(n) would set aside all n bytes at once.
        while chunk := f.read(1 << 20):
            total += len(chunk)
            if total > MAX_FILE_BYTES:
                raise HexFileError.whole(path, f"{path} is larger than {_size_text(MAX_FILE_BYTES)}, more than any "
                                               "device's flash as HEX text")
            chunks.append(chunk)
    return b"".join(chunks)


def _check_with_library(path, content, library):
    """The flash library's verdict on the text, or False where no library
    is loaded (and none is to be had by default)."""
    from . import flash  # the flash layer loads this module's readers

    if library is False:
        return False
    if library is None:
        try:
            library = flash.default_flash_library()
        except LibraryLoadError:
            return False
    flash.HexImage.from_text(content, library, name=path).close()
    return True


def read_hex_file(path, library=None):
    """Reads and checks the whole file; returns (line number, record text)
    for every record, in order. Raises HexFileError, with every error
    found, before anything is sent, and the system's OSError for a file
    that cannot be read.

    The check is the flash library's, in its words (library: a FlashLibrary
    or its path; by default the one default_flash_library finds; False for
    none), so that
    a file reads the same here as in the flasher; where none is loaded, a
    reader of this package's own applies the same rules. Either way every
    record must fit one frame as it stands, since the five-call library
    sends the file's records unsplit. Lines end with LF, CR LF or CR;
    empty lines are passed over, and so are white space, NULs and Ctrl-Z
    at the end of the file.
    """
    path = os.fsdecode(os.fspath(path))
    content = _read_bounded(path)
    if not _check_with_library(path, content, library):
        errors, whole = _check_file(path, content)
        if whole is not None:
            raise HexFileError.whole(path, whole)
        if errors:
            raise HexFileError(path, errors[0][0], errors[0][1], errors)
    records = []
    for number, line in _lines(content):
        if not line:
            continue
        data = binascii.unhexlify(line[1:])
        problem = _frame_problem(data)
        if problem is not None:
            raise HexFileError(path, number, problem)
        records.append((number, line.decode("ascii")))
    return records
