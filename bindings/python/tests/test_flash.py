"""Session and flash_file over the flash library's simulated twin."""
import os
import struct
import subprocess
import threading

import pytest

import vellix
from vellix import flash
from vellix import Cancelled, FlashError, HexFileError, LibraryLoadError, Session, flash_file

SAMPLE_BASE = 0xF000  # the sample's lowest address (examples/README.md)


@pytest.fixture(scope="module")
def sample_image(tmp_path_factory):
    """objcopy's own reading of the sample: the oracle."""
    out = tmp_path_factory.mktemp("oracle") / "sample.bin"
    subprocess.run(["objcopy", "-I", "ihex", "-O", "binary", "--gap-fill", "0xFF",
                    os.environ["VELLIX_SAMPLE_HEX"], str(out)], check=True)
    return out.read_bytes()


def test_flash_file_flashes_the_sample_with_progress_and_it_reads_back_equal(flash_library, flash_sim,
                                                                             sample_image):
    seen = []
    sent = flash_file(os.environ["VELLIX_SAMPLE_HEX"], progress=lambda done, total: seen.append((done, total)),
                      library=flash_library, run=True)
    assert sent == 422  # every record of the file, its end record included
    assert seen[0] == (0, sent) and seen[-1] == (sent, sent)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)
    assert flash_sim.read_flash(SAMPLE_BASE, len(sample_image)) == sample_image
    assert flash_sim.jumped()
    assert flash_sim.violations() == 0


def test_a_session_opens_by_path_and_runs_one_command_after_another(flash_library, flash_sim):
    flash_sim.set_devices(2)
    with Session(flash_library) as s:
        devices = s.devices()
        assert len(devices) == 2 and all(port for _, port in devices)
        with pytest.raises(FlashError) as e:
            s.open()
        assert e.value.result == flash.SEVERAL_DEVICES
        s.open(devices[1][0])
        s.erase()
        assert s.version() == (1, 2, 0)
        s.run()
    assert flash_sim.jumped(device=1) and not flash_sim.jumped(device=0)


def test_a_refused_record_names_its_line_and_what_went_in(flash_library, flash_sim):
    flash_sim.set_fault(flash_sim.REFUSE_RECORD, 7)
    with Session(flash_library) as s:
        s.open()
        with pytest.raises(FlashError) as e:
            s.flash(os.environ["VELLIX_SAMPLE_HEX"])
        assert e.value.result == flash.REFUSED
        assert "refused record 7" in e.value.message
        assert (s.records_acknowledged, s.failed_line) == (6, 7)


@pytest.mark.parametrize("fault, value, result", [
    pytest.param(None, 0, flash.NO_DEVICE, id="none present"),
    pytest.param(5, 1, flash.NOT_ACCESSIBLE, id="inaccessible"),
    pytest.param(4, 20, flash.NO_DEVICE, id="unplugged while flashing"),
    pytest.param(2, 20, flash.TIMED_OUT, id="falls silent"),
])
def test_failures_come_with_their_result_code(flash_library, flash_sim, fault, value, result):
    if fault is None:
        flash_sim.set_devices(0)
    else:
        flash_sim.set_fault(fault, value)
    with pytest.raises(FlashError) as e:
        flash_file(os.environ["VELLIX_SAMPLE_HEX"], library=flash_library, wait=0.5)
    assert e.value.result == result and e.value.message


def test_a_cancel_from_another_thread_stops_the_flash(flash_library, flash_sim):
    with Session(flash_library) as s:
        s.open()
        canceller = threading.Thread(target=s.cancel)

        def progress(done, total):
            if done == 10:
                canceller.start()
                canceller.join()

        with pytest.raises(Cancelled) as e:
            s.flash(os.environ["VELLIX_SAMPLE_HEX"], progress=progress)
        assert e.value.result == flash.CANCELLED
        assert s.records_acknowledged == 10
        s.cancel(False)
        s.erase()  # the session goes on once the cancel is cleared


def test_a_bad_file_is_refused_with_its_line_before_any_device_is_looked_for(flash_library, flash_sim, tmp_path):
    path = tmp_path / "bad.hex"
    path.write_text(":0400000001020304F2\n:04000000010203ZZF2\n:00000001FF\n")
    flash_sim.set_devices(0)
    with pytest.raises(HexFileError) as e:
        flash_file(path, library=flash_library)
    assert e.value.line == 2 and e.value.errors[0][0] == 2
    with pytest.raises(FileNotFoundError, match="missing.hex"):
        flash_file(tmp_path / "missing.hex", library=flash_library)


def test_the_library_is_named_or_refused(flash_library, monkeypatch):
    monkeypatch.delenv("VELLIX_FLASH_LIBRARY", raising=False)
    with pytest.raises(LibraryLoadError, match="VELLIX_FLASH_LIBRARY"):
        flash_file(os.environ["VELLIX_SAMPLE_HEX"])
    with pytest.raises(LibraryLoadError, match="not the Vellix flash library"):
        vellix.FlashLibrary(os.environ["VELLIX_SIM_LIBRARY"])
    assert flash_library.api_version[0] == 1 and flash_library.version


def test_a_fifo_given_as_the_library_is_refused_without_waiting(tmp_path):
    fifo = tmp_path / "libvellix.so"
    os.mkfifo(fifo)
    outcome = []

    def load():
        try:
            vellix.Library(str(fifo))
        except LibraryLoadError as e:
            outcome.append(str(e))

    t = threading.Thread(target=load, daemon=True)
    t.start()
    t.join(10)
    assert not t.is_alive(), "Library() blocked on the FIFO"
    assert outcome and "not a regular file" in outcome[0]


@pytest.mark.skipif(struct.calcsize("P") != 8, reason="the simulated library here is a 64-bit one")
def test_the_release_folder_gives_the_flash_library_of_this_pythons_bitness(tmp_path, flash_library):
    for folder in ("x86", "x64"):
        (tmp_path / folder).mkdir()
    (tmp_path / "x86" / "VellixFlash.dll").write_bytes(b"MZ" + bytes(62))  # no PE image: never chosen
    with open(flash_library.path, "rb") as f:
        (tmp_path / "x64" / "VellixFlash.dll").write_bytes(f.read())
    assert vellix.FlashLibrary(str(tmp_path)).path == str(tmp_path / "x64" / "VellixFlash.dll")
    with pytest.raises(LibraryLoadError, match=r"without x64.Vellix\.dll"):
        vellix.Library(str(tmp_path))  # the exports' library is another file
