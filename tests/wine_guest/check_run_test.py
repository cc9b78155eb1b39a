#!/usr/bin/python3
"""check_run.py over results no guest run should leave: each fails the run
with a line that names the fault, never with a traceback.
   check_run_test.py SAMPLE_HEX"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_run.py")
SAMPLE = None


class BrokenResults(unittest.TestCase):
    CASES = [
        # A host that printed a byte that is not UTF-8: the line shows it.
        ("x86", "library.txt", b"check load ok \x82\n", "library.txt line 1 is not UTF-8: b'check load ok \\x82\\n'"),
        ("x86", "exports.err", b"fine\n\xff\xfe\n", "exports.err line 2 is not UTF-8: b'\\xff\\xfe\\n'"),
        # A report line the device program cannot have written.
        ("x86", "reports.txt", b"0.5 0001\nnot-a-report\n",
         "reports.txt line 2 is not a time and a report: 'not-a-report'"),
        ("x86", "reports.txt", b"0.5 0001 02\n", "reports.txt line 1 is not a time and a report: '0.5 0001 02'"),
        # The x64 board's hosts found the x86 DLLs: the x64 ones were not tried.
        ("x64", "library.txt", b"architecture x86\ncheck load ok\n", "x64 library: ran as an x64 program"),
        ("x64", "exports.txt", b"architecture x86\n", "x64 exports: ran as an x64 program"),
    ]

    def test_each_fails_with_its_line(self):
        for board, name, content, expected in self.CASES:
            with self.subTest(name=name, content=content), tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, board)
                os.mkdir(out)
                with open(os.path.join(out, name), "wb") as f:
                    f.write(content)
                proc = subprocess.run([sys.executable, CHECK_RUN, SAMPLE, out, "library,exports"], capture_output=True)
                stdout, stderr = proc.stdout.decode("utf-8", "backslashreplace"), proc.stderr.decode("utf-8", "replace")
                self.assertEqual(proc.returncode, 1, stdout + stderr)
                self.assertIn("FAIL  " + expected, stdout.splitlines(), stdout)
                self.assertNotIn("Traceback", stderr)


if __name__ == "__main__":
    SAMPLE = sys.argv.pop(1)
    unittest.main(verbosity=2)
