"""Files that set both kinds of base (tests/data/mixed_bases.txt, the table
the engine's reader is tested on too): Python's reader and the flash
library's refuse a data record exactly where objcopy and python's intelhex
read it at different addresses, and flash what they take where both put it."""
import os
import subprocess

import pytest

from vellix import HexFileError, flash_file, read_hex_file
from vellix.flash import HexImage


def record(kind, offset, data):
    body = bytes([len(data), offset >> 8, offset & 0xFF, kind]) + bytes(data)
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper()


def table():
    with open(os.path.join(os.environ["VELLIX_TEST_DATA"], "mixed_bases.txt"), encoding="ascii") as f:
        for row in f:
            if not row.strip() or row.startswith("#"):
                continue
            name, refused, *items = row.split()
            lines = [record(int(k, 16), int(o, 16), bytes.fromhex(d)) for k, o, d in (i.split(":") for i in items)]
            yield pytest.param(lines + [":00000001FF"], None if refused == "-" else int(refused), id=name)


def oracles(path, tmp_path):
    """{address: byte} as objcopy and as intelhex read the file."""
    import intelhex
    out = tmp_path / "objcopy.hex"
    subprocess.run(["objcopy", "-I", "ihex", "-O", "ihex", str(path), str(out)], check=True)
    return [dict(intelhex.IntelHex(str(p)).todict()) for p in (out, path)]


@pytest.mark.parametrize("lines, refused", table())
def test_data_under_two_bases_is_refused_where_the_readers_disagree(flash_library, flash_sim, tmp_path, lines,
                                                                    refused):
    path = tmp_path / "mixed.hex"
    path.write_text("\n".join(lines) + "\n")
    by_objcopy, by_intelhex = oracles(path, tmp_path)
    by_intelhex.pop("start_addr", None)
    by_objcopy.pop("start_addr", None)
    assert (by_objcopy == by_intelhex) == (refused is None), "the table is wrong: the oracles say otherwise"
    if refused is not None:
        with pytest.raises(HexFileError, match=rf"mixed\.hex:{refused}: .*under two bases.*ambiguous") as python:
            read_hex_file(path)
        assert python.value.line == refused
        with pytest.raises(HexFileError, match="under two bases") as library:
            HexImage(flash_library, path)
        assert library.value.line == refused
        assert flash_sim.read_flash(0, 16) == b"\xff" * 16
        return
    assert [n for n, _ in read_hex_file(path)] == list(range(1, len(lines) + 1))
    flash_file(path, library=flash_library, device=None, wait=0)
    for address, byte in by_intelhex.items():
        assert flash_sim.read_flash(address, 1) == bytes([byte]), hex(address)
