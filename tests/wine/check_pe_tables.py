"""Reads a DLL's export and import tables with objdump -p and fails on any
export other than the five (or those a .def file names), on any decorated
name, on any imported DLL
other than the Windows system DLLs the product may rely on, and on a header
whose OS or subsystem version is not the Windows the DLL needs.

    check_pe_tables.py OBJDUMP DLL [FORMAT [DEF]]

FORMAT is objdump's name for the file format the DLL must have: pei-i386
(the default, 32-bit x86) or pei-x86-64 (x64). DEF, a module-definition
file, gives the exports instead of the five.
"""
import re
import subprocess
import sys

EXPORTS = {
    "DLL_IsDeviceConnected",
    "DLL_EraseFlash",
    "DLL_FlashHexRecord",
    "DLL_JumpToApplication",
    "DLL_GetBootloaderVersion",
}
# HID.DLL is loaded at run time, never imported; the C++ runtime and
# winpthread are linked in, never imported.
ALLOWED_IMPORTS = {"kernel32.dll", "setupapi.dll", "msvcrt.dll"}
# CancelIoEx and GetTickCount64 came with Windows Vista, 6.0: a loader must
# not be told that anything older will do.
WINDOWS_VERSION = (6, 0)


def versions(dump):
    """{"OS": (major, minor), "subsystem": (major, minor)} from the PE header."""
    def field(name):
        m = re.search(r"^%s\s+(\d+)\s*$" % name, dump, re.M)
        return int(m.group(1)) if m else None
    return {"OS": (field("MajorOSystemVersion"), field("MinorOSystemVersion")),
            "subsystem": (field("MajorSubsystemVersion"), field("MinorSubsystemVersion"))}


def tables(dump):
    """(format, exported names, forwarders, imported DLL names) from objdump -p."""
    fmt = re.search(r"file format (\S+)", dump)
    imports = re.findall(r"^\s*DLL Name: (\S+)", dump, re.M)
    names = []
    forwarders = re.findall(r"Forwarder RVA.*", dump)
    section = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)(?:\n\s*\n|\Z)", dump, re.S)
    if section:
        for line in section.group(1).splitlines():
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if m:
                names.append(m.group(1))
    count = re.search(r"^\s*Export Address Table\s+([0-9a-fA-F]+)\s*$", dump, re.M)
    return (fmt.group(1) if fmt else None, names, forwarders,
            int(count.group(1), 16) if count else 0, imports)


def def_exports(text):
    """The names under EXPORTS of a module-definition file."""
    names, inside = set(), False
    for line in text.splitlines():
        line = line.split(";", 1)[0].rstrip()
        if re.match(r"^EXPORTS\b", line):
            inside = True
        elif inside and re.match(r"^\s+\S", line):
            names.add(line.split()[0])
        elif line.strip():
            inside = False
    return names


def problems(dump, want_format="pei-i386", exports=EXPORTS):
    fmt, names, forwarders, address_count, imports = tables(dump)
    found = []
    if fmt != want_format:
        found.append(f"not a {want_format} file: {fmt}")
    for name in names:
        if "@" in name or name.startswith("_") or name not in exports:
            found.append(f"unexpected or decorated export: {name}")
    for name in sorted(exports - set(names)):
        found.append(f"missing export: {name}")
    if len(names) != len(set(names)):
        found.append(f"an export is listed twice: {names}")
    # Exports by ordinal only would not show among the names.
    if address_count != len(exports):
        found.append(f"{address_count} entries in the export address table")
    for f in forwarders:
        found.append(f"forwarded export: {f}")
    for dll in imports:
        if dll.lower() not in ALLOWED_IMPORTS:
            found.append(f"unexpected import: {dll}")
    if "kernel32.dll" not in {d.lower() for d in imports}:
        found.append("no import table naming KERNEL32.dll")
    for what, version in versions(dump).items():
        if version != WINDOWS_VERSION:
            found.append("%s version %s.%s in the header, not %d.%d" % ((what,) + version + WINDOWS_VERSION))
    return names, imports, found


def main():
    objdump, dll = sys.argv[1], sys.argv[2]
    want_format = sys.argv[3] if len(sys.argv) > 3 else "pei-i386"
    exports = EXPORTS
    if len(sys.argv) > 4:
        with open(sys.argv[4], encoding="utf-8") as f:
            exports = def_exports(f.read())
    dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    names, imports, found = problems(dump, want_format, exports)
    print("exports:", " ".join(names))
    print("imports:", " ".join(imports))
    print("versions:", ", ".join("%s %s.%s" % ((k,) + v) for k, v in versions(dump).items()))
    for p in found:
        print("FAIL:", p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
