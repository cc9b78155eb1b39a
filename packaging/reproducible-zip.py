"""Rewrites a zip (or a wheel) so that it is the same bytes whoever builds
it, wherever and whenever: members sorted by name (a wheel's .dist-info
last, its RECORD at the very end, as wheels are read), every time that of
SOURCE_DATE_EPOCH, modes 0644 or 0755 (whether anything could execute it),
no extra fields (those hold times and owners). The content is untouched, so
a wheel's RECORD stays true. Written beside the zip, then renamed over it.

    SOURCE_DATE_EPOCH=<seconds> reproducible-zip.py ZIP..."""
import os
import sys
import tempfile
import time
import zipfile


def order(name):
    top = name.split("/", 1)[0]
    return (top.endswith(".dist-info"), top.endswith(".dist-info") and name.endswith("/RECORD"), name)


def rewrite(path, date_time):
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix=".reproducible-", suffix=".zip", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out, zipfile.ZipFile(path) as src, zipfile.ZipFile(out, "w") as dst:
            for info in sorted(src.infolist(), key=lambda i: order(i.filename)):
                entry = zipfile.ZipInfo(info.filename, date_time)
                entry.create_system = 3  # Unix: the modes below are read
                if info.is_dir():
                    entry.external_attr = (0o40755 << 16) | 0x10
                    dst.writestr(entry, b"")
                    continue
                entry.compress_type = info.compress_type
                entry.external_attr = (0o100755 if (info.external_attr >> 16) & 0o111 else 0o100644) << 16
                dst.writestr(entry, src.read(info))
        os.chmod(temp, os.stat(path).st_mode & 0o777)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise


def main():
    me = os.path.basename(sys.argv[0])
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch.isdigit() or len(sys.argv) < 2:
        print(f"{me}: usage: SOURCE_DATE_EPOCH=<seconds> {me} ZIP...", file=sys.stderr)
        return 2
    # A zip's times go no earlier than 1980 (and in steps of two seconds,
    # which zipfile rounds down to).
    date_time = max(time.gmtime(int(epoch))[:6], (1980, 1, 1, 0, 0, 0))
    for path in sys.argv[1:]:
        try:
            rewrite(path, date_time)
        except (OSError, zipfile.BadZipFile) as e:
            print(f"{me}: cannot rewrite {path}: {e}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
