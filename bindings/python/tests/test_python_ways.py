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


SAMPLE = os.environ.get("VELLIX_SAMPLE_HEX", "")


@pytest.mark.parametrize("setup, call, cls, builtin", [
    pytest.param(lambda sim: sim.set_devices(0), lambda lib: vellix.flash_file(SAMPLE, library=lib, wait=0),
                 vellix.DeviceNotFound, None, id="none present, flash_file"),
    pytest.param(lambda sim: sim.set_devices(0), lambda lib: vellix.Session(lib).open(),
                 vellix.DeviceNotFound, None, id="none present, Session.open"),
    pytest.param(lambda sim: None, lambda lib: vellix.Session(lib).erase(),
                 vellix.DeviceNotFound, None, id="none open, Session.erase"),
    pytest.param(lambda sim: sim.set_fault(vellix.Fault.SILENT_AFTER, 5),
                 lambda lib: vellix.flash_file(SAMPLE, library=lib), vellix.TimedOut, TimeoutError, id="time-out"),
    pytest.param(lambda sim: sim.set_fault(vellix.Fault.INACCESSIBLE, 1),
                 lambda lib: vellix.flash_file(SAMPLE, library=lib), vellix.NotAccessible, PermissionError,
                 id="inaccessible"),
    pytest.param(lambda sim: sim.set_fault(vellix.Fault.REFUSE_RECORD, 3),
                 lambda lib: vellix.flash_file(SAMPLE, library=lib), vellix.Refused, None, id="refused"),
    pytest.param(lambda sim: sim.set_devices(2), lambda lib: vellix.flash_file(SAMPLE, library=lib),
                 vellix.SeveralDevices, None, id="several"),
    pytest.param(lambda sim: None, lambda lib: vellix.Session(lib).set_window(17),
                 vellix.InvalidArgument, ValueError, id="window 17"),
])
def test_each_result_has_its_class_under_one_base(flash_library, flash_sim, setup, call, cls, builtin):
    setup(flash_sim)
    with pytest.raises(cls) as e:
        call(flash_library)
    assert isinstance(e.value, vellix.Error) and isinstance(e.value, vellix.FlashError)
    assert e.value.result is cls.code and isinstance(e.value.result, vellix.Result)
    assert builtin is None or isinstance(e.value, builtin)


def test_the_five_call_library_raises_the_same_device_not_found(library, sim):
    sim.detach()
    with pytest.raises(vellix.DeviceNotFound) as e:
        vellix.Bootloader(library).erase()
    assert e.value.result is vellix.Result.NO_DEVICE


@pytest.mark.parametrize("read", [
    pytest.param(lambda lib, p: vellix.flash_file(p, library=lib), id="flash_file"),
    pytest.param(lambda lib, p: vellix.Session(lib).flash(p), id="Session.flash"),
    pytest.param(lambda lib, p: vellix.HexImage(lib, p), id="HexImage"),
    pytest.param(lambda lib, p: vellix.read_hex_file(p, library=lib), id="read_hex_file"),
    pytest.param(lambda lib, p: vellix.read_hex_file(p, library=False), id="read_hex_file alone"),
])
@pytest.mark.parametrize("name, error", [("nope.hex", FileNotFoundError), (".", IsADirectoryError)])
def test_a_file_that_cannot_be_read_is_the_systems_oserror(flash_library, flash_sim, tmp_path, read, name, error):
    with pytest.raises(error) as e:
        read(flash_library, str(tmp_path / name))
    assert not isinstance(e.value, vellix.HexFileError)
    assert e.value.filename == str(tmp_path / name)


def test_close_frees_everything_and_again_does_nothing(flash_library, flash_sim):
    with vellix.Session(flash_library) as s:
        s.open()
        s.close()
        assert s.closed and flash_sim.open_handles() == 0
        s.close()
    s.close()  # after the with block too
    with pytest.raises(ValueError, match="closed"):
        s.erase()
    with vellix.Session(flash_library) as s:
        s.open()
        s.close_device()
        with pytest.raises(vellix.DeviceNotFound):
            s.erase()
        s.open()
        s.erase()


def test_an_image_is_a_context_manager_and_loads_from_memory(flash_library, flash_sim):
    with open(SAMPLE, "rb") as f:
        text = f.read()
    with vellix.HexImage(flash_library, SAMPLE) as from_file, \
            vellix.HexImage.from_text(text.decode(), flash_library, name="sample") as from_text:
        assert (from_text.records, from_text.crc32) == (from_file.records, from_file.crc32)
        assert "422 records" in repr(from_file)
        with vellix.Session(flash_library) as s:
            s.open()
            assert s.flash(from_text) == 422
    assert from_file.closed and from_text.closed and "closed" in repr(from_text)
    with pytest.raises(vellix.HexFileError, match=r"^sample:1: checksum 0x00, 0x.. expected"):
        vellix.HexImage.from_text(FILES["bad checksum"][0] + "\n" + EOF_LINE, flash_library, name="sample")
    with pytest.raises(vellix.HexFileError, match="^mem holds no data"):
        vellix.HexImage.from_text(EOF_LINE, flash_library, name="mem")


def test_every_entry_point_defaults_to_the_same_flash_library(flash_library, flash_sim, monkeypatch):
    monkeypatch.setenv("VELLIX_FLASH_LIBRARY", flash_library.path)
    with vellix.Session() as s:
        s.open()
        assert s.flash(SAMPLE) == 422
    with vellix.HexImage(None, SAMPLE) as image:
        assert image.records == 422
    monkeypatch.delenv("VELLIX_FLASH_LIBRARY")
    with pytest.raises(vellix.LibraryLoadError, match="VELLIX_FLASH_LIBRARY"):
        vellix.Session()


def test_a_cancel_stops_the_running_call_and_not_the_next(flash_library, flash_sim):
    with vellix.Session(flash_library) as s:
        s.open()
        s.cancel()  # no call runs: nothing to stop
        s.erase()

        def progress(done, _total):
            if done == 10:
                t = threading.Thread(target=s.cancel)
                t.start()
                t.join()

        with pytest.raises(vellix.Cancelled):
            s.flash(SAMPLE, progress=progress)
        assert s.flash(SAMPLE) == 422


@pytest.mark.parametrize("make", [
    pytest.param(lambda lib: vellix.Session("relative.so"), id="Session of a relative path"),
    pytest.param(lambda lib: vellix.Session(lib.path + ".missing"), id="Session of no file"),
    pytest.param(lambda lib: vellix.HexImage(lib, "nope.hex"), id="HexImage of no file"),
    pytest.param(lambda lib: vellix.HexImage(lib, "a\0b"), id="HexImage of a NUL"),
    pytest.param(lambda lib: vellix.HexImage(object(), SAMPLE), id="HexImage of no library"),
    pytest.param(lambda lib: vellix.FlashSimulation("relative.so"), id="FlashSimulation"),
])
def test_a_failed_constructor_leaves_nothing_for_del_to_trip_on(flash_library, monkeypatch, make):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    with pytest.raises(Exception):
        make(flash_library)
    import gc
    gc.collect()
    assert unraisable == []


def test_messages_name_no_c_identifiers(flash_library, flash_sim):
    flash_sim.set_devices(2)
    with vellix.Session(flash_library) as s:
        with pytest.raises(vellix.SeveralDevices) as several:
            s.open()
        s.close_device()
        with pytest.raises(vellix.DeviceNotFound) as none_open:
            s.erase()
    words = [str(several.value), str(none_open.value)]
    assert "open(first=True)" in words[0] and "Session.devices()" in words[0]
    assert "Session.open()" in words[1]
    for text in words:
        assert "vellix_" not in text and "VELLIX_" not in text


def test_progress_that_cannot_be_called_is_refused_at_once(flash_library, flash_sim):
    with pytest.raises(TypeError, match="progress must be callable"):
        vellix.flash_file(SAMPLE, progress=5, library=flash_library)
    with vellix.Session(flash_library) as s:
        s.open()
        with pytest.raises(TypeError, match="progress must be callable"):
            s.flash(SAMPLE, progress="50%")
        with pytest.raises(ValueError, match="progress_unit"):
            s.flash(SAMPLE, progress=print, progress_unit="percent")
    assert flash_sim.request_count() == 0


def test_progress_reports_bytes_on_request(flash_library, flash_sim):
    seen = []
    with vellix.HexImage(flash_library, SAMPLE) as image:
        vellix.flash_file(SAMPLE, library=flash_library, progress=lambda d, t: seen.append((d, t)),
                          progress_unit="bytes")
        assert seen[0] == (0, image.data_bytes) and seen[-1] == (image.data_bytes, image.data_bytes)


def test_the_simulation_offers_what_its_c_twin_does(flash_library, flash_sim):
    flash_sim.set_memory_map(0xF000, 0x2000)
    flash_sim.set_version(3, 4, 5)
    with vellix.Session(flash_library) as s:
        s.open()
        assert s.version() == (3, 4, 5)
        flash_sim.unplug()
        assert not flash_sim.present()
        with pytest.raises(vellix.DeviceNotFound):
            s.erase()
        flash_sim.plug()
        assert flash_sim.present()
        s.open()
        assert s.flash(SAMPLE) == 422
    assert flash_sim.request_count() >= flash_sim.accepted_count() > 422
    assert flash_sim.violation_texts() == []
    with pytest.raises(ValueError, match="unknown fault"):
        flash_sim.set_fault(99)
    with pytest.raises(ValueError, match="no simulated device 3"):
        flash_sim.unplug(3)


def test_the_package_tells_its_version_types_and_docs():
    root = os.path.join(os.path.dirname(__file__), "..", "..", "..")
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        assert f"project(Vellix VERSION {vellix.__version__}" in f.read()
    assert os.path.isfile(os.path.join(os.path.dirname(vellix.__file__), "py.typed"))
    import inspect
    undocumented = []
    for name in vellix.__all__:
        thing = getattr(vellix, name)
        if not (inspect.isclass(thing) or inspect.isfunction(thing)):
            continue
        if not inspect.getdoc(thing):
            undocumented.append(name)
        if inspect.isclass(thing) and not issubclass(thing, BaseException):
            for member, value in vars(thing).items():
                if not member.startswith("_") and (inspect.isfunction(value) or isinstance(value, property)) \
                        and not inspect.getdoc(value):
                    undocumented.append(f"{name}.{member}")
    assert undocumented == []
    hints = inspect.signature(vellix.Session.flash).parameters
    assert all(p.annotation is not inspect.Parameter.empty for n, p in hints.items() if n != "self")


def test_reprs_say_what_they_hold(flash_library, flash_sim):
    with vellix.Session(flash_library) as s:
        assert "idle" in repr(s) and flash_library.path in repr(s)
    assert "closed" in repr(s)
    assert flash_library.path in repr(flash_library) and flash_library.version in repr(flash_library)
    assert "FlashSimulation" in repr(flash_sim)
