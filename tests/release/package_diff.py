"""Where two builds of one package differ, told cheaply: the members of a
zip, a wheel, a .deb or a tarball whose content, mode, owner or time differ,
how many bytes of each differ, and whether a build folder is written in it.

    package_diff.py A B [FOLDER...]

Exits 0 when A and B are the same bytes, 1 when they differ."""
import io
import os
import subprocess
import sys
import tarfile
import zipfile


def zip_members(path):
    with zipfile.ZipFile(path) as z:
        return {
            i.filename: (
                {"mode": oct(i.external_attr >> 16), "time": i.date_time, "system": i.create_system},
                z.read(i),
            )
            for i in z.infolist()
        }, [i.filename for i in z.infolist()]


def tar_members(data):
    members, order = {}, []
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        for m in t.getmembers():
            f = t.extractfile(m) if m.isfile() else None
            meta = {"mode": oct(m.mode), "owner": (m.uid, m.gid, m.uname, m.gname), "time": m.mtime,
                    "link": m.linkname}
            members[m.name] = (meta, f.read() if f else b"")
            order.append(m.name)
    return members, order


def deb_members(path):
    members, order = {}, []
    for part, option in (("control", "--ctrl-tarfile"), ("data", "--fsys-tarfile")):
        data = subprocess.run(["dpkg-deb", option, path], check=True, stdout=subprocess.PIPE).stdout
        m, o = tar_members(data)
        members.update({f"{part}:{k}": v for k, v in m.items()})
        order += [f"{part}:{k}" for k in o]
    return members, order


def members(path):
    name = path.lower()
    if name.endswith((".zip", ".whl")):
        return zip_members(path)
    if name.endswith(".deb"):
        return deb_members(path)
    if name.endswith((".tgz", ".tar.gz", ".tar.xz", ".tar")):
        with open(path, "rb") as f:
            return tar_members(f.read())
    return None


def bytes_differing(a, b):
    return sum(x != y for x, y in zip(a, b)) + abs(len(a) - len(b))


def folders_in(data, folders):
    return [f for f in folders if f and os.fsencode(f) in data]


def main():
    a, b, folders = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(a, "rb") as f:
        da = f.read()
    with open(b, "rb") as f:
        db = f.read()
    if da == db:
        return 0
    print(f"  {os.path.basename(a)}: {len(da)} and {len(db)} bytes, {bytes_differing(da, db)} of them differ")
    try:
        ma, mb = members(a), members(b)
    except (zipfile.BadZipFile, tarfile.TarError, subprocess.CalledProcessError, OSError) as e:
        print(f"  (its members cannot be read: {e})")
        ma = mb = None
    if ma is None or mb is None:
        for f in folders_in(da, folders) + folders_in(db, folders):
            print(f"  holds the build folder {f}")
        return 1
    (ma, oa), (mb, ob) = ma, mb
    for name in sorted(set(ma) - set(mb)):
        print(f"  only in the first: {name}")
    for name in sorted(set(mb) - set(ma)):
        print(f"  only in the second: {name}")
    common = [n for n in oa if n in mb]
    if [n for n in oa if n in mb] != [n for n in ob if n in ma]:
        print("  the members are in another order")
    for name in common:
        (meta_a, data_a), (meta_b, data_b) = ma[name], mb[name]
        for key in meta_a:
            if meta_a[key] != meta_b[key]:
                print(f"  {name}: {key} {meta_a[key]} and {meta_b[key]}")
        if data_a != data_b:
            where = folders_in(data_a, folders) + folders_in(data_b, folders)
            told = f", holds the build folder {' and '.join(where)}" if where else ""
            print(f"  {name}: {bytes_differing(data_a, data_b)} of {len(data_a)} bytes differ{told}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
