"""The package as Python code expects it: one exception tree, resources
closed as Python closes them, messages in Python's words, and one verdict
on a HEX file whichever reader gives it."""
import os
import sys
import threading

import pytest

import vellix
from vellix import hexfile


def line(offset, kind, data):
    body = bytes([len(data), offset >> 8, offset & 0xFF, kind]) + bytes(data)
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper()


EOF_LINE = ":00000001FF"
DATA = line(0x10, 0, range(16))

# Files each reader must judge alike: the flash library is the oracle.
FILES = {
    "good": [DATA, EOF_LINE],
    "bad checksum": [DATA[:-2] + "00", EOF_LINE],
    "not hex": [DATA[:5] + "ZZ" + DATA[7:], EOF_LINE],
    "a byte not ASCII": [DATA + "\u00e9", EOF_LINE],
    "odd digits": [DATA + "0", EOF_LINE],
    "too short": [":0000", EOF_LINE],
    "byte count": [":0300500001027F", EOF_LINE],
    "type 06": [line(0, 6, b""), EOF_LINE],
    "address record of one byte": [line(0, 4, b"\x01"), EOF_LINE],
    "address record with an offset": [line(0x10, 4, b"\x00\x01"), EOF_LINE],
    "no start code": [DATA[1:], EOF_LINE],
    "past its window": [line(0xFFFE, 0, b"\x01\x02\x03"), EOF_LINE],
    "past its segment": [line(0, 2, b"\x10\x00"), line(0xFFFE, 0, b"\x01\x02\x03"), EOF_LINE],
    "overlap": [DATA, line(0x18, 0, b"\x01\x02"), EOF_LINE],
    "overlap through a base": [line(0, 4, b"\x00\x01"), DATA, line(0, 2, b"\x10\x00"), DATA, EOF_LINE],
    "cut short": [DATA],
    "a record after the end": [DATA, EOF_LINE, DATA],
    "no data": [EOF_LINE],
    "empty": [],
    "several errors": [DATA[:-2] + "00", "x", DATA, EOF_LINE],
    "padding after the end": [DATA, EOF_LINE, " \t", "\0\x1a"],
    "CR alone": [DATA + "\r" + EOF_LINE],
}


def verdict(read):
    try:
        return "ok", len(read())
    except vellix.HexFileError as e:
        return str(e), e.line, e.errors


@pytest.mark.parametrize("name", FILES)
def test_both_readers_give_one_verdict_in_the_same_words(flash_library, tmp_path, name):
    path = tmp_path / "fw.hex"
    path.write_bytes("".join(x + "\n" for x in FILES[name]).encode("utf-8"))
    by_library = verdict(lambda: vellix.read_hex_file(path, library=flash_library))
    pure = verdict(lambda: vellix.read_hex_file(path, library=False))
    assert pure == by_library
    # And the flash itself refuses it as the reader does.
    flashed = verdict(lambda: [None] * vellix.HexImage(flash_library, path).records)
    assert flashed[0] == "ok" if by_library[0] == "ok" else flashed == by_library


def test_without_a_flash_library_the_reader_is_this_packages_own(monkeypatch, tmp_path):
    monkeypatch.delenv("VELLIX_FLASH_LIBRARY", raising=False)
    path = tmp_path / "fw.hex"
    path.write_text("\n".join(FILES["bad checksum"]) + "\n")
    with pytest.raises(vellix.HexFileError, match=r"fw\.hex:1: checksum 0x00, 0x.. expected"):
        vellix.read_hex_file(path)
