import ctypes
import subprocess
import os
import struct

import pytest

import vellix
from vellix import Bootloader, CommandFailed, DeviceNotFound, LibraryLoadError
from vellix import simulation


def test_loads_by_absolute_path_only(library):
    with pytest.raises(LibraryLoadError, match="absolute path"):
        vellix.Library(os.path.basename(library.path))


def pe_image(bits):
    """The start of a PE image of one bitness, as far as a loader's first look goes."""
    header = bytearray(0x80 + 26)
    header[:2] = b"MZ"
    struct.pack_into("<I", header, 0x3C, 0x80)
    header[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<HH", header, 0x84, 0x14C if bits == 32 else 0x8664, 1)
    struct.pack_into("<H", header, 0x80 + 24, 0x10B if bits == 32 else 0x20B)
    return bytes(header)


@pytest.fixture
def release(tmp_path, library):
    """A release folder: a 32-bit PE image in x86, the real (64-bit) simulated library in x64."""
    for folder in ("x86", "x64"):
        (tmp_path / folder).mkdir()
    (tmp_path / "x86" / "Vellix.dll").write_bytes(pe_image(32))
    with open(library.path, "rb") as f:
        (tmp_path / "x64" / "Vellix.dll").write_bytes(f.read())
    return tmp_path


def python_bits(monkeypatch, bits):
    real = struct.calcsize
    monkeypatch.setattr(struct, "calcsize", lambda fmt: bits // 8 if fmt == "P" else real(fmt))


@pytest.mark.skipif(struct.calcsize("P") != 8, reason="the simulated library here is a 64-bit one")
def test_release_folder_gives_the_build_of_this_pythons_bitness(release, sim):
    lib = vellix.Library(str(release))
    assert lib.path == str(release / "x64" / "Vellix.dll")
    assert lib.DLL_IsDeviceConnected() is True


@pytest.mark.parametrize("bits, folder", [(32, "x86"), (64, "x64")])
def test_release_folder_without_this_bitness_is_named(tmp_path, monkeypatch, bits, folder):
    python_bits(monkeypatch, bits)
    with pytest.raises(LibraryLoadError, match=rf"without {folder}.Vellix\.dll, the build a {bits}-bit Python loads"):
        vellix.Library(str(tmp_path))


def test_64_bit_python_is_sent_from_the_32_bit_dll_to_its_x64_twin(release, monkeypatch):
    python_bits(monkeypatch, 64)
    with pytest.raises(LibraryLoadError) as e:
        vellix.Library(str(release / "x86" / "Vellix.dll"))
    assert "is a 32-bit library and this Python is 64-bit" in str(e.value)
    assert str(e.value).endswith(f"load {release / 'x64' / 'Vellix.dll'} instead")


@pytest.mark.parametrize("bits, image, advice", [
    (64, pe_image(32), "load the x64 build of the library (the release's x64 folder), or use a 32-bit Python"),
    (32, pe_image(64), "load the x86 build of the library (the release's x86 folder), or use a 64-bit Python"),
], ids=["64-bit Python, x86 DLL", "32-bit Python, x64 DLL"])
def test_a_library_of_the_other_bitness_is_refused_with_advice(tmp_path, monkeypatch, bits, image, advice):
    python_bits(monkeypatch, bits)
    path = tmp_path / "Vellix.dll"
    path.write_bytes(image)
    with pytest.raises(LibraryLoadError, match="a process loads only a library of its own bitness") as e:
        vellix.Library(str(path))
    assert str(e.value).endswith(advice)


@pytest.mark.skipif(struct.calcsize("P") != 8, reason="the simulated library here is a 64-bit one")
def test_32_bit_python_is_told_about_a_64_bit_shared_library(library, monkeypatch):
    python_bits(monkeypatch, 32)
    with pytest.raises(LibraryLoadError, match="is a 64-bit library and this Python is 32-bit"):
        vellix.Library(library.path)


@pytest.mark.parametrize("content", [b"", b"MZ", b"MZ" + b"\0" * 62, b"not a library at all", pe_image(64)[:0x90]],
                         ids=["empty", "MZ only", "no PE header", "text", "cut in the PE header"])
def test_a_file_that_tells_no_bitness_is_left_to_the_loader(tmp_path, content):
    path = tmp_path / "Vellix.dll"
    path.write_bytes(content)
    with pytest.raises(LibraryLoadError, match="cannot load"):
        vellix.Library(str(path))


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


@pytest.mark.parametrize("text", [
    b":04010000DEADBEEFC3\n:00000001FF\n",  # no address record at all
    b":0400000500000100F6\n:04010000DEADBEEFC3\n:00000001FF\n",  # a start address first
    b":020000040000FA\n:04010000DEADBEEFC3\n:00000001FF\n",  # its own base
])
def test_data_lands_where_the_file_says_whatever_base_the_device_kept(library, sim, tmp_path, text):
    # An earlier run was cut short after setting the base to 0x00010000.
    boot = Bootloader(library)
    boot.erase()
    boot.flash_record(":020000040001F9")
    hex_file = tmp_path / "at_0x100.hex"
    hex_file.write_bytes(text)
    boot.flash_hex_file(hex_file)
    assert sim.read_flash(0x100, 4) == bytes.fromhex("DEADBEEF")
    assert sim.read_flash(0x10100, 4) == b"\xff" * 4
    assert sim.violations() == []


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
    # erase, the base (the file sets none before its data), records, version, jump
    assert sim.accepted_count() == sim.command_count() == count + 4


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
