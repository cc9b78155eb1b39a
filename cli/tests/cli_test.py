#!/usr/bin/python3
"""Runs the built `vellix` against its simulated device and checks what the
user sees: exit codes, messages, --json, and what the device received.

usage: cli_test.py --vellix PATH --sample HEX [--objcopy PATH] [unittest args...]
"""
import argparse
import errno
import fcntl
import hashlib
import json
import os
import pty
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import zlib

ARGS = None


def record(rtype, offset, data=b""):
    """One Intel HEX record line, checksum computed here."""
    body = bytes([len(data), offset >> 8, offset & 0xFF, rtype]) + bytes(data)
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper()


EOF = ":00000001FF"
DATA16 = bytes(range(0x20, 0x30))


class Run:
    def __init__(self, proc, workdir):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr
        self.workdir = workdir

    def json(self):
        return json.loads(self.out)

    def device_log(self):
        with open(os.path.join(self.workdir, "log.json")) as f:
            return json.load(f)


class CliTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, lines):
        p = self.path(name)
        with open(p, "w", newline="") as f:
            f.write("".join(line + "\n" for line in lines))
        return p

    def vellix(self, *args, sim=True, log=True, timeout=120, preexec_fn=None, stdin=None):
        cmd = [ARGS.vellix]
        if sim:
            cmd += ["--simulate"]
        if sim and log:
            cmd += ["--sim-log", self.path("log.json")]
        cmd += list(args)
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=self.dir,
                              preexec_fn=preexec_fn, stdin=stdin)
        return Run(proc, self.dir)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def expected_binary(self, hex_path):
        """objcopy's reading of a HEX file: the bytes from its lowest to its highest address."""
        out = self.path("expected.bin")
        subprocess.run([ARGS.objcopy, "-I", "ihex", "-O", "binary", "--gap-fill", "0xFF", hex_path, out], check=True)
        with open(out, "rb") as f:
            return f.read()

    @staticmethod
    def commands(log):
        return [e.get("command") for e in log]


class SampleFlash(CliTest):
    """The sample through the simulated device, against objcopy's conversion."""

    def flashed_binary(self, *extra):
        out = self.path("flash.bin")
        run = self.vellix("--json", "flash", ARGS.sample, "--image-out", out, *extra)
        self.assertEqual(run.code, 0, run.err)
        with open(out, "rb") as f:
            return run, f.read()

    def test_flash_image_matches_an_independent_conversion(self):
        run, flashed = self.flashed_binary()
        self.assertEqual(flashed, self.expected_binary(ARGS.sample))

        j = run.json()
        self.assertTrue(j["ok"])
        self.assertEqual(j["exit_code"], 0)
        self.assertTrue(j["erased"] and j["flashed"] and not j["ran"])
        self.assertTrue(j["simulated_flash_matches"])
        self.assertEqual(j["records"]["acknowledged"], j["records"]["planned"])
        # One round trip per record, plus the erase and the version.
        self.assertEqual(j["round_trips"], j["records"]["planned"] + 2)
        self.assertEqual(j["requests"], j["round_trips"])
        self.assertEqual(j["version"]["text"], "1.2")
        self.assertIsNone(j["failed_record"])

        # The image's CRC-32 over its runs in address order, gaps left out.
        base = j["image"]["runs"][0]["address"]
        crc = 0
        for r in j["image"]["runs"]:
            crc = zlib.crc32(flashed[r["address"] - base:r["address"] - base + r["length"]], crc)
        self.assertEqual(j["image"]["crc32"], "%08x" % crc)
        self.assertEqual(j["image"]["bytes"], sum(r["length"] for r in j["image"]["runs"]))

        # The device saw an erase, every record, the version; nothing else.
        cmds = self.commands(j["device_log"])
        self.assertEqual(cmds[0], 2)
        self.assertEqual(cmds[-1], 1)
        self.assertEqual(cmds[1:-1], [3] * j["records"]["planned"])
        self.assertTrue(all(e["accepted"] for e in j["device_log"]))

    def test_hex_image_out_converts_to_the_same_bytes(self):
        out = self.path("flash.hex")
        run = self.vellix("-q", "flash", ARGS.sample, "--image-out", out)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(run.out, "")
        self.assertEqual(self.expected_binary(out), self.expected_binary(ARGS.sample))

    def test_pack_gives_the_same_image_with_fewer_records(self):
        plain, plain_bin = self.flashed_binary()
        packed, packed_bin = self.flashed_binary("--pack")
        self.assertEqual(packed_bin, plain_bin)
        p, q = plain.json(), packed.json()
        self.assertTrue(q["records"]["packed"])
        self.assertLess(q["records"]["planned"], p["records"]["planned"])
        self.assertLess(q["round_trips"], p["round_trips"])
        self.assertEqual(q["image"]["crc32"], p["image"]["crc32"])

    def test_human_output_has_progress_and_summary(self):
        run = self.vellix("flash", ARGS.sample)
        self.assertEqual(run.code, 0, run.err)
        # Not a terminal: plain progress lines, ending at 100 %.
        self.assertIn("flash: 100%", run.out)
        self.assertRegex(run.out, r"flashed \d+ records, .* round trips")
        self.assertRegex(run.out, r"image CRC-32 [0-9a-f]{8}")
        self.assertIn("its flash holds exactly the image", run.out)

    def test_verbose_traces_every_frame(self):
        run = self.vellix("-v", "flash", ARGS.sample)
        self.assertEqual(run.code, 0, run.err)
        sent = [l for l in run.err.splitlines() if l.startswith("> ")]
        received = [l for l in run.err.splitlines() if l.startswith("< ")]
        self.assertEqual(len(sent), len(self.commands(run.device_log())))
        self.assertEqual(len(received), len(sent))
        self.assertEqual(sent[0], "> 01 02 42 20 04")  # the erase request
        self.assertEqual(sent[1], "> 01 03 02 00 00 10 04 00 00 FA 32 2C 04")  # :020000040000FA

    def test_dry_run_sends_nothing(self):
        run = self.vellix("--json", "flash", "--dry-run", ARGS.sample)
        self.assertEqual(run.code, 0, run.err)
        j = run.json()
        self.assertTrue(j["dry_run"])
        self.assertEqual(len(j["planned_records"]), j["records"]["planned"])
        self.assertEqual(j["planned_records"][-1], EOF)
        self.assertEqual(run.device_log(), [])

    def test_dry_run_sums_the_records_up_and_lists_them_under_verbose(self):
        planned = self.vellix("--json", "flash", "--dry-run", ARGS.sample).json()["planned_records"]
        run = self.vellix("flash", "--dry-run", ARGS.sample, log=False)
        self.assertEqual(run.code, 0, run.err)
        self.assertNotIn(EOF, run.out)
        data = sum(1 for r in planned if r[7:9] == "00")
        addresses = sum(1 for r in planned if r[7:9] in ("02", "04"))
        self.assertIn("records: {:,} data, {:,} address, {:,} other".format(data, addresses, len(planned) - data - addresses),
                      run.out)
        run = self.vellix("-v", "flash", "--dry-run", ARGS.sample, log=False)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(len(re.findall(r"(?m)^ +\d+  line ", run.out)), len(planned))
        self.assertIn(EOF, run.out)

    def test_every_plan_sets_the_base_before_the_first_data(self):
        # The device keeps the base an earlier run left, erase or not.
        path = self.write("no_base.hex", [":04010000DEADBEEFC3", EOF])
        for extra in ([], ["--pack"]):
            with self.subTest(extra=extra):
                run = self.vellix("--json", "flash", "--dry-run", "--no-erase", path, *extra)
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(run.json()["planned_records"][:2], [":020000040000FA", ":04010000DEADBEEFC3"])
                run = self.vellix("flash", "--no-erase", path, *extra, "--image-out", self.path("out.hex"))
                self.assertEqual(run.code, 0, run.err)
                with open(self.path("out.hex")) as f:
                    self.assertEqual(f.read().split(), [":020000040000FA", ":04010000DEADBEEFC3", EOF])

    def test_no_erase_and_run(self):
        run = self.vellix("--json", "flash", "--no-erase", "--run", ARGS.sample)
        self.assertEqual(run.code, 0, run.err)
        cmds = self.commands(run.device_log())
        self.assertNotIn(2, cmds)
        self.assertEqual(cmds[-2:], [1, 5])
        self.assertTrue(run.json()["ran"])


def data_file_lines(size, base=0):
    """Records of 16 bytes from `base`, with the address records they need, and the end."""
    lines = []
    for at in range(0, size, 16):
        a = base + at
        if at == 0 or a & 0xFFFF == 0:
            lines.append(record(4, 0, bytes([a >> 24, (a >> 16) & 0xFF])))
        lines.append(record(0, a & 0xFFFF, bytes((a + i) & 0xFF for i in range(min(16, size - at)))))
    return lines + [EOF]


@unittest.skipIf(os.name == "nt", "POSIX terminals")
class Terminal(CliTest):
    """The progress bar on a real terminal: one line, never wider than the window."""

    BAR = re.compile(r"^\s*\d+%( \[[#-]+\])?")

    def setUp(self):
        super().setUp()
        self.hex = self.write("20k.hex", data_file_lines(20 * 1024))
        # The terminal is asked, not the environment.
        self.env = dict(os.environ, COLUMNS="200")

    def run_on_pty(self, columns, *args):
        """The flash on a pseudo-terminal `columns` wide: exit code, and every byte it wrote there."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, columns, 0, 0))
        proc = subprocess.Popen([ARGS.vellix, "--simulate", *args, "flash", self.hex], stdin=slave, stdout=slave,
                                stderr=slave, cwd=self.dir, env=self.env)
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 1 << 16)
            except OSError:  # EIO: the last writer closed its side
                break
            if not chunk:
                break
            out += chunk
        os.close(master)
        return proc.wait(timeout=60), out.decode()

    def run_in_tmux(self, columns, *args):
        """The flash in a tmux window `columns` wide: the screen it leaves."""
        sock = self.path("tmux-%d.sock" % columns)
        tmux = [shutil.which("tmux") or "tmux", "-S", sock, "-f", os.devnull]
        command = "%s; %s wait-for -S done; sleep 60" % (
            shlex.join([ARGS.vellix, "--simulate", *(args or ("flash", self.hex))]), shlex.join(tmux))
        subprocess.run(tmux + ["new-session", "-d", "-x", str(columns), "-y", "50", "-s", "t", command], check=True,
                       env=self.env)
        try:
            subprocess.run(tmux + ["wait-for", "done"], check=True, timeout=60)
            return subprocess.run(tmux + ["capture-pane", "-p", "-t", "t"], check=True, capture_output=True,
                                  text=True).stdout.splitlines()
        finally:
            subprocess.run(tmux + ["kill-server"])

    def test_one_bar_line_that_fits_the_window(self):
        for columns in (80, 50, 30, 12):
            with self.subTest(columns=columns):
                code, out = self.run_on_pty(columns)
                self.assertEqual(code, 0, out)
                lines = out.split("\n")
                with_bar = [l for l in lines if "%" in l and "flash" not in l]
                self.assertEqual(len(with_bar), 1, "the bar redraws itself on one line")
                drawings = [d for d in with_bar[0].split("\r") if d.strip()]
                self.assertGreater(len(drawings), 10)
                self.assertTrue(all(len(d) <= columns - 1 for d in drawings),
                                max(drawings, key=len))
                self.assertTrue(self.BAR.match(drawings[-1].strip("\r")), drawings[-1])
                self.assertIn("100%", drawings[-1])
                if columns >= 80:
                    self.assertTrue(drawings[-1].rstrip().endswith("left"), drawings[-1])

    def test_the_screen_a_flash_leaves(self):
        for columns in (80, 30):
            with self.subTest(columns=columns):
                screen = self.run_in_tmux(columns)
                bars = [l for l in screen if self.BAR.match(l)]
                self.assertEqual(len(bars), 1, "\n".join(screen))
                self.assertIn("100%", bars[0])
                self.assertTrue(any(l.startswith("flashed 1282 records") for l in screen), "\n".join(screen))

    def test_flash_all_leaves_each_board_once(self):
        screen = self.run_in_tmux(100, "--sim-devices", "3", "flash", "--all", self.hex)
        for port in ("1-1", "1-2", "1-3"):
            rows = [l for l in screen if l.startswith(port + " ")]
            self.assertEqual(len(rows), 1, "\n".join(screen))
            self.assertIn("100% [################] passed", rows[0])

    def test_not_a_terminal_gives_lines(self):
        run = self.vellix("flash", self.hex, log=False)
        self.assertEqual(run.code, 0, run.err)
        self.assertNotIn("\r", run.out + run.err)
        self.assertEqual(len(re.findall(r"(?m)^flash: +\d+%", run.out)), 11)


class BrokenFiles(CliTest):
    """Each invalid file: exit 2, its file:line and reason, and no erase."""

    CASES = [
        # name, lines, line named, reason (a regular expression)
        ("start_code", [record(4, 0, b"\0\0"), "020000040000FA", EOF], 2, r"no start code"),
        ("hex_digit", [record(0, 0, DATA16)[:20] + "G" + record(0, 0, DATA16)[21:], EOF], 1, r"'G'.*not a hexadecimal digit"),
        ("odd_length", [record(0, 0, DATA16)[:-1], EOF], 1, r"odd number of hexadecimal digits"),
        ("byte_count", [":11" + record(0, 0, DATA16)[3:], EOF], 1, r"byte count says 17"),
        ("checksum", [record(0, 0, DATA16)[:-2] + "00", EOF], 1, r"checksum 0x00"),
        ("record_type", [record(0, 0, DATA16), record(6, 0), EOF], 2, r"unknown record type 0x06"),
        ("extended_address_length", [record(4, 0, b"\0\0\0"), EOF], 1, r"extended linear address record with 3 data bytes"),
        ("extended_address_offset", [record(2, 0x10, b"\0\0"), EOF], 1, r"extended segment address record with address field"),
        ("no_end_of_file", [record(0, 0, DATA16)], 1, r"no end-of-file record"),
        ("after_end_of_file", [EOF, record(0, 0, DATA16)], 2, r"after the end-of-file record"),
        ("overlap", [record(0, 0x100, DATA16), record(0, 0x108, DATA16), EOF], 2, r"overlaps the data of line 1"),
        ("outside_memory", [record(4, 0, b"\x00\x10"), record(0, 0, DATA16), EOF], 2, r"outside the device's memory"),
    ]

    def test_each_broken_file(self):
        for name, lines, line, reason in self.CASES:
            with self.subTest(name):
                path = self.write(name + ".hex", lines)
                run = self.vellix("flash", path)
                self.assertEqual(run.code, 2, run.err)
                self.assertRegex(run.err, r"%s:%d: [^\n]*%s" % (re.escape(path), line, reason))
                self.assertIn("nothing was sent", run.err)
                self.assertEqual(run.device_log(), [])

    def test_errors_in_json(self):
        path = self.write("two.hex", [record(0, 0, DATA16)[:-2] + "00", "x", EOF])
        run = self.vellix("--json", "flash", path)
        self.assertEqual(run.code, 2)
        j = run.json()
        self.assertFalse(j["ok"])
        self.assertEqual([e["line"] for e in j["file_errors"]], [1, 2])
        self.assertEqual(j["device_log"], [])

    def test_many_errors_show_the_first_twenty_and_a_count(self):
        # Every record over the first: 99 overlaps, and two broken lines after them.
        lines = [record(0, 0x100, DATA16)] * 100 + ["x", "y", EOF]
        path = self.write("many.hex", lines)
        run = self.vellix("flash", path)
        self.assertEqual(run.code, 2)
        named = re.findall(r"^vellix: %s:(\d+): " % re.escape(path), run.err, re.M)
        self.assertEqual(named, [str(n) for n in range(2, 22)])
        self.assertIn("... and 81 more", run.err)
        self.assertIn("(101 errors)", run.err)
        j = self.vellix("--json", "flash", path).json()
        self.assertEqual([e["line"] for e in j["file_errors"]], list(range(2, 22)))
        self.assertEqual(j["file_error_count"], 101)

    def test_map_bounds_the_file(self):
        path = self.write("high.hex", [record(0, 0x1000, DATA16), EOF])
        self.assertEqual(self.vellix("-q", "flash", path, "--map", "0:4K").code, 2)
        self.assertEqual(self.vellix("-q", "flash", path, "--map", "0:8K").code, 0)

    def test_record_too_long_for_a_frame_is_split(self):
        path = self.write("long.hex", [record(0, 0xFFC0, bytes(range(64))), EOF])
        run = self.vellix("--json", "flash", path, "--image-out", self.path("out.bin"))
        self.assertEqual(run.code, 0, run.err)
        j = run.json()
        self.assertEqual(len(j["records"]["splits"]), 1)
        self.assertFalse(j["records"]["splits"][0]["crosses_64k"])
        with open(self.path("out.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes(range(64)))


class InputFiles(CliTest):
    """What is read as the file, and what is refused before any device is touched."""

    def check_refused(self, path, message, *extra):
        run = self.vellix("flash", path, *extra, timeout=30)
        self.assertEqual(run.code, 2, run.err)
        self.assertIn(message, run.err)
        self.assertEqual(run.device_log(), [])
        return run

    def test_a_file_without_data_erases_nothing(self):
        cases = [
            ("end_only", [EOF]),
            ("start_address_only", [record(5, 0, b"\x00\x00\x10\x00"), EOF]),
            ("address_record_only", [record(4, 0, b"\x00\x01"), EOF]),
            ("empty_data_record", [record(0, 0x100), EOF]),
        ]
        for name, lines in cases:
            with self.subTest(name):
                path = self.write(name + ".hex", lines)
                run = self.check_refused(path, "%s holds no data; nothing to flash" % path)
                self.assertIn("vellix erase", run.err)
                self.check_refused(path, "holds no data", "--no-erase")
                self.check_refused(path, "holds no data", "--dry-run")

    def test_not_a_regular_file(self):
        self.check_refused(self.dir, "is a directory")
        if os.name != "nt":
            fifo = self.path("fifo.hex")
            os.mkfifo(fifo)
            self.check_refused(fifo, "not a regular file")  # never opened, so no wait for a writer
            if os.path.exists("/dev/zero"):
                self.check_refused("/dev/zero", "not a regular file", "--dry-run")

    def test_larger_than_the_bound(self):
        path = self.path("huge.hex")
        with open(path, "wb") as f:
            f.truncate(256 * 1024 * 1024 + 1)  # sparse: no disk taken
        self.check_refused(path, "larger than 256 MiB")

    def test_missing_file_gives_the_reason(self):
        self.check_refused(self.path("absent.hex"), "No such file or directory" if os.name != "nt" else "absent.hex")


class FilesPeopleHave(CliTest):
    """HEX files as other tools write them, against objcopy and python's
    intelhex where both take them; raw images; standard input; the files
    that are something else."""

    REC = record(4, 0, b"\x00\x00") + "\n" + record(0, 0xF000, DATA16)
    ACCEPTED = [
        # name, the file's bytes
        ("cr_only", (REC + "\n" + EOF + "\n").replace("\n", "\r").encode()),
        ("cr_lf", (REC + "\n" + EOF + "\n").replace("\n", "\r\n").encode()),
        ("blank_lines", (REC + "\n\n\r\n" + EOF + "\n\n").encode()),
        ("white_space_after_the_end", (REC + "\n" + EOF + "\n  \n\t\n").encode()),
        ("nuls_after_the_end", (REC + "\n" + EOF + "\n").encode() + b"\0" * 128),
        ("ctrl_z_after_the_end", (REC + "\r\n" + EOF + "\r\n").encode() + b"\x1a"),
    ]

    def oracles(self, path):
        """The image as objcopy and intelhex read it: (address, bytes), or None where one refuses."""
        got = []
        out = self.path("oracle.bin")
        cp = subprocess.run([ARGS.objcopy, "-I", "ihex", "-O", "binary", path, out], capture_output=True)
        got.append(self.read("oracle.bin") if cp.returncode == 0 else None)
        try:
            import intelhex
            h = intelhex.IntelHex(path)
            got.append(h.tobinstr())
        except ImportError:
            self.skipTest("python3-intelhex is not installed")
        except Exception:  # the reader's own refusal
            got.append(None)
        return got

    def put(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def flashed(self, *args, stdin=None):
        out = self.path("flash.bin")
        cmd = [ARGS.vellix, "--simulate", "--sim-log", self.path("log.json"), "flash", *args, "--image-out", out]
        proc = subprocess.run(cmd, input=stdin, capture_output=True, timeout=60, cwd=self.dir)
        run = Run(proc, self.dir)
        run.err = proc.stderr.decode(errors="replace")
        run.image = self.read("flash.bin") if proc.returncode == 0 else None
        return run

    def test_what_the_common_readers_take_flashes_as_they_read_it(self):
        for name, data in self.ACCEPTED:
            with self.subTest(name):
                path = self.put(name + ".hex", data)
                objcopy, intelhex = self.oracles(path)
                self.assertEqual(objcopy, DATA16)
                self.assertEqual(intelhex, DATA16)
                run = self.flashed(path)
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(run.image, DATA16)

    def test_what_both_readers_refuse_is_refused(self):
        cases = [
            ("spaces_before_the_end", REC_LINES + ["   ", EOF], 3, "no start code"),
            ("ctrl_z_before_the_end", REC_LINES + ["\x1a", EOF], 3, "byte 0x1A"),
            ("trailing_space", [REC_LINES[0], REC_LINES[1] + " ", EOF], 2, "not a hexadecimal digit"),
        ]
        for name, lines, line, reason in cases:
            with self.subTest(name):
                path = self.write(name + ".hex", lines)
                self.assertEqual(self.oracles(path), [None, None])
                run = self.vellix("flash", path)
                self.assertEqual(run.code, 2, run.err)
                self.assertRegex(run.err, r"%s:%d: [^\n]*%s" % (re.escape(path), line, reason))

    def test_data_past_the_end_of_its_window_is_refused_with_the_way_out(self):
        cases = [
            ("linear", [record(4, 0, b"\x00\x02"), record(0, 0xFFF8, DATA16), EOF], 2, "window"),
            ("segment", [record(2, 0, b"\x10\x00"), record(0, 0xFFF8, DATA16), EOF], 2, "segment"),
            ("no_base", [record(0, 0xFFF8, DATA16), EOF], 1, "window"),
        ]
        for name, lines, line, what in cases:
            with self.subTest(name):
                path = self.write(name + ".hex", lines)
                run = self.vellix("flash", path)
                self.assertEqual(run.code, 2, run.err)
                self.assertRegex(run.err, r"%s:%d: data at offset 0xFFF8..0x10007 runs past 0xFFFF, the end of "
                                 r"its 64 KiB %s" % (re.escape(path), line, what))
                self.assertIn("objcopy -I ihex -O ihex %s fixed.hex" % path, run.err)
                self.assertEqual(run.device_log(), [])
                # The way out given: the rewritten file flashes as objcopy read the first.
                fixed = self.path(name + "-fixed.hex")
                subprocess.run([ARGS.objcopy, "-I", "ihex", "-O", "ihex", path, fixed], check=True)
                run = self.flashed(fixed)
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(run.image, self.oracles(path)[0])

    def test_data_under_two_kinds_of_base_is_refused_with_both_ways_out(self):
        # objcopy adds the segment and the linear base, intelhex takes the last.
        path = self.write("mixed.hex", [record(2, 0, b"\x10\x00"), record(4, 0, b"\x00\x01"),
                                        record(0, 0x0010, DATA16), EOF])
        by_objcopy, by_intelhex = self.oracles(path)
        self.assertEqual((by_objcopy, by_intelhex), (DATA16, DATA16))  # the same bytes...
        run = self.vellix("flash", path)
        self.assertEqual(run.code, 2, run.err)
        self.assertRegex(run.err, r"%s:3: data at offset 0x0010 under two bases: [^\n]*objcopy adds them "
                         r"\(0x00020010\), python's intelhex takes the last \(0x00010010\)" % re.escape(path))
        self.assertEqual(run.device_log(), [])
        # ...at two addresses: each way out given flashes the file as that reader reads it.
        self.assertIn("objcopy -I ihex -O ihex %s fixed.hex" % path, run.err)
        hint = re.search(r"(python3 -c \"[^\"]*\") %s does" % re.escape(path), run.err)
        self.assertIsNotNone(hint, run.err)
        for rewrite, address in (([ARGS.objcopy, "-I", "ihex", "-O", "ihex", path, "fixed.hex"], 0x20010),
                                 (["sh", "-c", hint.group(1).replace("python3", sys.executable, 1) + ' "$0"', path],
                                  0x10010)):
            with self.subTest(rewrite[0]):
                subprocess.run(rewrite, check=True, cwd=self.dir)
                fixed = self.path("fixed.hex")
                run = self.flashed(fixed)
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(run.image, DATA16)
                with open(self.path("log.json")) as f:
                    log = [c for c in json.load(f) if c.get("record_type") == 0]
                self.assertEqual([c["address"] for c in log], [address])

    def test_files_that_are_something_else_are_named(self):
        elf = self.path("app.elf")
        subprocess.run([ARGS.objcopy, "-I", "ihex", "-O", "elf32-little", ARGS.sample, elf], check=True)
        srec = self.path("app.s19")
        subprocess.run([ARGS.objcopy, "-I", "ihex", "-O", "srec", ARGS.sample, srec], check=True)
        with open(ARGS.sample, "rb") as f:
            text = f.read().decode()
        files = {
            "app.elf": None,
            "app.s19": None,
            "bom.hex": b"\xef\xbb\xbf" + text.encode(),
            "utf16.hex": text.encode("utf-16"),
            "app.bin": bytes(range(256)),
        }
        for name, data in files.items():
            if data is not None:
                self.put(name, data)
        cases = [
            ("app.elf", "this is an ELF file, not Intel HEX; convert it with objcopy -O ihex"),
            ("app.s19", "Motorola S-record file"),
            ("bom.hex", "UTF-8 byte-order mark"),
            ("utf16.hex", "UTF-16 text"),
            ("app.bin", "raw binary image (*.bin): give --base ADDRESS"),
        ]
        for name, message in cases:
            with self.subTest(name):
                run = self.vellix("flash", self.path(name))
                self.assertEqual(run.code, 2, run.err)
                self.assertRegex(run.err, r"^vellix: error: ")
                self.assertIn(message, run.err)
                self.assertEqual(run.device_log(), [])

    def test_a_raw_image_goes_where_base_puts_it(self):
        image = self.path("sample.bin")
        subprocess.run([ARGS.objcopy, "-I", "ihex", "-O", "binary", ARGS.sample, image], check=True)
        data = self.read("sample.bin")
        run = self.flashed("--base", "0xF000", image)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(run.image, data)
        # A refused record is named by its address.
        run = self.vellix("flash", "--base", "0xF000", image, "--sim-refuse-record", "3")
        self.assertEqual(run.code, 1, run.err)
        self.assertIn("record 3 (%s at 0x0000f010)" % image, run.err)
        j = self.vellix("--json", "flash", "--base", "0xF000", image, "--sim-refuse-record", "3").json()
        self.assertEqual(j["base"], 0xF000)
        self.assertEqual((j["failed_record"]["line"], j["failed_record"]["address"]), (0, 0xF010))
        for args, message in [
            (["--base", "0x3F000", image], "lie outside the device's memory"),
            (["--base", "0xFFFFFF00", image], "run past the 32-bit address space"),
            (["--base", "0x100000000", image], "--base takes the address"),
            (["--base", "0", ARGS.sample], "is an Intel HEX file, which holds its own addresses: leave out --base"),
        ]:
            with self.subTest(args[-1] + " " + args[1]):
                run = self.vellix("flash", *args)
                self.assertEqual(run.code, 2, run.err)
                self.assertIn(message, run.err)
        self.assertIn("--base ADDRESS", self.vellix("flash", "--help", sim=False).out)
        run = self.vellix("erase", "--base", "0")
        self.assertIn("--base is not an option of `vellix erase`", run.err)

    def test_standard_input(self):
        with open(ARGS.sample, "rb") as f:
            text = f.read()
        run = self.flashed("-", stdin=text)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(run.image, self.expected_binary(ARGS.sample))
        run = self.flashed("-", stdin=text.replace(b":00000001FF", b":00000001FE"))
        self.assertEqual(run.code, 2, run.err)
        self.assertRegex(run.err, r"<stdin>:\d+: checksum")
        # The bound holds for a pipe as for a file (64 MiB for a raw image).
        run = self.flashed("--base", "0", "-", stdin=bytes(64 * 1024 * 1024 + 1))
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("standard input is larger than 64 MiB", run.err)


REC_LINES = FilesPeopleHave.REC.split("\n")


class Devices(CliTest):
    """Which device, if any, a run takes."""

    def test_no_device(self):
        run = self.vellix("flash", ARGS.sample, "--sim-devices", "0")
        self.assertEqual(run.code, 3)
        self.assertIn("no device 04D8:003C", run.err)

    def test_wait_finds_a_device_that_appears_later(self):
        run = self.vellix("-q", "flash", ARGS.sample, "--sim-appear-after", "1500", "--wait", "2")
        self.assertEqual(run.code, 0, run.err)
        run = self.vellix("-q", "flash", ARGS.sample, "--sim-appear-after", "1500", "--wait", "1")
        self.assertEqual(run.code, 3)
        self.assertIn("within 1 s", run.err)

    def test_several_devices_need_first(self):
        run = self.vellix("flash", ARGS.sample, "--sim-devices", "2")
        self.assertEqual(run.code, 2)
        self.assertIn("--first", run.err)
        self.assertEqual(run.device_log(), [])
        self.assertEqual(self.vellix("-q", "flash", ARGS.sample, "--sim-devices", "2", "--first").code, 0)

    def test_status_asks_every_device_for_its_version(self):
        run = self.vellix("--json", "status", "--sim-devices", "3", "--sim-version", "3.1.4")
        self.assertEqual(run.code, 0, run.err)
        devices = run.json()["devices"]
        self.assertEqual(len(set(d["path"] for d in devices)), 3)
        self.assertEqual([d["version"]["text"] for d in devices], ["3.1.4"] * 3)
        self.assertEqual(run.json()["round_trips"], 3)
        self.assertEqual(self.commands(run.device_log()), [1], "the device logged is asked once")
        run = self.vellix("status", "--sim-devices", "3", "--sim-version", "3.1.4", log=False)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(len(re.findall(r"(?m)^  \d\. .*  bootloader version 3\.1\.4$", run.out)), 3, run.out)

    def test_status_of_several_says_which_did_not_answer(self):
        run = self.vellix("--json", "status", "--sim-devices", "3", "--sim-board", "2:silent-after=0", log=False)
        self.assertEqual(run.code, 4, run.err)
        devices = run.json()["devices"]
        self.assertEqual(["version" in d for d in devices], [True, False, True])
        self.assertIn("no reply", devices[1]["error"])
        self.assertIn("1 of the 3 devices did not give their version", run.json()["error"])
        run = self.vellix("status", "--sim-devices", "3", "--sim-board", "2:silent-after=0", log=False)
        self.assertRegex(run.out, r"(?m)^  2\. .*  no version: ")
        self.assertEqual(len(re.findall(r"(?m)bootloader version", run.out)), 2, run.out)

    def test_status_and_version_report_the_version(self):
        run = self.vellix("--json", "status", "--sim-version", "3.1.4")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(run.json()["version"], {"high": 3, "low": 1, "extra": 4, "text": "3.1.4"})
        run = self.vellix("version", "--sim-version", "7.9")
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("bootloader version 7.9", run.out)

    def test_present_but_not_accessible(self):
        run = self.vellix("flash", ARGS.sample, "--sim-inaccessible")
        self.assertEqual(run.code, 3)
        self.assertIn("present but this user may not open it", run.err)
        self.assertTrue("udev" in run.err or "Device Manager" in run.err)
        if os.name != "nt":
            # The rule that is there, or how to install it, and the group step.
            self.assertIn("sudo usermod -aG plugdev", run.err)
            rule = re.search(r"the udev rule (/\S+) lets", run.err)
            self.assertTrue(rule is None or os.path.isfile(rule.group(1)), run.err)

    def test_erase_and_run(self):
        run = self.vellix("--json", "erase")
        self.assertEqual((run.code, run.json()["erased"]), (0, True), run.err)
        self.assertEqual(self.commands(run.device_log()), [2])
        run = self.vellix("run")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(self.commands(run.device_log()), [5])


class Identity(CliTest):
    """Which devices a run sees and takes: every one listed, one picked by
    its path, devices built with other IDs."""

    # In the system's own form: a HID interface's name on Windows (its IDs,
    # then its number), a hidraw node on Linux.
    SIM_PATH = re.compile(r"^\\\\\?\\hid#vid_(?P<vid>[0-9a-f]{4})&pid_(?P<pid>[0-9a-f]{4})#(?P<n>\d+)&simulated#"
                          r"\{[0-9a-f-]+\}$" if os.name == "nt" else r"^/dev/hidraw(?P<n>\d+)$")

    def listed(self, *args):
        run = self.vellix("--json", "list", *args)
        self.assertEqual(run.code, 0, run.err)
        return run.json()["devices"]

    def test_list_shows_every_device_with_its_path_and_port(self):
        devices = self.listed("--sim-devices", "20")
        self.assertEqual(len(devices), 20, "no cap")
        for n, d in enumerate(devices, 1):
            m = self.SIM_PATH.match(d["path"])
            self.assertTrue(m, d["path"])
            self.assertEqual(int(m.group("n")), n)
            if os.name == "nt":
                self.assertEqual((m.group("vid"), m.group("pid")), ("04d8", "003c"))
            self.assertEqual(d["port"], "1-%d" % n)
        run = self.vellix("list", "--sim-devices", "20", log=False)
        lines = run.out.splitlines()
        self.assertEqual(lines[0], "20 devices 04D8:003C present (simulated)")
        self.assertEqual(lines[1:], ["  %d. %s  (port %s)" % (n, d["path"], d["port"]) for n, d in enumerate(devices, 1)])
        self.assertEqual(self.commands(self.vellix("list", "--sim-devices", "20").device_log()), [], "listing sends nothing")
        # status too
        run = self.vellix("--json", "status", "--sim-devices", "20")
        self.assertEqual([{"path": d["path"], "port": d["port"]} for d in run.json()["devices"]], devices)
        self.assertEqual(len(re.findall(r"(?m)^ +\d+\. ", run.out)), 0)  # --json: the object only

    def test_list_with_none_present(self):
        run = self.vellix("list", "--sim-devices", "0")
        self.assertEqual(run.code, 3)
        self.assertIn("no device 04D8:003C present", run.err)
        run = self.vellix("list", "--sim-inaccessible")
        self.assertEqual(run.code, 3)
        self.assertIn("present but this user may not open it", run.err)
        run = self.vellix("list", "--sim-appear-after", "300", "--wait", "1")
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("waiting for a device (up to 1 s)...", run.err)

    def test_device_picks_one_of_several(self):
        paths = [d["path"] for d in self.listed("--sim-devices", "3")]
        out = self.path("flash.bin")
        run = self.vellix("--json", "flash", ARGS.sample, "--sim-devices", "3", "--device", paths[1], "--image-out", out)
        self.assertEqual(run.code, 0, run.err)
        j = run.json()
        self.assertEqual(j["device"], {"path": paths[1], "port": "1-2"})
        self.assertTrue(j["simulated_flash_matches"], "the device flashed is the one looked at")
        self.assertEqual(self.read("flash.bin"), self.expected_binary(ARGS.sample))
        self.assertIn(paths[1], self.vellix("flash", ARGS.sample, "--sim-devices", "3", "--device", paths[1]).out)
        for command in ("status", "version", "erase", "run"):
            with self.subTest(command):
                run = self.vellix("--json", command, "--sim-devices", "3", "--device", paths[2])
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(run.json()["device"]["path"], paths[2])
        run = self.vellix("--json", "status", "--sim-devices", "3", "--device", paths[2], "--sim-version", "3.1.4")
        self.assertEqual(run.json()["version"]["text"], "3.1.4", "status asks the device named")

    def test_device_by_its_port_or_its_number(self):
        listed = self.listed("--sim-devices", "3", "--sim-board", "2:port=3-1.4")
        self.assertEqual(listed[1]["port"], "3-1.4")
        for named in (listed[1]["path"], "3-1.4", "2"):
            with self.subTest(named):
                run = self.vellix("--json", "flash", ARGS.sample, "--sim-devices", "3", "--sim-board", "2:port=3-1.4",
                                  "--device", named, "--image-out", "o.hex")
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(run.json()["device"], listed[1])
                self.assertTrue(run.json()["simulated_flash_matches"])
        for named in ("4", "0", "9-9", "1-"):
            with self.subTest(named):
                run = self.vellix("flash", ARGS.sample, "--sim-devices", "3", "--device", named)
                self.assertEqual(run.code, 3, run.err)
                self.assertIn("no device 04D8:003C at %s" % named, run.err)
                self.assertEqual(run.device_log(), [])
        # A port that is empty at first is waited for.
        run = self.vellix("-q", "flash", ARGS.sample, "--sim-devices", "1", "--sim-board", "1:port=2-2,plugged=1500-",
                          "--device", "2-2", "--wait", "3")
        self.assertEqual(run.code, 0, run.err)

    def test_device_that_is_not_there(self):
        run = self.vellix("flash", ARGS.sample, "--sim-devices", "2", "--device", "/dev/hidraw99")
        self.assertEqual(run.code, 3)
        self.assertIn("no device 04D8:003C at /dev/hidraw99", run.err)
        self.assertIn("vellix list", run.err)
        self.assertEqual(self.commands(run.device_log()), [])
        run = self.vellix("flash", ARGS.sample, "--device", "x", "--first")
        self.assertEqual(run.code, 2)
        self.assertIn("--device and --first do not go together", run.err)
        for args in (["list", "--device", "x"], ["--device", "x", "list"], ["--erase-timeout", "9", "status"]):
            with self.subTest(args):
                run = self.vellix(*args)
                self.assertEqual(run.code, 2)
                self.assertIn("%s is not an option of `vellix %s`" % (args[0] if args[0][0] == "-" else args[1],
                                                                       args[2] if args[0][0] == "-" else args[0]), run.err)

    def test_several_devices_are_named_with_their_ports(self):
        run = self.vellix("flash", ARGS.sample, "--sim-devices", "2")
        self.assertEqual(run.code, 2)
        self.assertIn("--device PATH", run.err)
        self.assertEqual(len(re.findall(r"(?m)^vellix:   present: .*  \(port 1-\d\)$", run.err)), 2)

    def test_other_ids(self):
        run = self.vellix("flash", ARGS.sample, "--id", "1234:ABCD")
        self.assertEqual(run.code, 0, run.err)
        devices = self.listed("--id", "0x1234:0xabcd", "--sim-devices", "2")
        self.assertEqual(len(devices), 2)
        self.assertTrue(all(self.SIM_PATH.match(d["path"]) for d in devices), devices)
        if os.name == "nt":
            self.assertIn("vid_1234&pid_abcd", run.out)
            self.assertEqual([self.SIM_PATH.match(d["path"]).group("vid", "pid") for d in devices], [("1234", "abcd")] * 2)
        # A search by the default IDs does not see them, and says how to.
        run = self.vellix("flash", ARGS.sample, "--sim-id", "1234:ABCD")
        self.assertEqual(run.code, 3)
        self.assertIn("no device 04D8:003C present", run.err)
        self.assertIn("--id VID:PID", run.err)
        self.assertEqual(self.vellix("-q", "flash", ARGS.sample, "--sim-id", "1234:ABCD", "--id", "1234:abcd").code, 0)
        for value in ("04D8", "1234:ABCDE", "x:y", ""):
            with self.subTest(value):
                run = self.vellix("status", "--id", value)
                self.assertEqual(run.code, 2, run.err)
                self.assertIn("--id", run.err)

    @unittest.skipIf(not sys.platform.startswith("linux"), "the udev rule is Linux's")
    def test_a_device_with_other_ids_that_does_not_open_names_the_udev_rule(self):
        run = self.vellix("flash", ARGS.sample, "--id", "1234:ABCD", "--sim-inaccessible")
        self.assertEqual(run.code, 3)
        self.assertIn("a device 1234:ABCD is present but this user may not open it", run.err)
        self.assertIn("covers 04D8:003C only", run.err)
        self.assertIn('ATTRS{idVendor}=="1234", ATTRS{idProduct}=="abcd"', run.err)
        run = self.vellix("flash", ARGS.sample, "--sim-inaccessible")
        self.assertIn("70-vellix.rules", run.err)
        self.assertNotIn("covers 04D8:003C only", run.err)

    def test_the_simulated_flash_in_all_is_bounded(self):
        self.assertEqual(self.vellix("-q", "list", "--sim-devices", "64").code, 0)
        for args in (["--sim-devices", "64"], ["--sim-board", "64:inaccessible"]):
            with self.subTest(args):
                run = self.vellix("list", *args, "--map", "0:16M")
                self.assertEqual(run.code, 2, run.err)
                self.assertIn(f"{args[0]} {args[1]}: the simulated devices would hold more than 256 MiB of flash in all",
                              run.err)


class Notices(CliTest):
    """What the run is waiting for, said while it waits, and hints that fit."""

    def test_waiting_for_a_device(self):
        run = self.vellix("status", "--sim-appear-after", "500", "--wait", "2")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(run.err, "vellix: waiting for a device (up to 2 s)...\n")
        for args in (["--wait", "2"], ["--sim-appear-after", "500", "--wait", "2", "-q"]):
            with self.subTest(args):
                run = self.vellix("status", *args)
                self.assertEqual((run.code, run.err), (0, ""), "a device there at once, or -q: nothing to say")
        j = self.vellix("--json", "status", "--sim-appear-after", "500", "--wait", "2.5", log=False).json()
        self.assertEqual(j["messages"], [{"level": "notice", "text": "waiting for a device (up to 2.5 s)..."}])

    def test_the_hint_for_no_device_fits_the_wait(self):
        run = self.vellix("status", "--sim-devices", "0")
        self.assertEqual(run.code, 3)
        self.assertIn("--wait SECONDS waits for it to appear", run.err)
        run = self.vellix("status", "--sim-devices", "0", "--wait", "0.5")
        self.assertEqual(run.code, 3)
        self.assertIn("no device 04D8:003C appeared within 0.5 s", run.err)
        self.assertNotIn("--wait", run.err, "it was given")
        self.assertIn("in its bootloader", run.err)

    def test_a_slow_reply_is_said_while_it_is_awaited(self):
        # In real time: the notice comes after two seconds without a reply.
        cases = [
            (["erase", "--sim-erase-ms", "2600"], "waiting for the erase to finish (up to 60 s)"),
            (["erase", "--sim-erase-ms", "2600", "--erase-timeout", "90"], "waiting for the erase to finish (up to 90 s)"),
            (["version", "--sim-reply-ms", "2300"], "waiting for the device's reply (up to 10 s)"),
        ]
        for args, notice in cases:
            with self.subTest(args):
                run = self.vellix("--sim-realtime", *args)
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(run.err, "vellix: %s\n" % notice)
        run = self.vellix("--sim-realtime", "erase", "--sim-erase-ms", "1000")
        self.assertEqual((run.code, run.err), (0, ""), "a second is not slow")


class Faults(CliTest):
    """A flash that stops says why and how far it got, and sends nothing more."""

    def flash(self, *extra):
        return self.vellix("--json", "flash", ARGS.sample, *extra)

    def check_stopped(self, run, code, last, failed):
        self.assertEqual(run.code, code, run.err)
        j = run.json()
        self.assertFalse(j["ok"])
        if last is None:
            self.assertIsNone(j["last_acknowledged"])
        else:
            self.assertEqual(j["last_acknowledged"]["number"], last)
            self.assertIn("last acknowledged: record %d (" % last, run.err)
        if failed is not None:
            self.assertEqual(j["failed_record"]["number"], failed)
        # No version request or further record after the failure.
        records = [e for e in run.device_log() if e.get("command") == 3]
        self.assertGreaterEqual(len(records), last or 0)
        self.assertLessEqual(len(records), failed if failed is not None else last)
        self.assertNotIn(1, self.commands(run.device_log()))
        return j

    def test_refused_record(self):
        j = self.check_stopped(self.flash("--sim-refuse-record", "5"), 1, 4, 5)
        self.assertIn("refused record 5 (", j["error"])
        self.assertIn(j["failed_record"]["record"], j["error"])
        # The reply in the protocol's words; its bytes only under -v.
        self.assertIn(": it answered NAK;", j["error"])
        self.assertNotIn("its reply was", j["error"])
        run = self.vellix("-v", "flash", ARGS.sample, "--sim-refuse-record", "5")
        self.assertRegex(run.err, r"it answered NAK; its reply was 01 15 ([0-9A-F]{2} )+04;")

    def test_silent_device(self):
        run = self.flash("--sim-silent-after", "7")
        self.check_stopped(run, 4, 7, 8)
        self.assertIn("no reply", run.err)

    def test_silent_from_the_start(self):
        run = self.vellix("flash", ARGS.sample, "--sim-silent-after", "0", "--timeout", "2")
        self.assertEqual(run.code, 4)
        self.assertIn("the erase failed: no reply within 2 s", run.err)
        self.assertEqual(self.commands(run.device_log()), [2])

    def test_timeout_allows_a_slow_erase(self):
        slow = ("flash", ARGS.sample, "--sim-erase-ms", "70000")
        run = self.vellix(*slow)
        self.assertEqual(run.code, 4)
        self.assertIn("the erase failed: no reply within 60 s", run.err)
        self.assertIn("--erase-timeout SECONDS allows more than 60 s", run.err)
        self.assertEqual(self.vellix("-q", *slow, "--timeout", "90").code, 0)

    def test_unplugged_mid_flash(self):
        run = self.flash("--sim-unplug-after", "9")
        self.check_stopped(run, 4, 9, 10)
        # The system's own words for why; its code only under -v.
        # In the words of the system it runs on: Windows', or Linux's errno.
        words, code = ("The device is not connected", 1167) if os.name == "nt" else (os.strerror(errno.ENODEV),
                                                                                     errno.ENODEV)
        self.assertIn("writing the request failed: %s;" % words, run.json()["error"])
        self.assertNotIn("not connected", run.err if os.name != "nt" else "")
        run = self.vellix("-v", "flash", ARGS.sample, "--sim-unplug-after", "9")
        self.assertIn("%s (error %d)" % (words, code), run.err)

    def test_interrupt(self):
        run = self.flash("--sim-interrupt-after", "3")
        self.check_stopped(run, 130, 3, None)
        self.assertIn("interrupted", run.json()["error"])

    @unittest.skipIf(os.name == "nt", "POSIX signals")
    def test_ctrl_c_mid_flash(self):
        # Real time and 20 ms a record, so that the flash is still going
        # (for seconds) when the signal comes.
        proc = subprocess.Popen([ARGS.vellix, "--simulate", "--sim-realtime", "--sim-reply-ms", "20", "flash",
                                 ARGS.sample],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for line in proc.stdout:
            if line.startswith("flash:  10%"):
                proc.send_signal(signal.SIGINT)
                break
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        self.assertRegex(err, r"last acknowledged: record \d+ \(")


class WireTiming(CliTest):
    """The simulated device keeps a full-speed device's time, and --dry-run
    estimates a flash with the same model."""

    FRAME_US = 1000

    @staticmethod
    def record_work_us(text, program_us):
        """What the modelled firmware spends on a record, from its text."""
        body = bytes.fromhex(text[1:])
        count, rtype = body[0], body[3]
        return (count + 3) // 4 * program_us if rtype == 0 else 0

    def expected_seconds(self, records, erase_us=1_000_000, program_us=20, erase=True):
        """Window 1, worked out here: a request goes in the frame after the
        write began, its reply in the first frame after the work, and the next
        write begins when the reply is in."""
        def exchange(work_us):
            return self.FRAME_US + (work_us // self.FRAME_US + 1) * self.FRAME_US
        total = exchange(erase_us) if erase else 0
        total += sum(exchange(self.record_work_us(t, program_us)) for t in records)
        total += exchange(0)  # the version
        return total / 1e6

    def dry_run(self, *extra):
        run = self.vellix("--json", "flash", ARGS.sample, "--dry-run", *extra)
        self.assertEqual(run.code, 0, run.err)
        return run.json()

    def test_estimate_follows_the_model(self):
        cases = [
            ("file_records", [], {}),
            ("packed", ["--pack"], {}),
            ("no_erase", ["--no-erase"], {"erase": False}),
            ("slow_programming", ["--pack", "--sim-program-us", "100"], {"program_us": 100}),
            ("slow_erase", ["--sim-erase-ms", "2500"], {"erase_us": 2_500_000}),
        ]
        for name, args, model in cases:
            with self.subTest(name):
                j = self.dry_run(*args)
                e = j["estimate"]
                self.assertAlmostEqual(e["seconds"], self.expected_seconds(j["planned_records"], **model), places=6)
                self.assertEqual(e["wire_limit_bytes_per_second"], 54000)
                self.assertAlmostEqual(e["wire_limit_percent"], 100 * e["bytes_per_second"] / 54000, places=6)
                self.assertEqual(self.commands(j["device_log"]), [], "a dry run sends nothing")

    def test_simulated_flash_takes_the_estimated_time(self):
        for args in ([], ["--pack"], ["--pack", "--sim-program-us", "300"], ["--pack", "--window", "2"]):
            with self.subTest(" ".join(args) or "file records"):
                estimate = self.dry_run(*args)["estimate"]
                run = self.vellix("--json", "flash", ARGS.sample, *args)
                self.assertEqual(run.code, 0, run.err)
                self.assertAlmostEqual(run.json()["seconds"], estimate["seconds"], delta=0.002)

    def test_a_device_without_flow_control_is_safe_one_request_at_a_time(self):
        # Each record keeps it busy for more than a frame, but the next one
        # only goes out once the reply is in.
        out = self.path("flash.bin")
        run = self.vellix("--json", "flash", ARGS.sample, "--pack", "--sim-drop-while-busy",
                          "--sim-program-us", "100", "--image-out", out)
        self.assertEqual(run.code, 0, run.err)
        self.assertTrue(run.json()["simulated_flash_matches"])
        self.assertFalse([e for e in run.device_log() if "busy" in e.get("reason", "")])

    def test_timing_options_are_bounded(self):
        for args in (["--sim-frame-us", "0"], ["--sim-frame-us", "1000001"], ["--sim-program-us", "1000001"],
                     ["--sim-erase-ms", "86400001"]):
            with self.subTest(" ".join(args)):
                self.assertEqual(self.vellix("flash", ARGS.sample, "--dry-run", *args).code, 2)


class InFlight(CliTest):
    """Several requests in flight (--window), and records the erase already
    wrote left out (--skip-blank)."""

    def expected_binary(self, hex_path):
        out = self.path("expected.bin")
        subprocess.run([ARGS.objcopy, "-I", "ihex", "-O", "binary", "--gap-fill", "0xFF", hex_path, out], check=True)
        with open(out, "rb") as f:
            return f.read()

    def flash_to_binary(self, hex_path, *extra):
        out = self.path("flash.bin")
        run = self.vellix("--json", "flash", hex_path, "--image-out", out, *extra)
        self.assertEqual(run.code, 0, run.err)
        with open(out, "rb") as f:
            return run, f.read()

    def blank_heavy_file(self):
        """Data and stretches of 0xFF, in two 64 KiB windows, the second all blank
        but for its last record; first and last records carry data."""
        lines = [record(4, 0, b"\x00\x00")]
        for i in range(96):
            blank = (i // 4) % 2 == 1
            lines.append(record(0, 0xF000 + 16 * i, b"\xff" * 16 if blank else bytes(range(i, i + 16))))
        lines.append(record(4, 0, b"\x00\x01"))
        for i in range(8):
            lines.append(record(0, 0x0400 + 16 * i, b"\xff" * 16))
        lines.append(record(4, 0, b"\x00\x02"))
        lines.append(record(0, 0x0000, b"\x5a" * 16))
        lines.append(EOF)
        return self.write("blanks.hex", lines)

    def test_windows_flash_the_sample_whole(self):
        for args in (["--window", "2"], ["--pack", "--window", "2"], ["--pack", "--window", "4"]):
            with self.subTest(" ".join(args)):
                run, flashed = self.flash_to_binary(ARGS.sample, *args)
                self.assertEqual(flashed, self.expected_binary(ARGS.sample))
                j = run.json()
                self.assertEqual(j["window"], int(args[-1]))
                self.assertEqual(j["records"]["acknowledged"], j["records"]["planned"])
                self.assertIsNone(j["uncertain"])
                self.assertTrue(j["simulated_flash_matches"])

    def test_a_refusal_leaves_every_record_since_the_last_drain_uncertain(self):
        # A reply names no record: past a drain, a lost request would have
        # shifted the replies, so no record after it is acknowledged, and
        # none may drop out of both counts. Right after a drain (window 1
        # always) the refusal names its record, which is then not in doubt.
        for window, refuse in (("1", "5"), ("2", "5"), ("4", "5"), ("8", "5"), ("2", "2")):
            with self.subTest(window=window, refuse=refuse):
                j = self.vellix("--json", "flash", ARGS.sample, "--window", window, "--sim-refuse-record", refuse,
                                log=False).json()
                self.assertEqual(j["exit_code"], 1, j.get("error"))
                refused = j["failed_record"]["number"]
                last = j["last_acknowledged"]["number"] if j.get("last_acknowledged") else 0
                if refused == last + 1:
                    self.assertTrue(j["uncertain"] is None or j["uncertain"]["first"]["number"] > refused,
                                    j["uncertain"])
                else:
                    self.assertEqual(j["uncertain"]["first"]["number"], last + 1, j["uncertain"])
                    self.assertGreaterEqual(j["uncertain"]["last"]["number"], refused, j["uncertain"])

    def test_a_window_the_device_cannot_take_is_caught(self):
        # Each packed record keeps this device busy past the next frame, and
        # it loses a report that comes meanwhile.
        run = self.vellix("--json", "flash", ARGS.sample, "--pack", "--window", "2", "--sim-drop-while-busy",
                          "--sim-program-us", "100")
        self.assertEqual(run.code, 4, run.err)
        j = run.json()
        self.assertFalse(j["ok"] or j["flashed"])
        self.assertIn("uncertain", j["error"])
        self.assertIn("--window 1", run.err)
        log = run.device_log()
        self.assertTrue([e for e in log if "busy" in e.get("reason", "")], "the device lost reports")
        self.assertNotIn(1, self.commands(log), "no version request after the failure")
        # Every record counted as acknowledged was carried out by the device.
        accepted = [e for e in log if e.get("command") == 3 and e["accepted"]]
        acknowledged = j["records"]["acknowledged"]
        self.assertLessEqual(acknowledged, len(accepted))
        planned = j["records"]["planned"]
        texts = self.vellix("--json", "flash", ARGS.sample, "--pack", "--dry-run").json()["planned_records"]
        self.assertEqual(len(texts), planned)
        sent = [e for e in log if e.get("command") == 3]
        for n in range(acknowledged):
            self.assertTrue(sent[n]["accepted"], "record %d counted but not carried out" % (n + 1))
        u = j["uncertain"]
        self.assertEqual(u["first"]["number"], acknowledged + 1)
        self.assertGreater(u["last"]["number"], u["first"]["number"])
        self.assertEqual(j["last_acknowledged"]["number"], acknowledged)

    def test_window_is_bounded(self):
        for value in ("0", "17", "two"):
            with self.subTest(value):
                run = self.vellix("flash", ARGS.sample, "--window", value)
                self.assertEqual(run.code, 2)
                self.assertIn("--window", run.err)

    def test_skip_blank_sends_less_and_leaves_the_same_flash(self):
        path = self.blank_heavy_file()
        for extra in ([], ["--pack"], ["--pack", "--window", "2"]):
            with self.subTest(" ".join(extra) or "file records"):
                full = self.vellix("--json", "flash", path, "--map", "0:256K", *extra).json()
                run, flashed = self.flash_to_binary(path, "--map", "0:256K", "--skip-blank", *extra)
                self.assertEqual(flashed, self.expected_binary(path))
                j = run.json()
                self.assertTrue(j["simulated_flash_matches"])
                self.assertGreater(j["records"]["skipped_blank"], 0)
                self.assertEqual(j["records"]["planned"] + j["records"]["skipped_blank"], full["records"]["planned"])
                self.assertEqual(j["bytes_sent"] + j["bytes_skipped_blank"], full["bytes_sent"])
                sent = [e for e in run.device_log() if e.get("command") == 3]
                self.assertEqual(len(sent), j["records"]["planned"])
                self.assertFalse([e for e in sent if e.get("record_type") == 0 and e["length"] and
                                  e["address"] >= 0x10000 and e["address"] < 0x20000],
                                 "nothing sent into the blank window")
                self.assertLess(j["seconds"], full["seconds"])

    def test_skip_blank_needs_the_map_and_the_erase(self):
        for args, text in ((["--skip-blank"], "needs --map"), (["--skip-blank", "--map", "0:256K", "--no-erase"],
                                                              "needs the erase")):
            with self.subTest(" ".join(args)):
                run = self.vellix("flash", ARGS.sample, *args)
                self.assertEqual(run.code, 2)
                self.assertIn(text, run.err)
                self.assertFalse(os.path.exists(self.path("log.json")), "refused before any device was made")


def file_size_limit(limit):
    """For preexec_fn: a file-size limit, as a full disk gives a write error."""
    def apply():
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class Outputs(CliTest):
    """--image-out and --sim-log: regular files, written whole or not at all."""

    def leftovers(self, *keep):
        return sorted(set(os.listdir(self.dir)) - set(keep) - {"log.json", "expected.bin"})

    def test_a_target_that_is_not_a_regular_file_is_refused_before_the_flash(self):
        os.mkdir(self.path("folder"))
        os.mkfifo(self.path("fifo"))
        for option in ("--image-out", "--sim-log"):
            for target, kind in (("folder", "a directory"), ("fifo", "a FIFO"), (os.devnull, "a device")):
                with self.subTest(option=option, target=target):
                    # -v would trace any frame sent; a FIFO must not block the run.
                    run = self.vellix("-v", "flash", ARGS.sample, option, target, log=False, timeout=20)
                    self.assertEqual(run.code, 2, run.err)
                    self.assertIn("%s: %s is %s, not a regular file; nothing was sent" % (option, target, kind), run.err)
                    self.assertNotRegex(run.err, r"(?m)^> ")

    def test_a_folder_that_takes_no_file_is_found_before_the_flash(self):
        run = self.vellix("-v", "flash", ARGS.sample, "--image-out", self.path("missing/out.hex"))
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("No such file or directory; nothing was sent", run.err)
        self.assertNotRegex(run.err, r"(?m)^> ")

    def test_a_full_disk_leaves_the_old_file_and_no_temporary(self):
        for name in ("out.hex", "out.bin"):
            with self.subTest(name):
                with open(self.path(name), "w") as f:
                    f.write("old\n")
                run = self.vellix("--json", "flash", ARGS.sample, "--image-out", name, log=False,
                                  preexec_fn=file_size_limit(4096))
                self.assertEqual(run.code, 2, run.err)
                self.assertIn("cannot write %s: File too large" % name, run.err)
                j = run.json()
                self.assertFalse(j["ok"])
                self.assertTrue(j["flashed"])
                self.assertIn("File too large", j["error"])
                self.assertEqual(self.read(name), b"old\n")
                self.assertEqual(self.leftovers("out.hex", "out.bin"), [])

    def test_the_device_log_under_a_full_disk(self):
        run = self.vellix("-q", "flash", ARGS.sample, preexec_fn=file_size_limit(1024))
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("cannot write %s: File too large" % self.path("log.json"), run.err)
        self.assertFalse(os.path.exists(self.path("log.json")))
        self.assertEqual(self.leftovers(), [])

    def test_a_run_that_opens_no_device_leaves_the_output_alone(self):
        bad = self.write("bad.hex", [record(0, 0, DATA16)[:-2] + "00", EOF])
        with open(self.path("out.hex"), "w") as f:
            f.write("old\n")
        for args, code in ((["flash", bad], 2), (["flash", "--dry-run", ARGS.sample], 0),
                           (["flash", ARGS.sample, "--sim-devices", "2"], 2),
                           (["flash", ARGS.sample, "--sim-devices", "0"], 3)):
            with self.subTest(args):
                for name in ("out.hex", "new.hex"):
                    run = self.vellix(*args, "--image-out", name)
                    self.assertEqual(run.code, code, run.err)
                self.assertEqual(self.read("out.hex"), b"old\n")
                self.assertFalse(os.path.exists(self.path("new.hex")))
                self.assertEqual(self.leftovers("out.hex", "bad.hex"), [])

    def test_a_symlink_at_the_target_is_replaced_not_followed(self):
        with open(self.path("elsewhere"), "w") as f:
            f.write("keep\n")
        os.symlink("elsewhere", self.path("out.bin"))
        run = self.vellix("-q", "flash", ARGS.sample, "--image-out", "out.bin")
        self.assertEqual(run.code, 0, run.err)
        self.assertFalse(os.path.islink(self.path("out.bin")))
        self.assertEqual(self.read("elsewhere"), b"keep\n")
        self.assertEqual(self.read("out.bin"), self.expected_binary(ARGS.sample))

    def test_a_new_file_has_mode_0666_less_the_umask(self):
        for umask, mode in ((0o022, 0o644), (0o027, 0o640), (0, 0o666)):
            with self.subTest(oct(umask)):
                name = "out-%o.hex" % umask
                run = self.vellix("-q", "flash", ARGS.sample, "--image-out", name, preexec_fn=lambda: os.umask(umask))
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(os.stat(self.path(name)).st_mode & 0o777, mode)

    def test_bin_in_any_case_is_binary(self):
        for name in ("OUT.BIN", "out.Bin"):
            with self.subTest(name):
                run = self.vellix("-q", "flash", ARGS.sample, "--image-out", name)
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(self.read(name), self.expected_binary(ARGS.sample))

    def test_an_output_that_is_the_input_is_refused_before_anything_is_done(self):
        shutil.copy(ARGS.sample, self.path("fw.hex"))
        firmware = self.read("fw.hex")
        os.link(self.path("fw.hex"), self.path("hard.hex"))
        os.symlink("fw.hex", self.path("soft.hex"))
        os.symlink("hard.hex", self.path("soft-hard.hex"))
        os.mkdir(self.path("sub"))
        for option in ("--sim-log", "--image-out"):
            for source, target in (("fw.hex", "fw.hex"), ("fw.hex", "./fw.hex"), ("fw.hex", self.path("fw.hex")),
                                   ("fw.hex", "sub/../fw.hex"), ("fw.hex", "hard.hex"), ("fw.hex", "soft.hex"),
                                   ("fw.hex", "soft-hard.hex"), ("soft.hex", "hard.hex"), ("-", "fw.hex")):
                with self.subTest(option=option, source=source, target=target):
                    with open(self.path("fw.hex"), "rb") as given:
                        run = self.vellix("-v", "flash", source, option, target, log=False, stdin=given)
                    self.assertEqual(run.code, 2, run.err)
                    name = "<stdin>" if source == "-" else source
                    self.assertIn("vellix: error: %s %s is %s itself, the file to flash: writing there would spoil "
                                  "it; give %s another file; nothing was sent" % (option, target, name, option),
                                  run.err)
                    self.assertNotRegex(run.err, r"(?m)^> ")
                    self.assertEqual(self.read("fw.hex"), firmware)
                    self.assertTrue(os.path.samefile(self.path("hard.hex"), self.path("fw.hex")))
                    self.assertEqual(sorted(os.listdir(self.dir)), ["fw.hex", "hard.hex", "soft-hard.hex", "soft.hex",
                                                                    "sub"])
        # Nor when the input is refused: a log written after the refusal would replace it.
        bad = self.write("bad.hex", [record(0, 0, DATA16)[:-2] + "00", EOF])
        with open(self.path("big.bin"), "wb") as f:
            f.truncate(65 << 20)  # sparse: past the bound of a raw image
        for args, name in ((["bad.hex"], "bad.hex"), (["--base", "0", "big.bin"], "big.bin")):
            with self.subTest(args=args):
                before = os.stat(self.path(name))
                run = self.vellix("flash", *args, "--sim-log", name, log=False)
                self.assertEqual(run.code, 2, run.err)
                self.assertIn("--sim-log %s is %s itself" % (name, name), run.err)
                after = os.stat(self.path(name))
                self.assertEqual((after.st_ino, after.st_size, after.st_mtime_ns),
                                 (before.st_ino, before.st_size, before.st_mtime_ns))
        os.remove(bad)
        os.remove(self.path("big.bin"))
        # A copy is another file.
        shutil.copy(self.path("fw.hex"), self.path("copy.hex"))
        run = self.vellix("-q", "flash", "fw.hex", "--sim-log", "copy.hex", log=False)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(self.read("fw.hex"), firmware)

    def test_hex_output_keeps_the_start_address_record(self):
        segment_start = record(3, 0, b"\x12\x34\x56\x78")
        start_file = self.write("start.hex", [record(0, 0x100, DATA16), segment_start, EOF])
        for source, start in ((ARGS.sample, ":040000050000F00007"), (start_file, segment_start)):
            with self.subTest(source):
                run = self.vellix("-q", "flash", source, "--image-out", "out.hex")
                self.assertEqual(run.code, 0, run.err)
                lines = self.read("out.hex").decode().split()
                self.assertEqual(lines[-2:], [start, EOF])
                self.assertEqual(self.expected_binary(self.path("out.hex")), self.expected_binary(source))


@unittest.skipIf(os.name == "nt", "POSIX signals")
class Stops(CliTest):
    """A signal stops a flash between two exchanges; a closed stdout does not."""

    def start(self, *extra):
        # Each reply takes half a second of real time, so that a signal sent
        # once the first record is out lands while its reply is awaited.
        cmd = [ARGS.vellix, "--simulate", "--sim-realtime", "--sim-erase-ms", "0", "--sim-reply-ms", "500",
               "--sim-log", self.path("log.json"), "-v", *extra, "flash", ARGS.sample]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=self.dir)
        seen = []
        for line in proc.stderr:
            seen.append(line)
            if line.startswith("> 01 03 "):  # the first record went out
                return proc, seen
        self.fail("no record was sent: " + "".join(seen))

    def test_each_stop_signal_ends_with_128_plus_its_number(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                proc, _ = self.start("--json")
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 128 + sig, err)
                self.assertIn("interrupted by %s before record 2 (" % sig.name, err)
                self.assertIn("last acknowledged: record 1 (", err)
                j = json.loads(out)
                self.assertEqual((j["exit_code"], j["last_acknowledged"]["number"]), (128 + sig, 1))
                # The awaited reply came; nothing went out after it.
                self.assertEqual(self.commands(Run(proc, self.dir).device_log()), [2, 3])

    def silent_device(self, *extra):
        """A flash whose device stops answering after record 1, caught while
        it waits for record 2's reply (said once two seconds have passed)."""
        cmd = [ARGS.vellix, "--simulate", "--sim-realtime", "--sim-erase-ms", "0", "--sim-silent-after", "1",
               "--sim-log", self.path("log.json"), *extra, "flash", ARGS.sample]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=self.dir)
        seen = []
        for line in proc.stderr:
            seen.append(line)
            if "waiting for the device's reply" in line:
                return proc
        self.fail("no wait was said: " + "".join(seen))

    def test_a_stop_ends_the_wait_for_a_device_that_does_not_answer(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                proc = self.silent_device("--json")
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=60)
                # Not the time-out's 4, after its 10 s.
                self.assertEqual(proc.returncode, 128 + sig, err)
                self.assertIn("interrupted by %s while the reply to record 2 (" % sig.name, err)
                self.assertIn("last acknowledged: record 1 (", err)
                j = json.loads(out)
                self.assertEqual((j["exit_code"], j["last_acknowledged"]["number"]), (128 + sig, 1))
                self.assertEqual(self.commands(Run(proc, self.dir).device_log()), [2, 3, 3])

    def test_a_second_signal_under_json_still_gives_the_object(self):
        proc = self.silent_device("--json")
        proc.send_signal(signal.SIGINT)
        time.sleep(0.1)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 130, err)
        j = json.loads(out)
        self.assertEqual(j["exit_code"], 130)
        self.assertIn("interrupted by SIGINT", j["error"])

    @staticmethod
    def unread(pipe):
        """The bytes written into a pipe that its reader has not taken yet."""
        n = struct.unpack("i", fcntl.ioctl(pipe.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
        return n

    def test_a_stop_ends_the_read_of_standard_input(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                proc = subprocess.Popen([ARGS.vellix, "--simulate", "--sim-log", self.path("log.json"), "--json",
                                         "flash", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, cwd=self.dir)
                # Half a file, and the pipe kept open: the flasher takes it,
                # then waits for the rest.
                proc.stdin.write(("\n".join(data_file_lines(256)[:5]) + "\n").encode())
                proc.stdin.flush()
                while self.unread(proc.stdin) > 0:
                    time.sleep(0.05)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 128 + sig, err)
                self.assertIn(b"interrupted by %s while standard input was read; nothing was sent" % sig.name.encode(),
                              err)
                self.assertEqual(json.loads(out)["exit_code"], 128 + sig)
                self.assertEqual(self.commands(Run(proc, self.dir).device_log()), [])

    def test_a_signal_ignored_at_start_stays_ignored(self):
        small = self.write("small.hex", data_file_lines(128))  # 8 records
        # (ignored from the start, sent one after the other, exit code)
        cases = [
            (signal.SIGHUP, [signal.SIGHUP], 0),  # nohup: a logout does not stop the flash
            (signal.SIGINT, [signal.SIGINT], 0),  # a job a shell started in the background
            (signal.SIGHUP, [signal.SIGTERM, signal.SIGHUP], 143),  # stopping un-ignores nothing
        ]
        for ignored, sent, code in cases:
            with self.subTest(ignored=ignored.name, sent=[s.name for s in sent]):
                proc = subprocess.Popen(
                    [ARGS.vellix, "--simulate", "--sim-realtime", "--sim-erase-ms", "0", "--sim-reply-ms", "100", "-v",
                     "flash", small], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=self.dir,
                    preexec_fn=lambda: signal.signal(ignored, signal.SIG_IGN))
                for line in proc.stderr:
                    if line.startswith("> 01 03 "):
                        break
                for sig in sent:
                    proc.send_signal(sig)
                    time.sleep(0.1)
                out, err = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, code, err)
                if code == 0:
                    self.assertIn("its flash holds exactly the image", out)

    def test_a_second_signal_ends_the_program_at_once(self):
        proc, _ = self.start()
        proc.send_signal(signal.SIGTERM)
        time.sleep(0.2)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGTERM)

    def test_a_closed_stdout_costs_the_progress_not_the_flash(self):
        proc = subprocess.Popen([ARGS.vellix, "--simulate", "--sim-realtime", "--sim-erase-ms", "0", "--sim-reply-ms", "2",
                                 "flash", ARGS.sample],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        proc.stdout.readline()  # as `vellix ... | head -1`
        proc.stdout.close()
        err = proc.stderr.read()
        proc.wait(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("standard output went away (Broken pipe)", err)
        self.assertRegex(err, r"vellix: flashed 422 records")
        self.assertIn("its flash holds exactly the image", err)

    def test_a_closed_stdout_still_gives_the_result_on_stderr_and_in_the_exit_code(self):
        for extra, code in ((["--json"], 0), (["--json", "--sim-refuse-record", "5"], 1), (["--sim-refuse-record", "5"], 1)):
            with self.subTest(extra):
                proc = subprocess.Popen([ARGS.vellix, "--simulate", *extra, "flash", ARGS.sample],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                proc.stdout.close()  # gone before the flasher writes anything
                err = proc.stderr.read()
                proc.wait(timeout=60)
                self.assertEqual(proc.returncode, code, err)
                self.assertIn("standard output went away", err)
                if code:
                    self.assertIn("refused record 5 (", err)
                if "--json" in extra:
                    self.assertIn("the JSON report was not delivered; the exit code, %d, is the result" % code, err)


class Names(CliTest):
    """File names in --json: any name gives one valid object."""

    def run_bytes(self, *args):
        cmd = [os.fsencode(ARGS.vellix), b"--simulate", *[a if isinstance(a, bytes) else a.encode() for a in args]]
        proc = subprocess.run(cmd, capture_output=True, timeout=120, cwd=self.dir)
        return proc.returncode, json.loads(proc.stdout.decode("utf-8")), proc.stderr  # strict: valid UTF-8 only

    def test_a_name_that_is_not_utf8(self):
        name = os.path.join(os.fsencode(self.dir), b"firmware-\xff\xe9.hex")
        with open(ARGS.sample, "rb") as src, open(name, "wb") as dst:
            dst.write(src.read())
        code, j, err = self.run_bytes("--json", "flash", name)
        self.assertEqual(code, 0, err)
        self.assertTrue(j["ok"] and j["flashed"])
        self.assertTrue(j["file"].endswith("firmware-\ufffd\ufffd.hex"), j["file"])
        self.assertTrue(any("not valid UTF-8" in w for w in j["warnings"]), j)

        bad = os.path.join(os.fsencode(self.dir), b"bad-\xff.hex")
        with open(bad, "w") as f:
            f.write("x\n" + EOF + "\n")
        code, j, err = self.run_bytes("--json", "flash", bad)
        self.assertEqual(code, 2, err)
        self.assertIn("\ufffd", j["error"])

    def test_a_utf8_name_comes_through_as_it_is(self):
        name = self.path("Firmware_é_Ω.hex")
        with open(ARGS.sample, "rb") as src, open(name, "wb") as dst:
            dst.write(src.read())
        code, j, err = self.run_bytes("--json", "flash", name)
        self.assertEqual(code, 0, err)
        self.assertEqual(j["file"], name)
        self.assertNotIn("warnings", j)


class Usage(CliTest):
    CASES = [
        ("image_out_needs_simulate", ["flash", "x.hex", "--image-out", "o.bin"], False),
        ("bad_map", ["flash", "x.hex", "--map", "0x10"], True),
        ("unknown_option", ["flash", "x.hex", "--bogus"], True),
        ("no_subcommand", [], True),
        ("missing_file", ["flash", "does-not-exist.hex"], True),
        ("wait_too_long", ["status", "--wait", "1e12"], True),
        ("timeout_not_a_number", ["erase", "--timeout", "nan"], True),
        ("negative_wait", ["status", "--wait=-1"], True),
    ]

    def test_bad_usage_gives_2(self):
        for name, args, sim in self.CASES:
            with self.subTest(name):
                self.assertEqual(self.vellix(*args, sim=sim).code, 2)

    # Each number outside its range is refused, naming its option, before
    # the file is read or a device touched; the edges of each range work.
    OUT_OF_RANGE = [
        ("--map", "0:4G"),  # 4 GiB of simulated flash: once a 0-byte device
        ("--map", "0:4096M"),
        ("--map", "0:17M"),
        ("--map", "1:4G"),
        ("--map", "0:99999999999G"),
        ("--sim-silent-after", "4294967296"),  # once wrapped to 0
        ("--sim-silent-after", "-1"),
        ("--sim-devices", "100000"),  # once bad_alloc
        ("--sim-devices", "65"),
        ("--sim-refuse-record", "0"),
        ("--sim-unplug-after", "18446744073709551616"),
        ("--sim-interrupt-after", "0x100000000"),
        ("--sim-appear-after", "86400001"),
        ("--sim-erase-ms", "1e3"),
        ("--sim-reply-ms", "99999999999999999999"),
        ("--wait", "86400.5"),
        ("--timeout", "inf"),
    ]

    def test_numbers_out_of_range_name_their_option(self):
        for option, value in self.OUT_OF_RANGE:
            with self.subTest(option=option, value=value):
                run = self.vellix("flash", ARGS.sample, "%s=%s" % (option, value))
                self.assertEqual(run.code, 2, run.err)
                self.assertRegex(run.err, r"^vellix: error: %s" % re.escape(option))
                self.assertFalse(os.path.exists(self.path("log.json")), "no simulated device was even made")

    def test_numbers_at_the_edges_of_their_ranges(self):
        self.assertEqual(self.vellix("-q", "flash", ARGS.sample, "--sim-silent-after", "4294967295").code, 0)
        self.assertEqual(self.vellix("-q", "flash", ARGS.sample, "--map", "0:16M").code, 0)
        self.assertEqual(self.vellix("-q", "flash", ARGS.sample, "--sim-reply-ms", "0x0", "--wait", "0.5").code, 0)
        self.assertEqual(len(self.vellix("--json", "status", "--sim-devices", "64").json()["devices"]), 64)
        # A real device's memory may be the whole 32-bit space.
        run = self.vellix("--json", "--map", "0:4G", "flash", "--dry-run", ARGS.sample, sim=False)
        self.assertEqual(run.code, 0, run.err)

    def test_bad_usage_with_json_still_gives_one_object(self):
        run = self.vellix("--json", "flash", "x.hex", "--bogus")
        self.assertEqual(run.code, 2)
        j = run.json()
        self.assertEqual((j["ok"], j["exit_code"]), (False, 2))
        self.assertIn("--bogus", j["error"])

    def test_version_flag(self):
        run = self.vellix("--version", sim=False)
        self.assertEqual(run.code, 0)
        self.assertRegex(run.out, r"^vellix \d+\.\d+\.\d+")

    def test_help_documents_exit_codes_and_simulation(self):
        run = self.vellix("--help", sim=False)
        self.assertEqual(run.code, 0)
        for text in ("Exit codes:", "130 SIGINT", "143 SIGTERM", "129 SIGHUP", "Simulation:", "--help-simulate"):
            self.assertIn(text, run.out)
        self.assertNotIn("--sim-", run.out, "the simulated device's options have a help of their own")
        run = self.vellix("--help-simulate", sim=False)
        self.assertEqual(run.code, 0, run.err)
        shown = set(re.findall(r"(?m)^  (--[a-z-]+)", run.out))
        for option in ("--simulate", "--image-out", "--sim-log", "--sim-refuse-record", "--sim-board", "--sim-realtime"):
            self.assertIn(option, shown)
        self.assertIn("refuse-record=N", run.out)
        self.assertEqual([l for l in run.out.splitlines() if len(l) > 80], [])
        # Still taken, and suggested, where they were.
        run = self.vellix("flash", ARGS.sample, "--sim-refuse-recrd", "3", sim=True)
        self.assertIn("did you mean --sim-refuse-record?", run.err)


class CommandLine(CliTest):
    """What the parser refuses, how it says so, and what --help shows."""

    def help_options(self, *command):
        """The options --help shows: name, and whether it takes a value."""
        run = self.vellix(*command, "--help", sim=False)
        self.assertEqual(run.code, 0, run.err)
        found = re.findall(r"(?m)^  (?:-\w,)?(--[a-z0-9-]+)( [A-Z])?", run.out)
        return {name: bool(value) for name, value in found if name not in ("--help", "--version", "--help-all", "--help-simulate")}

    def test_every_help_fits_80_columns(self):
        for command in ([], ["list"], ["status"], ["version"], ["erase"], ["flash"], ["station"], ["run"]):
            with self.subTest(command):
                run = self.vellix(*command, "--help", sim=False)
                self.assertEqual([l for l in run.out.splitlines() if len(l) > 80], [])

    def test_every_message_starts_with_the_program_name(self):
        for args in (["flsh", "x.hex"], [], ["flash"], ["flash", "x.hex", "--bogus"], ["--wait"], ["flash", "a", "b"],
                     ["-q", "-v", "status"], ["status", "--sim-devices", "2"], ["erase", "--timeout", "0"],
                     ["--map", "0x10", "flash", "x.hex"]):
            with self.subTest(args):
                run = self.vellix(*args, sim=False)
                self.assertEqual(run.code, 2, run.err)
                lines = run.err.splitlines()
                self.assertTrue(lines)
                self.assertEqual([l for l in lines if not l.startswith("vellix: ")], [])

    def test_an_unknown_command_is_named_with_the_commands(self):
        for args, named, guess in ((["flsh", "x.hex"], "flsh", "flash"), (["--wait", "1", "burn"], "burn", None)):
            with self.subTest(args):
                run = self.vellix(*args, sim=False)
                self.assertEqual(run.code, 2)
                self.assertIn("vellix: error: %s is not a command" % named, run.err)
                if guess:
                    self.assertIn("did you mean %s?" % guess, run.err)
                self.assertIn("list, status, version, erase, flash, station, run", run.err)
        run = self.vellix(sim=False)
        self.assertIn("no command given", run.err)
        run = self.vellix("flash", "x.hex", "--windw", "2", sim=False)
        self.assertIn("--windw is not an option of `vellix flash`; did you mean --window?", run.err)

    def test_an_unknown_option_before_the_command_is_named(self):
        cases = [
            (["--versoin"], "--versoin is not an option of vellix; did you mean --version?"),
            (["-V"], "-V is not an option of vellix; did you mean --version?"),
            (["--bogus"], "--bogus is not an option of vellix\n"),
            (["--jsno", "list"], "--jsno is not an option of `vellix list`; did you mean --json?"),
            # One command's own option, given before it.
            (["--dry-run", "flash", "x.hex"], "--dry-run goes after the command: vellix flash --dry-run ...\n"),
            (["--count", "2", "station", "x.hex"], "--count goes after the command: vellix station --count ..."),
            (["--dry-run"], "no command given; --dry-run is an option of `vellix flash`"),
        ]
        for args, message in cases:
            with self.subTest(args):
                run = self.vellix(*args, sim=False)
                self.assertEqual(run.code, 2, run.err)
                self.assertIn("vellix: error: " + message, run.err)

    def test_help_of_a_command_shows_every_option_that_applies(self):
        before = self.help_options()
        # What goes before the command: the options of every command, and
        # --erase-timeout, which two commands take.
        # The options of a flash, which flash and station take, go there too.
        flashing = {"--no-erase", "--run", "--pack", "--window", "--skip-blank", "--base", "--sha256"}
        everywhere = set(before) - {"--erase-timeout"} - flashing
        self.assertTrue({"--json", "--wait", "--simulate", "--map"} <= everywhere, everywhere)
        flash_only = {"--dry-run", "--all"}
        for command in ("status", "version", "erase", "flash", "station", "run"):
            with self.subTest(command):
                options = self.help_options(command)
                shown = set(options)
                # A station takes every board: no one device to pick.
                expected = everywhere - ({"--first", "--device"} if command == "station" else set())
                self.assertTrue(expected <= shown, expected - shown)
                self.assertEqual(flash_only <= shown, command == "flash")
                self.assertEqual(flashing <= shown, command in ("flash", "station"))
                self.assertEqual("--erase-timeout" in shown, command in ("flash", "erase"))
                # And each option shown is taken there, after the command.
                for option in sorted(shown):
                    run = self.vellix(command, option, *(["1"] if options[option] else []), "--help", sim=False)
                    self.assertEqual(run.code, 0, "%s %s: %s" % (command, option, run.err))
        self.assertNotIn("--timeout", self.help_options("flash"), "the old name is taken, not shown")

    def test_quiet_and_verbose_are_refused_together(self):
        for args in (["-q", "-v"], ["--quiet", "--verbose"], ["-qv"]):
            with self.subTest(args):
                run = self.vellix(*args, "flash", ARGS.sample)
                self.assertEqual(run.code, 2)
                self.assertIn("do not go together", run.err)
                self.assertFalse(os.path.exists(self.path("log.json")))

    def test_simulation_options_need_simulate(self):
        run = self.vellix("--help-simulate", sim=False)
        self.assertEqual(run.code, 0, run.err)
        sim_options = sorted(set(re.findall(r"(?m)^  (--sim-[a-z-]+)", run.out)))
        self.assertGreater(len(sim_options), 10)
        flags = {"--sim-inaccessible", "--sim-drop-while-busy", "--sim-realtime"}
        for option in sim_options + ["--image-out"]:
            with self.subTest(option):
                value = [] if option in flags else ["1"]
                run = self.vellix("flash", ARGS.sample, option, *value, sim=False)
                self.assertEqual(run.code, 2, run.err)
                self.assertIn("vellix: error: %s needs --simulate" % option, run.err)

    def test_the_erase_timeout_under_both_names(self):
        slow = ("flash", ARGS.sample, "--sim-erase-ms", "3000")
        for name in ("--erase-timeout", "--timeout"):
            with self.subTest(name):
                run = self.vellix(*slow, name, "2")
                self.assertEqual(run.code, 4)
                self.assertIn("no reply within 2 s", run.err)
                self.assertEqual(self.vellix("-q", *slow, name, "4").code, 0)
                for zero in ("0", "0.0", "0.0001"):
                    if os.path.exists(self.path("log.json")):
                        os.remove(self.path("log.json"))
                    run = self.vellix("erase", name, zero)
                    self.assertEqual(run.code, 2, run.err)
                    self.assertIn("vellix: error: %s takes seconds above 0" % name, run.err)
                    self.assertFalse(os.path.exists(self.path("log.json")), "refused before a device was made")


class Json(CliTest):
    """--json: one object of the documented schema, whatever happened."""

    USAGE_FIELDS = {"schema", "vellix_version", "command", "ok", "exit_code", "cause", "error", "hints", "messages"}
    CAUSES = {"usage", "file", "output", "several_devices", "no_device", "not_accessible", "refused", "no_reply",
              "write_timeout", "transfer_failed", "unplugged", "no_memory", "system", "stopped", "sha256_mismatch"}

    def runs(self):
        """A run of each kind, as (name, Run)."""
        broken = self.write("broken.hex", [record(0, 0, DATA16)[:-2] + "00", "x", EOF])
        yield "flash", self.vellix("--json", "flash", ARGS.sample, "--sim-version", "1.2.3", "--image-out", "o.hex")
        yield "broken_file", self.vellix("--json", "flash", broken)
        yield "missing_file", self.vellix("--json", "flash", self.path("absent.hex"))
        yield "refused", self.vellix("--json", "flash", ARGS.sample, "--sim-refuse-record", "3")
        yield "window", self.vellix("--json", "flash", ARGS.sample, "--pack", "--window", "2", "--sim-drop-while-busy",
                                    "--sim-program-us", "100")
        yield "several", self.vellix("--json", "flash", ARGS.sample, "--sim-devices", "2")
        yield "no_device", self.vellix("--json", "status", "--sim-devices", "0")
        yield "inaccessible", self.vellix("--json", "erase", "--sim-inaccessible")
        yield "dry_run", self.vellix("--json", "flash", "--dry-run", ARGS.sample, "--pack")
        yield "not_approved", self.vellix("--json", "flash", ARGS.sample, "--sha256", "0" * 64)
        yield "splits", self.vellix("--json", "flash", self.write("long.hex", [record(0, 0xFFE0, bytes(range(64))), EOF]))
        yield "status", self.vellix("--json", "status", "--sim-version", "3.1.4")
        yield "version", self.vellix("--json", "version")
        yield "erase", self.vellix("--json", "erase")
        yield "run", self.vellix("--json", "run")
        yield "unknown_command", self.vellix("--json", "flsh", sim=False)
        yield "unknown_option", self.vellix("--json", "flash", "x.hex", "--bogus", sim=False)
        yield "bad_number", self.vellix("--json", "flash", ARGS.sample, "--window", "99")
        yield "name", self.vellix("--json", "flash", self.write("b\udcff.hex" if os.name != "nt" else "b.hex",
                                                                 data_file_lines(64)))
        yield "silent", self.vellix("--json", "flash", ARGS.sample, "--sim-silent-after", "4")
        yield "unplugged", self.vellix("--json", "flash", ARGS.sample, "--sim-unplug-after", "4")
        yield "all_refused", self.vellix("--json", "--sim-devices", "2", "--sim-board", "2:refuse-record=3", "flash",
                                         "--all", ARGS.sample, log=False)
        yield "all_unplugged", self.vellix("--json", "--sim-devices", "2", "--sim-board", "1:unplug-after=3", "flash",
                                           "--all", ARGS.sample, log=False)

    @staticmethod
    def human_line(m):
        """A message as its line on standard error."""
        if m.get("file"):
            return "vellix: %s:%d: %s" % (m["file"], m["line"], m["text"]) if m["line"] else \
                "vellix: %s: %s" % (m["file"], m["text"])
        return {"error": "vellix: error: ", "warning": "vellix: warning: ", "hint": "vellix:   ",
                "notice": "vellix: "}[m["level"]] + m["text"]

    def test_every_run_gives_one_object_of_the_schema(self):
        keys = set()
        for name, run in self.runs():
            with self.subTest(name):
                j = run.json()
                self.assertEqual(list(j)[:2], ["schema", "vellix_version"])
                self.assertEqual(j["schema"], "vellix/1")
                self.assertEqual(j["ok"], run.code == 0)
                self.assertEqual(j["exit_code"], run.code)
                self.assertEqual("error" in j, run.code != 0)
                # A failure always says why, what kind of why, and what to do.
                self.assertEqual("hints" in j, run.code != 0, j.get("error"))
                self.assertEqual(j.get("cause") in self.CAUSES, run.code != 0, j.get("cause"))
                for b in j.get("boards", []):
                    self.assertEqual(("error" in b, "hints" in b, b.get("cause") in self.CAUSES), (not b["ok"],) * 3)
                # Every line for people on standard error is also a message, in order.
                said = [l for l in run.err.splitlines() if l.startswith("vellix: ")]
                shown = [self.human_line(m) for m in j["messages"] if m["level"] != "note"]
                self.assertEqual(said, shown)
                if run.code:
                    self.assertIn({"level": "error", "text": j["error"]}, j["messages"])
                keys |= set(j)
                for sub in ("records", "image", "estimate", "version"):
                    keys |= set(j.get(sub) or {})
                for m in j["messages"]:
                    keys |= set(m)
                for d in j.get("devices", []):
                    keys |= set(d)
        with open(os.path.join(os.path.dirname(os.path.dirname(ARGS.sample)), "docs", "json.md")) as f:
            documented = set(re.findall(r"`([a-z_0-9]+)`", f.read()))
        self.assertEqual(keys - documented, set(), "every field is in docs/json.md")

    def test_the_cause_tells_failures_apart(self):
        out_dir = os.path.join(self.dir, "no-such-folder", "o.hex")
        cases = [(["flash", ARGS.sample, "--sim-refuse-record", "3"], "refused"),
                 (["flash", ARGS.sample, "--sim-silent-after", "3"], "no_reply"),
                 (["flash", ARGS.sample, "--sim-unplug-after", "3"], "unplugged"),
                 (["erase", "--sim-silent-after", "0"], "no_reply"),
                 (["flash", ARGS.sample, "--sim-devices", "0"], "no_device"),
                 (["flash", ARGS.sample, "--sim-inaccessible"], "not_accessible"),
                 (["flash", ARGS.sample, "--sim-devices", "2"], "several_devices"),
                 (["flash", self.path("absent.hex")], "file"),
                 (["flash", ARGS.sample, "--window", "99"], "usage"),
                 (["flash", ARGS.sample, "--sha256", "0" * 64], "sha256_mismatch"),
                 (["flash", ARGS.sample, "--image-out", out_dir], "output"),
                 (["flash", ARGS.sample, "--sim-interrupt-after", "3"], "stopped")]
        for args, cause in cases:
            with self.subTest(args):
                j = self.vellix("--json", *args, log=False).json()
                self.assertEqual(j["cause"], cause, j.get("error"))
        j = self.vellix("--json", "flash", ARGS.sample, log=False).json()
        self.assertNotIn("cause", j)

    def test_help_and_version_as_json(self):
        for args, help_of in ((["--version"], None), (["--help"], None), (["flash", "--help"], "flash"),
                              (["--help-simulate"], None)):
            with self.subTest(args):
                run = self.vellix("--json", *args, sim=False)
                self.assertEqual(run.code, 0, run.err)
                j = run.json()
                self.assertEqual((j["schema"], j["ok"], j["exit_code"], j["command"]), ("vellix/1", True, 0, help_of))
                self.assertRegex(j["vellix_version"], r"^\d+\.\d+\.\d+")
                self.assertEqual("help" in j, args != ["--version"])
                if "help" in j:
                    self.assertIn("Usage: vellix", j["help"])

    def test_a_usage_error_tells_only_what_was_wrong(self):
        for args, command in ((["flsh"], None), (["flash", "x.hex", "--bogus"], "flash"), (["-q", "-v", "status"], "status"),
                              (["flash", ARGS.sample, "--window", "0"], "flash"),
                              (["erase", "--sim-devices", "2"], "erase")):
            with self.subTest(args):
                run = self.vellix("--json", *args, sim=False)
                self.assertEqual(run.code, 2)
                j = run.json()
                self.assertLessEqual(set(j), self.USAGE_FIELDS)
                self.assertEqual(j["command"], command)
                self.assertEqual(j["messages"][0], {"level": "error", "text": j["error"]})

    def test_fields_follow_how_far_the_run_got(self):
        j = self.vellix("--json", "flash", "--dry-run", ARGS.sample).json()
        self.assertNotIn("devices", j, "a dry run touches no device")
        self.assertNotIn("round_trips", j)
        j = self.vellix("--json", "flash", ARGS.sample, "--sim-devices", "0").json()
        self.assertEqual((j["devices"], j["flashed"]), ([], False))
        self.assertNotIn("round_trips", j, "no device was opened")
        j = self.vellix("--json", "flash", self.write("bad.hex", ["x", EOF])).json()
        self.assertEqual(j["file_error_count"], 1)
        self.assertNotIn("devices", j, "an invalid file stops the run before the devices are looked for")
        self.assertNotIn("image", j)

    def test_the_device_log_only_when_asked(self):
        run = self.vellix("--json", "flash", ARGS.sample, log=False)
        self.assertEqual(run.code, 0, run.err)
        self.assertNotIn("device_log", run.json())
        run = self.vellix("--json", "flash", ARGS.sample)
        self.assertEqual(self.commands(run.json()["device_log"]), self.commands(run.device_log()))

    def test_notes_are_messages(self):
        run = self.vellix("--json", "flash", ARGS.sample, "--image-out", "out.hex")
        notes = [m["text"] for m in run.json()["messages"] if m["level"] == "note"]
        self.assertEqual(notes, ["device log written to %s" % self.path("log.json"), "simulated flash written to out.hex"])


class Line(CliTest):
    """A production line: every device at once (flash --all), and a station
    that flashes each board as it is plugged in, on the virtual clock."""

    FAULTS = ["--sim-board", "2:refuse-record=5", "--sim-board", "4:unplug-after=10",
              "--sim-board", "6:silent-after=7"]

    def test_eight_devices_at_once_each_on_its_own(self):
        run = self.vellix("--sim-devices", "8", *self.FAULTS, "--json", "flash", "--all", ARGS.sample,
                          "--image-out", self.path("flash-{board}.bin"), log=False)
        self.assertEqual(run.code, 4, run.err)
        j = run.json()
        self.assertFalse(j["ok"])
        self.assertEqual(j["tally"], {"boards": 8, "passed": 5, "failed": 3, "stopped": 0})
        by_port = {b["port"]: b for b in j["boards"]}
        self.assertEqual(sorted(by_port), ["1-%d" % n for n in range(1, 9)])
        expected = self.expected_binary(ARGS.sample)
        planned = j["records"]["planned"]
        for port, b in by_port.items():
            with self.subTest(port):
                if port == "1-2":
                    self.assertEqual((b["result"], b["exit_code"], b["failed_record"]["number"]), ("refused", 1, 5))
                    self.assertIn("refused record 5 (", b["error"])
                elif port == "1-4":
                    self.assertEqual((b["result"], b["exit_code"], b["last_acknowledged"]["number"]), ("vanished", 4, 10))
                    self.assertIn("no longer present", b["error"])
                elif port == "1-6":
                    self.assertEqual((b["result"], b["exit_code"], b["last_acknowledged"]["number"]), ("failed", 4, 7))
                    self.assertIn("no reply", b["error"])
                else:
                    self.assertEqual((b["result"], b["exit_code"], b["acknowledged"]), ("passed", 0, planned))
                    self.assertTrue(b["simulated_flash_matches"])
                    self.assertEqual(self.read("flash-%d.bin" % b["board"]), expected)
        # The silent one cost the others nothing: they took one flash's time.
        passed = [b["seconds"] for b in j["boards"] if b["ok"]]
        self.assertLess(max(passed), 5)

        human = self.vellix("--sim-devices", "8", *self.FAULTS, "flash", "--all", ARGS.sample, log=False)
        self.assertEqual(human.code, 4)
        rows = {line.split()[1]: line.split()[2] for line in human.out.splitlines() if re.match(r"\s+\d+\s+1-", line)}
        self.assertEqual(rows, {"1-1": "passed", "1-2": "refused", "1-3": "passed", "1-4": "vanished",
                                "1-5": "passed", "1-6": "failed", "1-7": "passed", "1-8": "passed"})
        self.assertIn("8 boards: 5 passed, 3 failed", human.out)
        self.assertIn("1-2 (board 2): the device refused record 5", human.err)

    def test_image_files_without_the_erase_too(self):
        run = self.vellix("-q", "flash", ARGS.sample, "--no-erase", "--image-out", "single.hex", log=False)
        self.assertEqual(run.code, 0, run.err)
        for image in ("x-{board}.hex", "x-{board}.bin"):
            with self.subTest(image):
                run = self.vellix("--sim-devices", "2", "flash", "--all", ARGS.sample, "--no-erase", "--image-out",
                                  image, log=False)
                self.assertEqual(run.code, 0, run.err)
                self.assertIn("2 boards: 2 passed, 0 failed", run.out)
                for board in ("1", "2"):
                    name = image.replace("{board}", board)
                    want = self.read("single.hex") if name.endswith(".hex") else self.expected_binary(ARGS.sample)
                    self.assertEqual(self.read(name), want)

    def test_a_board_image_that_would_be_the_input_is_not_written(self):
        shutil.copy(ARGS.sample, self.path("1.hex"))
        firmware = self.read("1.hex")
        run = self.vellix("--sim-devices", "2", "flash", "--all", "1.hex", "--image-out", "{board}.hex", log=False)
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("vellix:   board 1: --image-out 1.hex is 1.hex itself, the file to flash: writing there "
                      "would spoil it; give --image-out another file; it was not written", run.err)
        self.assertEqual(self.read("1.hex"), firmware)
        self.assertEqual(self.expected_binary(self.path("2.hex")), self.expected_binary(ARGS.sample))

    def test_a_station_log_that_is_the_input_is_refused(self):
        shutil.copy(ARGS.sample, self.path("fw.hex"))
        firmware = self.read("fw.hex")
        os.link(self.path("fw.hex"), self.path("hard.hex"))
        os.symlink("fw.hex", self.path("soft.hex"))
        for source, target in (("fw.hex", "fw.hex"), ("fw.hex", "hard.hex"), ("fw.hex", "soft.hex"),
                               ("soft.hex", "./hard.hex")):
            with self.subTest(source=source, target=target):
                run = self.vellix("station", source, "--count", "1", "--log", target, log=False)
                self.assertEqual(run.code, 2, run.err)
                self.assertIn("vellix: error: --log %s is %s itself, the file to flash: writing there would spoil "
                              "it; give --log another file; nothing was sent" % (target, source), run.err)
                self.assertNotIn("PASS", run.out)
                self.assertEqual(self.read("fw.hex"), firmware)

    def test_a_log_line_is_whole_or_not_there(self):
        # The last line cut short, as a crash leaves it: the next stands on its own.
        earlier = '{"earlier": true}\n{"cut": '
        with open(self.path("line.jsonl"), "w") as f:
            f.write(earlier)
        run = self.vellix("station", ARGS.sample, "--count", "1", "--log", "line.jsonl", log=False)
        self.assertEqual(run.code, 0, run.err)
        lines = self.read_log("line.jsonl")
        self.assertEqual(lines[:2], ['{"earlier": true}', '{"cut": '])
        self.assertEqual(json.loads(lines[2])["result"], "passed")
        # A full disk in the middle of a line: the line is taken back.
        before = self.read("line.jsonl")
        run = self.vellix("station", ARGS.sample, "--count", "1", "--log", "line.jsonl", log=False,
                          preexec_fn=file_size_limit(len(before) + 40))
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("could not be written to line.jsonl: File too large", run.err)
        self.assertEqual(self.read("line.jsonl"), before)
        run = self.vellix("station", ARGS.sample, "--count", "1", "--log", "line.jsonl", log=False)
        self.assertEqual(run.code, 0, run.err)
        lines = self.read_log("line.jsonl")
        self.assertEqual(len(lines), 4)
        self.assertEqual(json.loads(lines[3])["result"], "passed")

    def test_exit_code_is_the_most_serious_failure(self):
        refuse, unplug, closed = "1:refuse-record=3", "2:unplug-after=3", "3:inaccessible"
        cases = [([], 0), ([refuse], 1), ([closed], 3), ([refuse, closed], 1), ([unplug, refuse, closed], 4)]
        for boards, code in cases:
            with self.subTest(boards=boards):
                extra = [a for b in boards for a in ("--sim-board", b)]
                run = self.vellix("--sim-devices", "3", *extra, "--json", "flash", "--all", ARGS.sample, log=False)
                self.assertEqual(run.code, code, run.err)
                self.assertEqual(run.json()["exit_code"], code)
                self.assertEqual(len(run.json()["boards"]), 3)

    def test_every_board_that_does_not_open_is_named(self):
        run = self.vellix("--sim-devices", "3", "--sim-board", "1:inaccessible", "--sim-board", "3:inaccessible",
                          "--json", "flash", "--all", ARGS.sample, log=False)
        self.assertEqual(run.code, 3, run.err)
        closed = [b for b in run.json()["boards"] if b["result"] == "not accessible"]
        self.assertEqual(len(closed), 2)
        self.assertEqual(len(set(b["path"] for b in closed)), 2, closed)
        self.assertTrue(all(b["path"] for b in closed), closed)

    def test_no_device(self):
        run = self.vellix("--sim-devices", "0", "flash", "--all", ARGS.sample, log=False)
        self.assertEqual(run.code, 3)
        self.assertIn("no device 04D8:003C present", run.err)

    def read_log(self, name):
        with open(self.path(name)) as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"))
        return text.splitlines()

    def test_station_flashes_each_board_once_and_again_when_replugged(self):
        with open(self.path("line.jsonl"), "w") as f:
            f.write('{"earlier": true}\n')
        # Board 1 leaves at 4 s and comes back at 7 s; after --run its
        # application starts the bootloader again while it is still plugged
        # in, which is no new board. Board 2 arrives at 1 s and refuses.
        run = self.vellix("--sim-devices", "2", "--sim-board", "1:plugged=0-4000+7000-,back-after-run=500",
                          "--sim-board", "2:plugged=1000-,refuse-record=3", "station", ARGS.sample, "--run",
                          "--log", self.path("line.jsonl"), log=False)
        self.assertEqual(run.code, 1, run.err)
        results = [line.split()[:4] for line in run.out.splitlines() if line.startswith(("PASS", "FAIL"))]
        self.assertEqual(results, [["PASS", "1-1", "board", "1"], ["FAIL", "1-2", "board", "2"],
                                   ["PASS", "1-1", "board", "3"]])
        self.assertIn("3 boards: 2 passed, 1 failed", run.out)
        lines = self.read_log("line.jsonl")
        self.assertEqual(json.loads(lines[0]), {"earlier": True})
        log = [json.loads(line) for line in lines[1:]]
        self.assertEqual([(e["board"], e["port"], e["result"]) for e in log],
                         [(1, "1-1", "passed"), (2, "1-2", "refused"), (3, "1-1", "passed")])
        for e in log:
            self.assertRegex(e["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertEqual(e["file"], ARGS.sample)
        self.assertTrue(log[0]["ran"] and log[2]["ran"] and log[0]["simulated_flash_matches"])
        self.assertEqual(log[1]["failed_record"]["number"], 3)
        self.assertEqual([e.get("cause") for e in log], [None, "refused", None])

    def test_station_count_and_ctrl_c_between_boards(self):
        boards = ["--sim-devices", "3", "--sim-board", "2:plugged=2000-", "--sim-board", "3:plugged=9000-"]
        run = self.vellix(*boards, "--json", "station", ARGS.sample, "--count", "2", log=False)
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(run.json()["tally"]["boards"], 2)
        # Ctrl-C at 6 s: both first boards are done, the third not yet there.
        run = self.vellix(*boards, "--sim-interrupt-at", "6000", "station", ARGS.sample, "--log",
                          self.path("line.jsonl"), log=False)
        self.assertEqual(run.code, 0, run.err)
        self.assertIn("2 boards: 2 passed, 0 failed", run.out)
        self.assertIn("station stopped by ", run.out)
        self.assertEqual(len(self.read_log("line.jsonl")), 2)
        # Ctrl-C during a board's flash stops it, and says so in the code.
        run = self.vellix(*boards, "--sim-interrupt-at", "3000", "--json", "station", ARGS.sample, log=False)
        self.assertEqual(run.code, 130, run.err)
        self.assertEqual(run.json()["tally"], {"boards": 2, "passed": 1, "failed": 0, "stopped": 1})

    def test_line_usage(self):
        cases = [
            (["flash", "--all", "--first", ARGS.sample], "--first and --device pick one device"),
            (["station", ARGS.sample, "--first"], "--first is not an option of `vellix station`"),
            (["--sim-log", "x.json", "flash", "--all", ARGS.sample], "--sim-log writes one device's log"),
            (["flash", "--all", ARGS.sample, "--image-out", "x.hex"], "{board}"),
            (["station", ARGS.sample, "--count", "0"], "--count takes a whole number"),
            (["--sim-board", "1:colour=red", "station", ARGS.sample], "no setting colour"),
            (["--sim-board", "1:plugged=500-100", "station", ARGS.sample], "UNTIL after FROM"),
            (["--sim-devices", "2", "--sim-board", "3:inaccessible", "station", ARGS.sample], "only 2 simulated devices"),
            (["station", ARGS.sample, "--log", self.dir], "--log: "),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                run = self.vellix(*args, log=False)
                self.assertEqual(run.code, 2, run.err)
                self.assertIn(message, run.err)


class ApprovedImage(CliTest):
    """--sha256: the approved file or nothing, for one device, --all and a
    station; the file's SHA-256 (hashlib's, as the oracle) in what is told."""

    @staticmethod
    def digest(path):
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def other(self, digest):
        return digest[:-1] + ("0" if digest[-1] != "0" else "1")

    def test_another_file_is_refused_before_any_device_is_touched(self):
        good = self.digest(ARGS.sample)
        wrong = self.other(good)
        images = self.path("flash-{board}.hex")
        for name, args in [("flash", ["flash", ARGS.sample]),
                           ("--all", ["--sim-devices", "2", "flash", "--all", ARGS.sample, "--image-out", images]),
                           ("station", ["--sim-devices", "2", "station", ARGS.sample, "--image-out", images,
                                        "--log", self.path("line.jsonl")])]:
            with self.subTest(name):
                one = name == "flash"
                run = self.vellix("--json", *args, "--sha256", wrong, log=one)
                self.assertEqual(run.code, 2, run.err)
                j = run.json()
                self.assertEqual(j["cause"], "sha256_mismatch")
                self.assertEqual(j["file_sha256"], good)
                self.assertIn("its SHA-256 is %s, --sha256 gives %s; nothing was sent" % (good, wrong), j["error"])
                self.assertEqual(j.get("boards", []), [])
                self.assertNotIn("image", j)  # not even planned
                if one:
                    self.assertEqual(run.device_log(), [])
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(("flash-", "line"))], [])

    def test_the_approved_file_flashes_whatever_way_it_comes(self):
        image = self.path("sample.bin")
        subprocess.run([ARGS.objcopy, "-I", "ihex", "-O", "binary", ARGS.sample, image], check=True)
        for name, args, path, stdin in [("hex", [ARGS.sample], ARGS.sample, None),
                                        ("binary", ["--base", "0xF000", image], image, None),
                                        ("stdin", ["-"], ARGS.sample, ARGS.sample)]:
            with self.subTest(name):
                digest = self.digest(path)
                f = open(stdin, "rb") if stdin else None
                try:
                    run = self.vellix("--json", "flash", *args, "--sha256", digest.upper(), stdin=f)
                    wrong = self.vellix("--json", "flash", *args, "--sha256", self.other(digest),
                                        stdin=open(stdin, "rb") if stdin else None)
                finally:
                    if f:
                        f.close()
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(run.json()["file_sha256"], digest)
                self.assertEqual(wrong.code, 2, wrong.err)
                self.assertEqual(wrong.json()["file_sha256"], digest)
        # Without --sha256 it is told all the same: in the summary, and beside
        # the CRC-32 of an invalid file's neighbours too.
        run = self.vellix("flash", ARGS.sample)
        self.assertIn("file SHA-256 %s" % self.digest(ARGS.sample), run.out)
        broken = self.write("broken.hex", [record(0, 0, DATA16)[:-2] + "00", EOF])
        self.assertEqual(self.vellix("--json", "flash", broken).json()["file_sha256"], self.digest(broken))

    def test_the_station_log_and_all_record_it(self):
        digest = self.digest(ARGS.sample)
        run = self.vellix("--sim-devices", "2", "station", ARGS.sample, "--count", "2", "--sha256", digest,
                          "--log", self.path("line.jsonl"), log=False)
        self.assertEqual(run.code, 0, run.err)
        with open(self.path("line.jsonl")) as f:
            log = [json.loads(line) for line in f]
        self.assertEqual([(e["file_sha256"], e["result"]) for e in log], [(digest, "passed")] * 2)
        self.assertEqual(list(log[0])[:4], ["time", "file", "image_crc32", "file_sha256"])
        j = self.vellix("--sim-devices", "2", "--json", "flash", "--all", ARGS.sample, "--sha256", digest,
                        log=False).json()
        self.assertEqual((j["ok"], j["file_sha256"], j["tally"]["passed"]), (True, digest, 2))

    def test_a_digest_is_64_hex_digits(self):
        good = self.digest(ARGS.sample)
        for text in [good[:-1], good + "0", "sha256:" + good, good[:-1] + "g", "x" * 500]:
            with self.subTest(text[:70]):
                run = self.vellix("flash", ARGS.sample, "--sha256", text)
                self.assertEqual(run.code, 2, run.err)
                self.assertIn("--sha256 takes the 64 hex digits that sha256sum prints", run.err)
                self.assertLess(len(run.err), 400)
        run = self.vellix("erase", "--sha256", good)
        self.assertIn("--sha256 is not an option of `vellix erase`", run.err)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--vellix", required=True)
    parser.add_argument("--sample", required=True)
    parser.add_argument("--objcopy", default="objcopy")
    ARGS, rest = parser.parse_known_args()
    ARGS.vellix = os.path.abspath(ARGS.vellix)
    ARGS.sample = os.path.abspath(ARGS.sample)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
