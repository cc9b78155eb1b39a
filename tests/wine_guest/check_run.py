#!/usr/bin/python3
"""Checks what the Wine guest run left: the reports as each device received
them, its flash against the sample as objcopy reads it, the host programs'
results; prints the time per record of the flasher, the flash library and
the exports.
   check_run.py OUTDIR SAMPLE_HEX"""
import re
import subprocess
import sys
import tempfile

out, sample = sys.argv[1], sys.argv[2]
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
    """The report the device receives: ID 0, the frame, zeros to 65 bytes."""
    return bytes([0, *frame]) + bytes(64 - len(frame))


ERASE = golden(0x01, 0x02, 0x42, 0x20, 0x04)
ADDRESS_RECORD = golden(0x01, 0x03, 0x02, 0x00, 0x00, 0x10, 0x04, 0x00, 0x00, 0xFA, 0x32, 0x2C, 0x04)
VERSION = golden(0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04)  # the code 01 is SOH: escaped
JUMP = golden(0x01, 0x05, 0xA5, 0x50, 0x04)


def reports():
    rows = []
    for number, line in enumerate(read(f"{out}/reports.txt").splitlines(), 1):
        try:
            stamp, data = line.split()
            rows.append((float(stamp), bytes.fromhex(data)))
        except ValueError:
            check(False, f"reports.txt line {number} is not a time and a report: {line!r}")
    return rows


def state():
    return dict(line.split(" ", 1) for line in read(f"{out}/state.txt").splitlines() if " " in line)


def per_record_ms(rows):
    """Device side: from the first record's report to the last one's."""
    stamps = [t for t, r in rows if len(r) > 2 and r[2] == 0x03]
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


def flash_matches(name):
    try:
        with open(f"{out}/{name}", "rb") as f:
            flash = f.read()
    except OSError:
        return False
    inside = flash[base:base + len(image)] == image
    outside = set(flash[:base] + flash[base + len(image):]) <= {0xFF}
    return inside and outside


def split_at(name):
    try:
        return int(read(f"{out}/{name}").strip())
    except ValueError:
        return 0


rows = reports()
split, split2 = split_at("snapshot.done"), split_at("snapshot2.done")
flasher_rows, library_rows, export_rows = rows[:split], rows[split:split2], rows[split2:]
st = state()
check(st.get("violations") == "0" and st.get("refused") == "0", "the bootloader saw no violation and refused nothing")
check(st.get("jumped") == "1" and st.get("gone") == "1", "the device jumped and left")

# First host: vellix.exe flash SAMPLE, one link for the whole run.
flasher = read(f"{out}/flasher.txt") + read(f"{out}/flasher.err")
print(flasher, end="")
check(read(f"{out}/flasher.rc").strip() == "0", "flasher: exit code 0")
m = re.search(r"flashed (\d+) records, .* in ([\d.]+) s", flasher)
check(m is not None and int(m.group(1)) >= records, "flasher: its summary counts every record")
check("bootloader version 1.2" in flasher, "flasher: its summary names the version")
sent = [r for _, r in flasher_rows]
check(sent[:1] == [ERASE] and sent[-1:] == [VERSION], "flasher: erase first, version last, as their golden reports")
check(flash_matches("flash.first.bin"), "flasher: the device's flash holds exactly the sample")
flasher_ms = float(m.group(2)) * 1000 / int(m.group(1)) if m else float("nan")
flasher_dev_ms, flasher_records = per_record_ms(flasher_rows)

# Second host: VellixFlash.dll, one session and one link for the whole flash.
library = read(f"{out}/library.txt") + read(f"{out}/library.err")
print(library, end="")
check(read(f"{out}/library.rc").strip() == "0", "flash library: the host program passed every check")
sent = [r for _, r in library_rows]
check(sent[:1] == [ERASE] and sent[-2:] == [VERSION, VERSION],
      "flash library: erase first, the flash's version and the host's last, as their golden reports")
check(flash_matches("flash.second.bin"), "flash library: the device's flash holds exactly the sample")
m = re.search(r"flash library: \d+ records in [\d.]+ s, ([\d.]+) ms per record", library)
library_ms = float(m.group(1)) if m else float("nan")
library_dev_ms, library_records = per_record_ms(library_rows)

# Third host: the five exports of Vellix.dll, one enumeration and open per call.
host = read(f"{out}/exports.txt") + read(f"{out}/exports.err")
print(host, end="")
check(read(f"{out}/exports.rc").strip() == "0", "exports: the host program passed every check")
sent = [r for _, r in export_rows]
check(len(sent) == records + 4, f"exports: one report per call ({len(sent)} for {records} records + 4)")
check(sent[:3] == [ERASE, ADDRESS_RECORD, VERSION], "exports: erase, a record and version arrive as their golden reports")
check(sent[-1:] == [JUMP], "exports: the jump arrives as its golden report")
check(st.get("end_of_file") == "1", "exports: the end-of-file record arrived")
check(flash_matches("flash.bin"), "exports: the device's flash holds exactly the sample")
m = re.search(r"([\d.]+) ms per record", host)
exports_ms = float(m.group(1)) if m else float("nan")
exports_dev_ms, _ = per_record_ms(export_rows)

print(f"time per record, exports (one enumeration and open per call): {exports_ms:.2f} ms "
      f"(device side {exports_dev_ms:.2f} ms)")
print(f"time per record, flasher (one link per run): {flasher_ms:.2f} ms (device side {flasher_dev_ms:.2f} ms, "
      f"{flasher_records} records)")
print(f"time per record, flash library (one link per flash): {library_ms:.2f} ms "
      f"(device side {library_dev_ms:.2f} ms, {library_records} records)")
print(f"ratio exports / flasher: {exports_dev_ms / flasher_dev_ms:.1f} (device side)")
print(f"ratio exports / flash library: {exports_dev_ms / library_dev_ms:.1f} (device side)")
if failures:
    print(f"{len(failures)} check(s) failed")
    sys.exit(1)
