"""The installed wheel: its own libraries, loaded by default, flash the
sample into the simulated device (record by record through the five calls,
and as a whole file through the flash library), whose flash then holds each
section of the sample as objcopy reads it.

    python_wheel.py SAMPLE       (run by the environment's own interpreter)
"""
import os
import re
import subprocess
import sys
import tempfile

import vellix
from vellix import Bootloader, DeviceNotFound, FlashSimulation, Simulation, bundled_library, flash_file


def sections(hex_path):
    """(name, address, size) of each section objdump finds in the HEX file."""
    out = subprocess.run(["objdump", "-h", "-b", "ihex", hex_path], check=True, capture_output=True,
                         text=True).stdout
    return [(m[1], int(m[3], 16), int(m[2], 16))
            for m in re.finditer(r"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)", out, re.M)]


def main():
    sample = os.path.abspath(sys.argv[1])
    failures = []
    package = os.path.dirname(os.path.abspath(vellix.__file__))
    for name in ("vellix", "vellix-sim", "vellix-flash", "vellix-flash-sim"):
        path = bundled_library(name)
        if os.path.dirname(path) != os.path.join(package, "_libs"):
            failures.append(f"bundled_library({name!r}) is {path}, not inside the installed package {package}")

    found = sections(sample)
    if not found:
        failures.append("objdump finds no section in the sample")
    want = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, address, size in found:
            out = os.path.join(tmp, "section.bin")
            subprocess.run(["objcopy", "-I", "ihex", "-O", "binary", "-j", name, sample, out], check=True)
            with open(out, "rb") as f:
                want[name] = f.read()

    sim = Simulation()
    sim.reset()
    boot = Bootloader(sim.library)
    boot.erase()
    records = boot.flash_hex_file(sample)
    flash_sim = FlashSimulation()
    flash_sim.reset()
    sent = flash_file(sample, library=flash_sim.library)
    if sent != records:
        failures.append(f"the flash library sent {sent} records, the five calls {records}")
    for what, device in (("the five calls", sim), ("the flash library", flash_sim)):
        for name, address, size in found:
            if device.read_flash(address, size) != want[name]:
                failures.append(f"through {what}, the simulated flash at {address:#x}+{size:#x} is not {name}")
        if device.violations():
            failures.append(f"through {what}, the simulated device saw protocol violations: {device.violations()}")

    # The real library, bundled too: no device here, and it says so.
    real = Bootloader()
    if real.connected():
        failures.append("the real library finds a device on a machine without one")
    try:
        real.erase()
        failures.append("erase without a device did not raise DeviceNotFound")
    except DeviceNotFound:
        pass

    for f in failures:
        print("FAIL:", f)
    print(f"python wheel: {records} records into {len(found)} sections from {package}, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
