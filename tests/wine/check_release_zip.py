"""Makes the Windows release zip with cpack from both build trees (x86 and
x64) and checks what it holds: one top folder, each architecture's DLLs
(Vellix.dll and VellixFlash.dll) and import libraries in its own folder, the
headers, the .def files, the README and the flasher (x86, for every host)
once, and each DLL of the machine its folder names, the flasher of x86 (read
from their PE headers).

    check_release_zip.py CPACK CPACK_CONFIG OUT_DIR OTHER_TREE

Exit code 77 (skipped) when the other architecture's tree is not built.
"""
import glob
import os
import shutil
import struct
import subprocess
import sys
import zipfile

MACHINES = {"x86": 0x014C, "x64": 0x8664}
PER_ARCH = ["Vellix.dll", "Vellix.lib", "libVellix.dll.a", "VellixFlash.dll", "VellixFlash.lib", "libVellixFlash.dll.a",
            # the simulated twins
            "VellixSim.dll", "VellixSim.lib", "libVellixSim.dll.a", "VellixFlashSim.dll", "VellixFlashSim.lib",
            "libVellixFlashSim.dll.a"]
SHARED = ["include/vellix/vellix.h", "vellix.def", "include/vellix/vellix_flash.h", "vellix-flash.def", "README.txt",
          "vellix.exe", "LICENSE", "include/vellix/vellix_sim.h", "vellix-sim.def", "include/vellix/vellix_flash_sim.h",
          "vellix-flash-sim.def"]


def pe_machine(data):
    """The COFF machine field of a PE image, None when it is no PE image."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if len(data) < offset + 6 or data[offset:offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, offset + 4)[0]


def main():
    cpack, config, out, other = sys.argv[1:5]
    if not os.path.exists(os.path.join(other, "bin", "Vellix.dll")):
        print(f"skipped: the other architecture's tree {other} is not built")
        return 77
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    subprocess.run([cpack, "--config", config, "-B", out], check=True, stdout=subprocess.DEVNULL)
    zips = glob.glob(os.path.join(out, "*.zip"))
    if len(zips) != 1:
        print(f"FAIL: cpack made {zips}, not one zip")
        return 1
    name = os.path.basename(zips[0])[:-len(".zip")]
    want = sorted([f"{name}/{a}/{f}" for a in MACHINES for f in PER_ARCH] + [f"{name}/{f}" for f in SHARED])
    failures = []
    with zipfile.ZipFile(zips[0]) as z:
        found = sorted(n for n in z.namelist() if not n.endswith("/"))
        if found != want:
            failures.append(f"the zip holds {found}, not {want}")
        members = [(f"{name}/{arch}/{dll}", machine) for arch, machine in MACHINES.items()
                   for dll in ("Vellix.dll", "VellixFlash.dll")]
        members.append((f"{name}/vellix.exe", MACHINES["x86"]))  # one flasher for every host
        for member, machine in members:
            if member in found:
                got = pe_machine(z.read(member))
                if got != machine:
                    failures.append(f"{member} is for machine {got and hex(got)}, not {hex(machine)}")
    print("zip:", os.path.basename(zips[0]))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
