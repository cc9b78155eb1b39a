import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from vellix import Library, Simulation  # noqa: E402


@pytest.fixture(scope="session")
def library():
    path = os.environ.get("VELLIX_SIM_LIBRARY")
    if not path:
        pytest.fail("VELLIX_SIM_LIBRARY must name the simulated library (absolute path)")
    return Library(path)


@pytest.fixture
def sim(library):
    s = Simulation(library)
    s.reset()
    yield s
    assert s.open_handles() == 0, "every call closes what it opened"
    s.reset()


@pytest.fixture(scope="session")
def data_dir():
    return os.environ["VELLIX_TEST_DATA"]


@pytest.fixture(scope="session")
def flash_library():
    path = os.environ.get("VELLIX_FLASH_SIM_LIBRARY")
    if not path:
        pytest.fail("VELLIX_FLASH_SIM_LIBRARY must name the simulated flash library (absolute path)")
    from vellix import FlashLibrary
    return FlashLibrary(path)


@pytest.fixture
def flash_sim(flash_library):
    from vellix import FlashSimulation
    s = FlashSimulation(flash_library)
    s.reset()
    yield s
    assert s.open_handles() == 0, "every session closes what it opened"
    s.reset()


@pytest.fixture(scope="session")
def real_flash_library():
    """The real flash library, on a machine without the device: its waits
    take real time."""
    path = os.environ.get("VELLIX_REAL_FLASH_LIBRARY")
    if not path:
        pytest.fail("VELLIX_REAL_FLASH_LIBRARY must name the flash library (absolute path)")
    from vellix import FlashLibrary
    return FlashLibrary(path)
