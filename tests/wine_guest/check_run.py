#!/usr/bin/python3
"""Checks what the Wine guest run left, board by board: the reports as each
device received them, its flash against the sample as objcopy reads it
after each host, the host programs' results and the architecture they ran
in; prints the time per record of each host.
   check_run.py SAMPLE_HEX BOARD_DIR HOSTS [BOARD_DIR HOSTS]...
BOARD_DIR is one device's folder (the device program's record, each host's
NAME.txt, NAME.err and NAME.rc), named for the architecture of its Windows
hosts (x86 or x64); HOSTS the hosts that ran on it in turn, among flasher
(vellix.exe), library (VellixFlash.dll) and exports (Vellix.dll), comma
separated. The exports come last: they end with the jump."""
import re
import subprocess
import sys
import tempfile

if len(sys.argv) < 4 or len(sys.argv) % 2:
    sys.exit("usage: check_run.py SAMPLE_HEX BOARD_DIR HOSTS [BOARD_DIR HOSTS]...")
sample = sys.argv[1]
boards = list(zip(sys.argv[2::2], sys.argv[3::2]))
failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what)
    if not ok:
        failures.append(what)


def read(path):
    """A file the guest's programs wrote, as text: a line that is not UTF-8
    fails the run and is shown as its bytes."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    lines = []
    for number, raw in enumerate(data.splitlines(keepends=True), 1):
        try:
            lines.append(raw.decode("utf-8"))
        except UnicodeDecodeError:
            check(False, f"{path.rsplit('/', 1)[-1]} line {number} is not UTF-8: {raw!r}")
            lines.append(raw.decode("utf-8", "backslashreplace"))
    return "".join(lines)


def golden(*frame):
    """The report the device receives: the frame, zeros to 64 bytes (USB
    carries no report ID for this device)."""
    return bytes(frame) + bytes(64 - len(frame))


ERASE = golden(0x01, 0x02, 0x42, 0x20, 0x04)
ADDRESS_RECORD = golden(0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFA, 0x32, 0x2C, 0x04)
VERSION = golden(0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04)  # the code 01 is SOH: escaped
JUMP = golden(0x01, 0x05, 0xA5, 0x50, 0x04)


def reports(out):
    rows = []
    for number, line in enumerate(read(f"{out}/reports.txt").splitlines(), 1):
        try:
            stamp, data = line.split()
            rows.append((float(stamp), bytes.fromhex(data)))
        except ValueError:
            check(False, f"reports.txt line {number} is not a time and a report: {line!r}")
    return rows


def state(out):
    return dict(line.split(" ", 1) for line in read(f"{out}/state.txt").splitlines() if " " in line)


def per_record_ms(rows):
    """Device side: from the first record's report to the last one's."""
    stamps = [t for t, r in rows if len(r) > 1 and r[1] == 0x03]
    return (stamps[-1] - stamps[0]) / (len(stamps) - 1) if len(stamps) > 1 else float("nan"), len(stamps)


# The oracle: objcopy's reading of the sample, placed at its lowest address.
with tempfile.TemporaryDirectory() as tmp:
    subprocess.run(["objcopy", "-I", "ihex", "-O", "binary", "--gap-fill", "0xFF", sample, f"{tmp}/s.bin"], check=True)
    with open(f"{tmp}/s.bin", "rb") as f:
        image = f.read()
    heads = subprocess.run(["objdump", "-h", "-b", "ihex", sample], check=True, capture_output=True, text=True).stdout
    base = min(int(m.group(1), 16) for m in re.finditer(r"^\s*\d+ \S+\s+[0-9a-f]+\s+([0-9a-f]+)", heads, re.M))
with open(sample, "rb") as f:
    records = sum(1 for line in f if line.strip())


def flash_matches(out, name):
    try:
        with open(f"{out}/{name}", "rb") as f:
            flash = f.read()
    except OSError:
        return False
    inside = flash[base:base + len(image)] == image
    outside = set(flash[:base] + flash[base + len(image):]) <= {0xFF}
    return inside and outside


def split_at(out, name):
    try:
        return int(read(f"{out}/{name}").strip())
    except ValueError:
        return 0




def host_output(out, name, arch):
    text = read(f"{out}/{name}.txt") + read(f"{out}/{name}.err")
    print(text, end="")
    if name != "flasher":  # vellix.exe is built for x86 alone
        ran = re.search(r"^architecture (\w+)\r?$", text, re.M)
        check(ran is not None and ran.group(1) == arch, f"{arch} {name}: ran as an {arch} program")
    return text


def flasher(out, arch, rows, image_file):
    text = host_output(out, "flasher", arch)
    check(read(f"{out}/flasher.rc").strip() == "0", f"{arch} flasher: exit code 0")
    m = re.search(r"flashed (\d+) records, .* in ([\d.]+) s", text)
    check(m is not None and int(m.group(1)) >= records, f"{arch} flasher: its summary counts every record")
    check("bootloader version 1.2" in text, f"{arch} flasher: its summary names the version")
    sent = [r for _, r in rows]
    check(sent[:1] == [ERASE] and sent[-1:] == [VERSION],
          f"{arch} flasher: erase first, version last, as their golden reports")
    check(flash_matches(out, image_file), f"{arch} flasher: the device's flash holds exactly the sample")
    return float(m.group(2)) * 1000 / int(m.group(1)) if m else float("nan")


def library(out, arch, rows, image_file):
    text = host_output(out, "library", arch)
    check(read(f"{out}/library.rc").strip() == "0", f"{arch} flash library: the host program passed every check")
    sent = [r for _, r in rows]
    check(sent[:1] == [ERASE] and sent[-2:] == [VERSION, VERSION],
          f"{arch} flash library: erase first, the flash's version and the host's last, as their golden reports")
    check(flash_matches(out, image_file), f"{arch} flash library: the device's flash holds exactly the sample")
    m = re.search(r"flash library: \d+ records in [\d.]+ s, ([\d.]+) ms per record", text)
    return float(m.group(1)) if m else float("nan")


def exports(out, arch, rows, image_file):
    text = host_output(out, "exports", arch)
    check(read(f"{out}/exports.rc").strip() == "0", f"{arch} exports: the host program passed every check")
    sent = [r for _, r in rows]
    check(len(sent) == records + 4, f"{arch} exports: one report per call ({len(sent)} for {records} records + 4)")
    check(sent[:3] == [ERASE, ADDRESS_RECORD, VERSION],
          f"{arch} exports: erase, a record and version arrive as their golden reports")
    check(sent[-1:] == [JUMP], f"{arch} exports: the jump arrives as its golden report")
    check(state(out).get("end_of_file") == "1", f"{arch} exports: the end-of-file record arrived")
    check(flash_matches(out, image_file), f"{arch} exports: the device's flash holds exactly the sample")
    m = re.search(r"([\d.]+) ms per record", text)
    return float(m.group(1)) if m else float("nan")


HOSTS = {"flasher": (flasher, "one link per run"), "library": (library, "one link per flash"),
         "exports": (exports, "one enumeration and open per call")}
timings = []
for out, names in boards:
    arch = out.rstrip("/").rsplit("/", 1)[-1]
    names = names.split(",")
    if arch not in ("x86", "x64") or not all(n in HOSTS for n in names) or names[-1] != "exports":
        sys.exit(f"check_run.py: {out} {','.join(names)}: a board folder is named x86 or x64, and its hosts "
                 "are among flasher, library and exports, the exports last")
    rows = reports(out)
    st = state(out)
    check(st.get("violations") == "0" and st.get("refused") == "0",
          f"{arch}: the bootloader saw no violation and refused nothing")
    check(st.get("jumped") == "1" and st.get("gone") == "1", f"{arch}: the device jumped and left")
    # Each host but the last ended at a snapshot: its reports end there.
    splits = [split_at(out, f"snapshot.{i}.done") for i in range(1, len(names))]
    bounds = [0, *splits, len(rows)]
    for i, name in enumerate(names):
        part = rows[bounds[i]:bounds[i + 1]]
        image_file = f"flash.{i + 1}.bin" if i + 1 < len(names) else "flash.bin"
        host_ms = HOSTS[name][0](out, arch, part, image_file)
        device_ms, counted = per_record_ms(part)
        timings.append((arch, name, HOSTS[name][1], host_ms, device_ms, counted))

for arch, name, how, host_ms, device_ms, counted in timings:
    print(f"time per record, {arch} {name} ({how}): {host_ms:.2f} ms (device side {device_ms:.2f} ms, "
          f"{counted} records)")
if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
