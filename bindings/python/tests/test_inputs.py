"""What the package does with input it cannot use: a file that cannot be
sent whole, a record that would be cut, values ctypes would wrap, a library
that is not this one. Each is refused before anything reaches the device."""

import gc
import os
import sys
import threading

import pytest

import vellix
from vellix import Bootloader, HexFileError, LibraryLoadError, Simulation, VellixError, read_hex_file
from vellix import hexfile, simulation


def record(address, kind, data):
    body = bytes([len(data), address >> 8, address & 0xFF, kind]) + bytes(data)
    return ":" + (body + bytes([-sum(body) & 0xFF])).hex().upper()


EOF_RECORD = ":00000001FF"
GOOD = [record(0x10 * i, 0x00, range(0x10 * i, 0x10 * i + 0x10)) for i in range(5)]


def hex_file(tmp_path, lines, name="bad.hex"):
    path = tmp_path / name
    path.write_bytes(b"".join((line if isinstance(line, bytes) else line.encode()) + b"\r\n" for line in lines))
    return path


def assert_nothing_sent(sim):
    assert sim.command_count() == 0
    assert sim.read_flash(0, 0x60) == b"\xff" * 0x60


@pytest.mark.parametrize("line, reason", [
    pytest.param(record(0x50, 0, b"\x01\x02").encode()[:-2] + b"\xff\xfe", "0xFF at column 14 is not a hexadecimal digit", id="a byte not ASCII"),
    pytest.param(b":0200500001\x0002AB", "0x00 at column 12 is not a hexadecimal digit", id="a NUL inside"),
    pytest.param(record(0x50, 0, b"\x01\x02")[:-2] + "00", "checksum", id="checksum"),
    pytest.param(record(0x50, 0, b"\x01\x02") + "0", "odd number", id="odd digits"),
    pytest.param(":0300500001027F", "byte count says 3 data bytes, the line holds 2", id="byte count"),
    pytest.param(":0000", "at least 5", id="too short"),
    pytest.param(record(0x50, 0x06, b""), r"unknown record type 0x06 \(00 to 05 are defined\)", id="record type 06"),
    pytest.param(record(0, 0x04, b"\x01"), "extended linear address record with 1 data bytes, 2 required", id="address record of one byte"),
    pytest.param(record(0, 0x01, b"\x00"), "end-of-file record with 1 data bytes, 0 required", id="end-of-file record with data"),
    pytest.param(record(0x50, 0, b"\x01\x02")[1:], "start code", id="no start code"),
    pytest.param(record(0x50, 0, b"\x01\x02") + " ", "character 0x20 at column 16 is not a hexadecimal digit", id="a blank behind"),
    pytest.param(record(0x50, 0, bytes(60)), "one frame", id="too long for one frame"),
    pytest.param(record(0xFFFE, 0, b"\x01\x02\x03"), "runs past 0xFFFF", id="data past its window"),
])
def test_a_bad_line_stops_the_file_before_anything_is_sent(library, sim, tmp_path, line, reason):
    path = hex_file(tmp_path, GOOD + [line, EOF_RECORD])
    with pytest.raises(HexFileError, match=rf"bad\.hex:6: .*{reason}") as caught:
        Bootloader(library).flash_hex_file(path)
    assert caught.value.line == 6
    assert isinstance(caught.value, VellixError) and isinstance(caught.value, ValueError)
    assert_nothing_sent(sim)


@pytest.mark.parametrize("lines, reason", [
    pytest.param(GOOD, "no end-of-file record", id="cut short"),
    pytest.param(GOOD + [EOF_RECORD, GOOD[0]], r"bad\.hex:7: a record after the end-of-file record of line 6",
                 id="a record after the end"),
    pytest.param([], "no end-of-file record", id="empty"),
    pytest.param(["", ""], "no end-of-file record", id="empty lines only"),
])
def test_a_file_that_is_not_whole_is_refused(library, sim, tmp_path, lines, reason):
    with pytest.raises(HexFileError, match=reason):
        Bootloader(library).flash_hex_file(hex_file(tmp_path, lines))
    assert_nothing_sent(sim)


def test_only_a_regular_file_of_a_bounded_size_is_read(library, sim, tmp_path, monkeypatch):
    with pytest.raises(IsADirectoryError):
        Bootloader(library).flash_hex_file(tmp_path)
    fifo = tmp_path / "fifo.hex"
    os.mkfifo(fifo)
    with pytest.raises(HexFileError, match="is not a regular file"):  # and no wait for a writer
        Bootloader(library).flash_hex_file(fifo)
    path = hex_file(tmp_path, GOOD + [EOF_RECORD], "big.hex")
    monkeypatch.setattr(hexfile, "MAX_FILE_BYTES", path.stat().st_size - 1)
    with pytest.raises(HexFileError, match="is larger than"):
        Bootloader(library).flash_hex_file(path)
    monkeypatch.setattr(hexfile, "MAX_FILE_BYTES", path.stat().st_size)
    assert len(read_hex_file(path)) == 6
    assert_nothing_sent(sim)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="FIFOs")
def test_a_name_swapped_for_a_fifo_is_refused_not_waited_on(tmp_path):
    # The name goes back and forth between the file and a FIFO while it is
    # read; each read is the file or a refusal. A read held in its open is
    # let go through the FIFO's other name, and fails the test.
    plain = hex_file(tmp_path, GOOD + [EOF_RECORD], "plain")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    name = tmp_path / "fw.hex"
    os.link(plain, name)
    done = threading.Event()

    def swap():
        while not done.is_set():
            for kept in (plain, fifo):
                link = tmp_path / (kept.name + ".link")
                os.link(kept, link)
                os.rename(link, name)
                if link.exists():  # a rename onto the same file does nothing
                    os.unlink(link)

    outcomes = {"whole": 0, "refused": 0}

    def read():
        for _ in range(3000):
            try:
                assert len(read_hex_file(name)) == len(GOOD) + 1
                outcomes["whole"] += 1
            except HexFileError as e:
                assert "is not a regular file" in str(e)
                outcomes["refused"] += 1

    swapper = threading.Thread(target=swap, daemon=True)
    reader = threading.Thread(target=read, daemon=True)
    swapper.start()
    reader.start()
    held = False
    while reader.is_alive():
        reader.join(30)  # far longer than 3000 reads take
        if reader.is_alive():
            held = True
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass  # no reader there after all
    done.set()
    swapper.join()
    print(f"3000 reads: {outcomes['whole']} whole, {outcomes['refused']} refused")
    assert not held, "a read waited for the FIFO's writer"
    assert outcomes["whole"] + outcomes["refused"] == 3000


def test_line_ends_and_empty_lines_are_read_as_the_file_has_them(tmp_path):
    path = tmp_path / "mixed.hex"
    path.write_bytes(f"{GOOD[0]}\n\r\n{GOOD[1]}\r\n\n{EOF_RECORD}".encode())  # no end after the last line
    assert read_hex_file(path) == [(1, GOOD[0]), (3, GOOD[1]), (5, EOF_RECORD)]


@pytest.mark.parametrize("text, records", [
    pytest.param(f"{GOOD[0]}\r{GOOD[1]}\r{EOF_RECORD}\r", [(1, GOOD[0]), (2, GOOD[1]), (3, EOF_RECORD)],
                 id="CR-only line ends"),
    pytest.param(f"{GOOD[0]}\n{EOF_RECORD}\n  \t\n\0\0\n\x1a", [(1, GOOD[0]), (2, EOF_RECORD)],
                 id="padding after the end"),
])
def test_files_as_other_tools_write_them_are_read(tmp_path, text, records):
    path = tmp_path / "tools.hex"
    path.write_bytes(text.encode())
    assert read_hex_file(path) == records


def test_padding_before_the_end_is_refused(tmp_path):
    path = tmp_path / "padded.hex"
    path.write_bytes(f"{GOOD[0]}\n\x1a\n{EOF_RECORD}\n".encode())
    with pytest.raises(HexFileError, match=r"padded\.hex:2: no start code"):
        read_hex_file(path)


# The library itself is the oracle: it sends a record exactly when its frame
# fits, and the file check must refuse exactly the others.
def test_a_record_is_too_long_exactly_when_the_library_cannot_send_it(library, sim, tmp_path):
    outcomes = set()
    for fill in (0x20, 0x10):  # 0x10 is escaped in the frame
        for n in range(20, 62):
            line = record(0, 0x00, bytes([fill]) * n)
            assert library.DLL_EraseFlash()
            sent = library.DLL_FlashHexRecord(line)
            path = hex_file(tmp_path, [line, EOF_RECORD], "one.hex")
            if sent:
                assert read_hex_file(path)[0] == (1, line)
            else:
                with pytest.raises(HexFileError, match="one frame"):
                    read_hex_file(path)
            outcomes.add(sent)
    assert outcomes == {True, False}


@pytest.mark.parametrize("text", [":00000001FF\0junk", b":00000001FF\0junk", bytearray(b":00000001FF\0")],
                         ids=["str", "bytes", "bytearray"])
def test_a_record_with_a_nul_is_refused_not_cut(library, sim, text):
    # Cut at the NUL it would be a valid end-of-file record, and acknowledged.
    with pytest.raises(ValueError, match="NUL"):
        library.DLL_FlashHexRecord(text)
    with pytest.raises(ValueError, match="NUL"):
        Bootloader(library).flash_record(text)
    assert sim.command_count() == 0


def test_a_record_that_is_not_ascii_text_is_refused(library, sim):
    with pytest.raises(ValueError, match="not ASCII"):
        library.DLL_FlashHexRecord(":00000001FF\u00e9")
    assert sim.command_count() == 0


@pytest.mark.parametrize("call", [
    pytest.param(lambda lib, sim: lib.DLL_FlashHexRecord(None), id="record None"),
    pytest.param(lambda lib, sim: lib.DLL_FlashHexRecord(0x3A), id="record an int"),
    pytest.param(lambda lib, sim: Bootloader(lib).flash_record(None), id="flash_record None"),
    pytest.param(lambda lib, sim: Bootloader(lib).flash_hex_file(None), id="flash_hex_file None"),
    pytest.param(lambda lib, sim: sim.set_memory_map(None, 0x1000), id="map base None"),
    pytest.param(lambda lib, sim: sim.set_memory_map(0, 4096.0), id="map size a float"),
    pytest.param(lambda lib, sim: sim.set_version(1, None), id="version byte None"),
    pytest.param(lambda lib, sim: sim.inject(None), id="fault None"),
    pytest.param(lambda lib, sim: sim.inject(simulation.SILENT, None), id="fault value None"),
    pytest.param(lambda lib, sim: sim.read_flash(None, 4), id="address None"),
    pytest.param(lambda lib, sim: sim.read_flash(0, "4"), id="count a str"),
    pytest.param(lambda lib, sim: vellix.Library(None), id="library None"),
])
def test_none_and_other_non_values_raise_type_error(library, sim, call):
    with pytest.raises(TypeError):
        call(library, sim)
    assert sim.command_count() == 0


# Each value would wrap silently in ctypes (the comment says into what).
@pytest.mark.parametrize("call", [
    pytest.param(lambda sim: sim.set_memory_map(2**32, 0x1000), id="map base 4 GiB: base 0"),
    pytest.param(lambda sim: sim.set_memory_map(0, 2**32 + 0x1000), id="map size past 4 GiB: 4 KiB"),
    pytest.param(lambda sim: sim.set_memory_map(-1, 0x1000), id="map base -1: 0xFFFFFFFF"),
    pytest.param(lambda sim: sim.set_version(1, 256), id="version byte 256: 0"),
    pytest.param(lambda sim: sim.set_version(-1, 2), id="version byte -1: 255"),
    pytest.param(lambda sim: sim.inject(simulation.WRITE_FAILURES, 2**32), id="fault count 2^32: 0"),
    pytest.param(lambda sim: sim.inject(simulation.DROP_REPLIES, -1), id="fault count -1: 2^32 - 1"),
    pytest.param(lambda sim: sim.inject(2**32 + simulation.SILENT), id="fault 2^32 + SILENT: SILENT"),
    pytest.param(lambda sim: sim.read_flash(2**32, 4), id="address 4 GiB: 0"),
    pytest.param(lambda sim: sim.read_flash(0, -1), id="count -1"),
])
def test_integers_out_of_range_raise_value_error_and_change_nothing(library, sim, call):
    with pytest.raises(ValueError, match="out of range"):
        call(sim)
    assert tuple(library.DLL_GetBootloaderVersion()) == (1, 2, 0)
    assert library.DLL_EraseFlash(), "no fault was set"
    assert sim.read_flash(0x3FFFC, 4) == b"\xff" * 4, "the map is still 256 KiB from 0"


def test_a_read_outside_the_simulated_flash_raises_value_error(sim):
    with pytest.raises(ValueError, match="not inside the simulated flash"):
        sim.read_flash(0x3FFFE, 4)


def test_a_library_that_is_not_this_one_raises_library_load_error(library, tmp_path):
    import _ctypes  # a shared library with none of the exports

    with pytest.raises(LibraryLoadError, match="not the Vellix library: it has no DLL_IsDeviceConnected"):
        vellix.Library(os.path.abspath(_ctypes.__file__))
    with pytest.raises(LibraryLoadError, match="not the simulated library"):
        Simulation(os.environ["VELLIX_LIBRARY"])
    text = tmp_path / "libvellix.so"
    text.write_text("not a library\n")
    with pytest.raises(LibraryLoadError, match="cannot load"):
        vellix.Library(str(text))


# The flash library's session and file: what C would see otherwise is
# another path, another count.
@pytest.mark.parametrize("call, error, words", [
    pytest.param(lambda s: vellix.HexImage(s.library, os.environ["VELLIX_SAMPLE_HEX"] + "\0.bak"), ValueError,
                 "NUL", id="a file path with a NUL"),
    pytest.param(lambda s: s.flash(os.fsencode(os.environ["VELLIX_SAMPLE_HEX"]) + b"\0x"), ValueError, "NUL",
                 id="a flash of a path with a NUL"),
    pytest.param(lambda s: s.open("\\\\?\\hid#vid_04d8&pid_003c#1&simulated\0#x"), ValueError, "NUL",
                 id="a device path with a NUL"),
    pytest.param(lambda s: s.set_window(2 ** 32 + 4), ValueError, "out of range", id="a window past 32 bits"),
    pytest.param(lambda s: s.set_window(-1), ValueError, "out of range", id="a negative window"),
    pytest.param(lambda s: s.set_window(2.7), TypeError, "float", id="a window of 2.7"),
    pytest.param(lambda s: s.set_window(True), TypeError, "bool", id="a window of True"),
    pytest.param(lambda s: s.open(wait="5"), TypeError, "str", id="a wait as text"),
])
def test_what_c_cannot_see_is_refused_before_anything_is_sent(flash_library, flash_sim, call, error, words):
    with vellix.Session(flash_library) as s:
        first = s.devices()[0][0]
        s.open()
        with pytest.raises(error, match=words):
            call(s)
        assert s.message == f"opened {first}"
        s.set_window(4)  # a count that fits is the library's to judge
        with pytest.raises(vellix.FlashError, match="from 1 to 16"):
            s.set_window(17)
    assert flash_sim.read_flash(0xF000, 16) == b"\xff" * 16


def test_a_session_or_file_whose_making_failed_leaves_nothing_to_report(flash_library, tmp_path):
    unraisable = []
    old, sys.unraisablehook = sys.unraisablehook, unraisable.append
    try:
        with pytest.raises(LibraryLoadError):
            vellix.Session("/nonexistent")
        with pytest.raises(ValueError):
            vellix.HexImage(flash_library, str(tmp_path / "a\0b.hex"))
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert not unraisable, [u.exc_value for u in unraisable]


@pytest.mark.parametrize("call, error", [
    pytest.param(lambda fs: fs.set_devices(2 ** 32 + 1), ValueError, id="devices past 32 bits"),
    pytest.param(lambda fs: fs.set_fault(fs.REFUSE_RECORD, 2 ** 32 + 7), ValueError, id="a count past 32 bits"),
    pytest.param(lambda fs: fs.read_flash(2 ** 32, 4), ValueError, id="an address past 32 bits"),
    pytest.param(lambda fs: fs.jumped(0.5), TypeError, id="a device of 0.5"),
])
def test_the_flash_simulation_takes_no_value_that_c_would_wrap(flash_sim, call, error):
    with pytest.raises(error):
        call(flash_sim)
    assert flash_sim.read_flash(0, 4) == b"\xff" * 4
