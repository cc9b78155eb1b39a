import ctypes
import subprocess
import os
import struct
import sys

import pytest

import vellix
from vellix import Bootloader, CommandFailed, DeviceNotFound, LibraryLoadError
from vellix import simulation


def test_loads_by_absolute_path_only(library):
    with pytest.raises(LibraryLoadError, match="absolute path"):
        vellix.Library(os.path.basename(library.path))


def test_64_bit_python_is_told_about_the_32_bit_dll(library, monkeypatch):
    monkeypatch.setattr(sys, "platform", "win32")
    monkeypatch.setattr(struct, "calcsize", lambda fmt: 8)
    with pytest.raises(LibraryLoadError, match="32-bit Python"):
        vellix.Library(library.path)


def test_booleans_are_one_byte_bools(library, sim):
    assert library.handle.DLL_IsDeviceConnected.restype is ctypes.c_bool
    assert library.DLL_IsDeviceConnected() is True
    sim.detach()
    assert library.DLL_IsDeviceConnected() is False


def test_thin_layer_mirrors_the_exports(library, sim):
    assert library.DLL_EraseFlash() is True
    assert library.DLL_FlashHexRecord(":0400000001020304F2") is True
    assert library.DLL_FlashHexRecord(b":0400100001020304E3") is False  # bad checksum: refused
    assert tuple(library.DLL_GetBootloaderVersion()) == (1, 2, 0)
    assert sim.read_flash(0, 4) == bytes([1, 2, 3, 4])
    library.DLL_JumpToApplication()
    assert sim.jumped() and not sim.present()


def test_no_device_raises_device_not_found(library, sim):
    sim.detach()
    boot = Bootloader(library)
    for call in (boot.erase, boot.version, boot.run, lambda: boot.flash_record(":00000001FF")):
        with pytest.raises(DeviceNotFound):
            call()


@pytest.mark.parametrize("fault", [simulation.SILENT, simulation.READ_FAILURES])
def test_failed_command_says_the_library_cannot_tell(library, sim, fault):
    sim.inject(fault, 5)
    with pytest.raises(CommandFailed, match="cannot tell which"):
        Bootloader(library).erase()


def test_refused_record_names_its_place(library, sim, tmp_path):
    # A well-formed file whose third record lies past the 256 KiB flash (at
    # 0x00100000): only the device can refuse it.
    hex_file = tmp_path / "outside.hex"
    hex_file.write_bytes(b":0400000001020304F2\r\n:020000040010EA\r\n:0400000001020304F2\r\n:00000001FF\r\n")
    with pytest.raises(CommandFailed, match=r"outside\.hex:3"):
        Bootloader(library).flash_hex_file(hex_file)
    assert sim.read_flash(0, 4) == bytes([1, 2, 3, 4])


def test_flashes_a_hex_file_as_written_by_objcopy(library, sim, data_dir):
    sim.set_memory_map(0x0, 0x40000)
    sim.set_version(3, 1, 4)
    boot = Bootloader(library)
    boot.erase()
    count = boot.flash_hex_file(os.path.join(data_dir, "image_segment.hex"))
    assert count > 1000
    assert tuple(boot.version()) == (3, 1, 4)
    boot.run()
    with open(os.path.join(data_dir, "image.bin"), "rb") as f:
        image = f.read()
    assert sim.read_flash(0xE000, len(image)) == image
    assert sim.violations() == []
    assert sim.accepted_count() == sim.command_count() == count + 3  # erase, records, version, jump


def test_flashes_the_sample(library, sim, tmp_path):
    sample = os.environ["VELLIX_SAMPLE_HEX"]
    expected = tmp_path / "expected.bin"
    # objcopy's own reading of the file is the oracle; its image starts at
    # the lowest address the file writes.
    subprocess.run(["objcopy", "-I", "ihex", "-O", "binary", "--gap-fill", "0xFF", sample, str(expected)],
                   check=True)
    boot = Bootloader(library)
    boot.erase()
    boot.flash_hex_file(sample)
    boot.run()
    image = expected.read_bytes()
    assert sim.read_flash(0xF000, len(image)) == image
    assert sim.violations() == []
