"""Reading an Intel HEX file whole and checking it before any record is sent.

A record that the library could not send, or a file cut short, is found
here, not after half of the file went into the device.
"""

import binascii
import os
import stat

from .errors import HexFileError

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


def _check_record(text):
    """The reason a record line is not one that can be sent, or None."""
    if text[:1] != b":":
        return "no start code ':' at the start of the record"
    for column, byte in enumerate(text[1:], 2):
        if byte == 0:
            return f"a NUL byte at column {column}"
        if byte >= 0x80:
            return f"not ASCII text: byte {byte:#04x} at column {column}"
        if byte not in _HEX_DIGITS:
            return f"{chr(byte)!r} at column {column} is not a hex digit"
    digits = text[1:]
    if len(digits) % 2:
        return f"an odd number of hex digits ({len(digits)})"
    data = binascii.unhexlify(digits)
    if len(data) < 5:
        return f"{len(data)} bytes; a record has at least 5"
    if data[0] != len(data) - 5:
        return f"byte count {data[0]} but {len(data) - 5} data bytes"
    if sum(data) & 0xFF:
        return f"checksum {data[-1]:02X} is wrong (it should be {(data[-1] - sum(data)) & 0xFF:02X})"
    kind = data[3]
    if kind not in (0x00, *_TYPE_COUNTS):
        return f"record type {kind:02X} is none of 00 to 05"
    if kind in _TYPE_COUNTS and data[0] != _TYPE_COUNTS[kind]:
        return f"record type {kind:02X} carries {_TYPE_COUNTS[kind]} data bytes, not {data[0]}"
    offset = (data[1] << 8) | data[2]
    if kind == 0x00 and offset + data[0] > 0x10000:
        # The format wraps such data to offset 0; objcopy and other readers
        # carry on past 0xFFFF. Either may be what the file's maker meant.
        return (f"data at offset 0x{offset:04X}..0x{offset + data[0] - 1:04X} runs past 0xFFFF, the end of "
                "its 64 KiB window: where it goes is ambiguous; rewrite the file (objcopy -I ihex -O ihex "
                "FILE fixed.hex)")
    length = frame_length(data)
    if length > _FRAME_BYTES:
        return (f"too long for one frame ({length} bytes of {_FRAME_BYTES}); "
                "split it into shorter records (vellix flash does)")
    return None


def _mixed_bases(offset, last, other):
    """The reason data under both kinds of base is refused, each base a
    (name, base, line) triple: objcopy adds them, python's intelhex takes
    the one set last."""
    return (f"data at offset 0x{offset:04X} under two bases: the {last[0]} record of line {last[2]} "
            f"(0x{last[1]:08X}) and the {other[0]} record of line {other[2]} (0x{other[1]:08X}); objcopy adds "
            f"them (0x{last[1] + other[1] + offset:08X}), python's intelhex takes the last "
            f"(0x{last[1] + offset:08X}), so where it goes is ambiguous; rewrite the file with one kind of "
            "address record (objcopy -I ihex -O ihex FILE fixed.hex, if the bases add up)")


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
        raise HexFileError(path, None, "is a directory" if stat.S_ISDIR(mode) else "is not a regular file")
    chunks, total = [], 0
    with os.fdopen(fd, "rb") as f:
        # In pieces: read(n) would set aside all n bytes at once.
        while chunk := f.read(1 << 20):
            total += len(chunk)
            if total > MAX_FILE_BYTES:
                raise HexFileError(path, None, f"is larger than {_size_text(MAX_FILE_BYTES)}: not a firmware file")
            chunks.append(chunk)
    return b"".join(chunks)


def read_hex_file(path):
    """Reads and checks the whole file; returns (line number, record text)
    for every record, in order. Raises HexFileError at the first fault.

    Every record must be one the device can be sent as it stands (start
    code, hex digits, byte count, checksum, a known type, one frame), and
    the file must end with its end-of-file record: a file without one may
    have been cut short. Empty lines are passed over, and so are white space,
    NULs and Ctrl-Z after the end-of-file record (as editors and old tools
    leave them); a line ends with LF, CR LF, or CR in a file without LF.
    """
    path = os.fspath(path)
    records = []
    end_seen = None
    # The last base of each kind, (name, base, line), and the kind set last:
    # readers agree on a file that sets both only while the other is 0.
    bases = {b"02": None, b"04": None}
    last_kind = None
    content = _read_bounded(path)
    # Lines end with LF or CR LF; a file without any LF ends its lines with CR.
    lines = content.split(b"\n") if b"\n" in content else content.split(b"\r")
    for number, line in enumerate(lines, 1):
        if line.endswith(b"\r"):
            line = line[:-1]
        if not line or (end_seen is not None and not line.strip(_TRAILER)):
            continue
        reason = _check_record(line)
        if reason is not None:
            raise HexFileError(path, number, reason)
        if end_seen is not None:
            raise HexFileError(path, number, f"a record after the end-of-file record of line {end_seen}")
        kind = line[7:9]
        if kind == b"01":
            end_seen = number
        elif kind in bases:
            value = int(line[9:13], 16)
            bases[kind] = ("extended segment address", value << 4, number) if kind == b"02" else \
                ("extended linear address", value << 16, number)
            last_kind = kind
        elif kind == b"00" and line[1:3] != b"00" and last_kind is not None:
            other = bases[b"04" if last_kind == b"02" else b"02"]
            if other is not None and other[1] != 0:
                raise HexFileError(path, number, _mixed_bases(int(line[3:7], 16), bases[last_kind], other))
        records.append((number, line.decode("ascii")))
    if not records:
        raise HexFileError(path, None, "holds no records")
    if end_seen is None:
        raise HexFileError(path, None, "has no end-of-file record (:00000001FF): it may have been cut short")
    return records
