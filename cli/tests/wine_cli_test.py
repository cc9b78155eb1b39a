#!/usr/bin/python3
"""vellix.exe under Wine: names beyond ASCII through the wide command line and
wide file opens, output files renamed over their targets, Ctrl-C on its
console.

usage: wine_cli_test.py --wine-run SCRIPT --prefix DIR --vellix EXE --host EXE
                        --sample HEX --objcopy PATH [unittest args...]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
# Wine takes the Unix command line and file names in the locale's charset.
ENV = dict(os.environ, LC_ALL="C.UTF-8")


def wine(*args, limit=60, stdin=None):
    # wine-run.sh bounds the program and says which step did not end; this
    # limit is only for wine-run.sh itself.
    given = ["--stdin"] if stdin is not None else []
    proc = subprocess.run(["bash", ARGS.wine_run, ARGS.prefix, *given, "--limit", str(limit), "--", *args],
                          capture_output=True, timeout=limit + 30, env=ENV, input=stdin)
    return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


class WindowsFlasher(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def expected_binary(self):
        out = self.path("expected.bin")
        subprocess.run([ARGS.objcopy, "-I", "ihex", "-O", "binary", "--gap-fill", "0xFF", ARGS.sample, out], check=True)
        with open(out, "rb") as f:
            return f.read()

    def test_names_beyond_ascii_in_json_and_in_files(self):
        source = self.path("Firmware_é_Ω_日本.hex")
        shutil.copyfile(ARGS.sample, source)
        target = self.path("Ausgabe_é_Ω.bin")
        with open(target, "wb") as f:
            f.write(b"old")  # replaced, as a whole
        code, out, err = wine(ARGS.vellix, "--simulate", "--json", "flash", source, "--image-out", target)
        self.assertEqual(code, 0, err)
        j = json.loads(out.decode("utf-8"))  # strict: the object is valid UTF-8
        self.assertTrue(j["ok"] and j["flashed"] and j["simulated_flash_matches"])
        self.assertEqual(j["file"], source)
        self.assertNotIn("warnings", j)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), self.expected_binary())
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["Firmware_é_Ω_日本.hex", "Ausgabe_é_Ω.bin", "expected.bin"]))

    def test_standard_input_is_read_as_bytes(self):
        # CR LF and Ctrl-Z, which a text-mode read would change or stop at.
        image = bytes(range(256)) + b"\r\n\x1a\r\n" * 64
        target = self.path("out.bin")
        code, _, err = wine(ARGS.vellix, "--simulate", "-q", "flash", "--base", "0x100", "-", "--image-out", target,
                            stdin=image)
        self.assertEqual(code, 0, err)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), image)

    def test_a_target_that_is_not_a_file_is_refused(self):
        os.mkdir(self.path("Ordner_é"))
        for target, reason in ((self.path("Ordner_é"), "is a directory, not a regular file"),
                               ("NUL", "is a device, not a regular file"),
                               (self.path("missing/out.hex"), "cannot write")):
            with self.subTest(target):
                code, _, err = wine(ARGS.vellix, "--simulate", "-v", "flash", ARGS.sample, "--image-out", target)
                self.assertEqual(code, 2, err)
                self.assertIn(reason, err)
                self.assertIn("nothing was sent", err)
                self.assertNotIn("\n> ", "\n" + err)

    def test_an_output_that_is_the_input_is_refused(self):
        # One file by its volume serial number and file index, under any of its names.
        source = self.path("Firmware_é.hex")
        shutil.copyfile(ARGS.sample, source)
        os.link(source, self.path("Zweit_é.hex"))
        with open(source, "rb") as f:
            firmware = f.read()
        for option, target in (("--sim-log", source), ("--image-out", self.path("Zweit_é.hex")),
                               ("--sim-log", self.dir + "\\Firmware_é.hex")):
            with self.subTest(option=option, target=target):
                code, _, err = wine(ARGS.vellix, "--simulate", "-v", "flash", source, option, target)
                self.assertEqual(code, 2, err)
                self.assertIn("itself, the file to flash", err)
                self.assertIn("nothing was sent", err)
                self.assertNotIn("\n> ", "\n" + err)
                with open(source, "rb") as f:
                    self.assertEqual(f.read(), firmware)
        with open(self.path("line.jsonl"), "wb") as f:
            f.write(b'{"cut": ')
        code, _, err = wine(ARGS.vellix, "--simulate", "station", source, "--count", "1", "--log", self.path("line.jsonl"))
        self.assertEqual(code, 0, err)
        with open(self.path("line.jsonl"), "rb") as f:
            lines = f.read().split(b"\n")
        self.assertEqual(lines[0], b'{"cut": ')
        self.assertEqual(json.loads(lines[1])["result"], "passed")
        code, _, err = wine(ARGS.vellix, "--simulate", "station", source, "--count", "1", "--log", source)
        self.assertEqual(code, 2, err)
        self.assertIn("--log %s is %s itself" % (source, source), err)

    def test_ctrl_c_stops_between_exchanges(self):
        out = self.path("out.json")
        code, host_out, err = wine(ARGS.host, ARGS.vellix, ARGS.sample, out)
        self.assertEqual(code, 0, err)
        self.assertEqual(host_out.decode().split()[-2:], ["exit", "130"], err)
        self.assertIn("interrupted by Ctrl-C before record 2 (", err)
        self.assertIn("last acknowledged: record 1 (", err)
        with open(out, "rb") as f:
            j = json.loads(f.read().decode("utf-8"))
        self.assertEqual((j["exit_code"], j["last_acknowledged"]["number"]), (130, 1))
        # The erase and record 1, whose reply was awaited; nothing after it.
        self.assertEqual([e["command"] for e in j["device_log"]], [2, 3])

    def test_ctrl_c_ends_the_wait_for_a_device_that_does_not_answer(self):
        out = self.path("out.json")
        code, host_out, err = wine(ARGS.host, ARGS.vellix, ARGS.sample, out, "waiting for the device's reply",
                                   "--sim-silent-after", "1")
        self.assertEqual(code, 0, err)
        # Not the time-out's 4, after its 10 s.
        self.assertEqual(host_out.decode().split()[-2:], ["exit", "130"], err)
        self.assertIn("interrupted by Ctrl-C while the reply to record 2 (", err)
        with open(out, "rb") as f:
            j = json.loads(f.read().decode("utf-8"))
        self.assertEqual((j["exit_code"], j["last_acknowledged"]["number"]), (130, 1))
        self.assertEqual([e["command"] for e in j["device_log"]], [2, 3, 3])

    def test_ctrl_c_ends_the_read_of_standard_input(self):
        out = self.path("out.json")
        code, host_out, err = wine(ARGS.host, ARGS.vellix, "-", out, "")
        self.assertEqual(code, 0, err)
        self.assertEqual(host_out.decode().split()[-2:], ["exit", "130"], err)
        self.assertIn("interrupted by Ctrl-C while standard input was read; nothing was sent", err)
        with open(out, "rb") as f:
            self.assertEqual(json.loads(f.read().decode("utf-8"))["exit_code"], 130)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--wine-run", "--prefix", "--vellix", "--host", "--sample", "--objcopy"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
