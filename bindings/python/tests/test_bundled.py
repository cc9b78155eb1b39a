"""The libraries a built wheel carries: looked up in the package's own
folder only, and a package without them says what to do instead."""
import os

import pytest

import vellix
from vellix import Bootloader, LibraryLoadError, Simulation, bundled


@pytest.fixture
def libs_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(bundled, "LIBS_DIR", str(tmp_path / "_libs"))
    return tmp_path / "_libs"


def test_without_libraries_each_default_says_what_to_do(libs_dir):
    for make in (Bootloader, Simulation, vellix.FlashSimulation, vellix.bundled_library):
        with pytest.raises(LibraryLoadError, match="carries no library .*give the library's path"):
            make()


def test_finds_the_library_by_its_soname_in_the_package(libs_dir, library):
    libs_dir.mkdir()
    with open(library.path, "rb") as f:
        (libs_dir / "libvellix-sim.so.0").write_bytes(f.read())
    (libs_dir / "libvellix-simulated.so.0").write_bytes(b"")  # another library's name, not taken for it
    path = vellix.bundled_library("vellix-sim")
    assert path == os.path.join(str(libs_dir), "libvellix-sim.so.0")
    assert Simulation().library.path == path
    with pytest.raises(LibraryLoadError, match="carries no library 'vellix'"):
        vellix.bundled_library("vellix")
