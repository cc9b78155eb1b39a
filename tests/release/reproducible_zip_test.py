"""packaging/reproducible-zip.py and tests/release/package_diff.py on small
zips: two zips of the same files, written in another order, at other times,
with other modes and extra fields, come out the same bytes, of the release's
time, with their content intact (read back by unzip, not by zipfile); a
wheel's RECORD stays last; and package_diff names the one member that
differs.
    reproducible_zip_test.py ROOT"""
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = sys.argv.pop(1)
NORMALIZE = os.path.join(ROOT, "packaging", "reproducible-zip.py")
DIFF = os.path.join(ROOT, "tests", "release", "package_diff.py")
EPOCH = 1798894293  # 2027-01-02 12:51:33 UTC: an odd second, which a zip cannot hold

FILES = {
    "pkg/": None,
    "pkg/a.txt": (b"first\n", 0o644),
    "pkg/run.sh": (b"#!/bin/sh\necho run\n", 0o755),
    "pkg/sub/": None,
    "pkg/sub/b.bin": (bytes(range(256)) * 40, 0o600),
    "pkg-1.0.dist-info/RECORD": (b"pkg/a.txt,,\n", 0o644),
    "pkg-1.0.dist-info/METADATA": (b"Name: pkg\n", 0o644),
}


def make(path, names, date_time, umask, extra=b"", files=FILES):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name in names:
            info = zipfile.ZipInfo(name, date_time)
            if files[name] is None:
                info.external_attr = (0o40777 & ~umask) << 16 | 0x10
                z.writestr(info, b"")
                continue
            data, mode = files[name]
            info.external_attr = (0o100000 | (mode & ~umask)) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            info.extra = extra
            z.writestr(info, data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def normalize(*paths, epoch=EPOCH):
    return subprocess.run([sys.executable, NORMALIZE, *paths], env=dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)),
                          capture_output=True, text=True)


class ReproducibleZip(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.a = os.path.join(self.dir.name, "a.whl")
        self.b = os.path.join(self.dir.name, "b.whl")
        names = list(FILES)
        # A Unix timestamp extra field (0x5455), as zip and libarchive write.
        make(self.a, names, (2027, 1, 2, 13, 0, 30), 0o022, b"UT\x05\x00\x01\x00\x00\x00\x00")
        make(self.b, list(reversed(names)), (2027, 3, 4, 5, 6, 8), 0o027)

    def test_same_bytes_from_different_builds(self):
        self.assertNotEqual(read(self.a), read(self.b))
        r = normalize(self.a, self.b)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(self.a), read(self.b))

    def test_members_order_time_modes_content(self):
        self.assertEqual(normalize(self.b).returncode, 0)
        with zipfile.ZipFile(self.b) as z:
            infos = z.infolist()
        names = [i.filename for i in infos]
        self.assertEqual(names[-1], "pkg-1.0.dist-info/RECORD")
        self.assertEqual(names[:-2], sorted(n for n in FILES if not n.startswith("pkg-1.0.dist-info")))
        want_modes = {"pkg/": 0o40755, "pkg/sub/": 0o40755, "pkg/run.sh": 0o100755}
        for i in infos:
            with self.subTest(member=i.filename):
                self.assertEqual(i.date_time, (2027, 1, 2, 12, 51, 32))
                self.assertEqual(i.external_attr >> 16, want_modes.get(i.filename, 0o100644))
                self.assertEqual(i.extra, b"")
        # unzip itself reads back each file as it was.
        for name, want in FILES.items():
            if want is None:
                continue
            with self.subTest(member=name):
                out = subprocess.run(["unzip", "-p", self.b, name], capture_output=True, check=True).stdout
                self.assertEqual(out, want[0])

    def test_refused_without_a_date(self):
        for epoch in ("", "yesterday"):
            with self.subTest(epoch=epoch):
                before = read(self.a)
                r = normalize(self.a, epoch=epoch)
                self.assertEqual(r.returncode, 2)
                self.assertIn("SOURCE_DATE_EPOCH", r.stderr)
                self.assertEqual(read(self.a), before)

    def test_diff_names_what_differs(self):
        same = subprocess.run([sys.executable, DIFF, self.a, self.a], capture_output=True, text=True)
        self.assertEqual((same.returncode, same.stdout), (0, ""))
        normalize(self.a, self.b)
        other = dict(FILES)
        other["pkg/sub/b.bin"] = (b"/some/build/folder/x" + bytes(100), 0o644)
        make(self.b, list(FILES), (2027, 1, 2, 12, 51, 32), 0o022, files=other)
        normalize(self.b)
        r = subprocess.run([sys.executable, DIFF, self.a, self.b, "/some/build/folder"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 1, r.stderr)
        differing = r.stdout.splitlines()[1:]
        self.assertEqual(len(differing), 1, r.stdout)
        self.assertIn("pkg/sub/b.bin:", differing[0])
        self.assertIn("holds the build folder /some/build/folder", differing[0])


if __name__ == "__main__":
    unittest.main()
