#!/usr/bin/env python3
"""The release DLLs carry a version resource and no symbols:

    check-version.py VERSION CHECK_STRIPPED DLL...

For each DLL: a VS_FIXEDFILEINFO whose file and product versions are VERSION, the strings
FileDescription, FileVersion, ProductVersion and LegalCopyright in its StringFileInfo, and, when
CHECK_STRIPPED is 1 (a release build), no COFF symbol table and no debug sections.
"""
import struct
import sys


def sections(data):
    """The PE file's (name, raw offset, raw size) sections and its COFF symbol count."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    _, count, _, symtab, nsyms, optsize, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    table = pe + 24 + optsize
    found = []
    for i in range(count):
        raw = data[table + 40 * i:table + 40 * i + 40]
        name = raw[:8].rstrip(b"\0").decode("latin-1")
        size, offset = struct.unpack_from("<II", raw, 16)
        found.append((name, offset, size))
    return found, symtab, nsyms


def utf16_value(rsrc, key):
    """The string value after KEY in a StringFileInfo table, or None."""
    needle = (key + "\0").encode("utf-16-le")
    at = rsrc.find(needle)
    if at < 0:
        return None
    at += len(needle)
    at += (-at) % 4  # values are aligned to 32 bits
    end = at
    while end + 1 < len(rsrc) and rsrc[end:end + 2] != b"\0\0":
        end += 2
    return rsrc[at:end].decode("utf-16-le")


def check(path, version, check_stripped):
    problems = []
    with open(path, "rb") as f:
        data = f.read()
    found, symtab, nsyms = sections(data)
    rsrc = [data[o:o + s] for name, o, s in found if name == ".rsrc"]
    if not rsrc:
        return ["no resource section"]
    rsrc = rsrc[0]
    parts = [int(p) for p in version.split(".")] + [0]
    want = ((parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3])
    at = rsrc.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        problems.append("no VS_FIXEDFILEINFO")
    else:
        fms, fls, pms, pls = struct.unpack_from("<IIII", rsrc, at + 8)
        if (fms, fls) != want or (pms, pls) != want:
            problems.append("fixed versions %x.%x / %x.%x, not %s" % (fms, fls, pms, pls, version))
    for key in ("FileDescription", "FileVersion", "ProductVersion", "LegalCopyright"):
        value = utf16_value(rsrc, key)
        if not value:
            problems.append("no %s string" % key)
        elif key.endswith("Version") and value != version:
            problems.append("%s is %r, not %s" % (key, value, version))
    if check_stripped:
        if nsyms or symtab:
            problems.append("%d COFF symbols: not stripped" % nsyms)
        debug = [name for name, _, _ in found if name.startswith(".debug") or name.startswith("/")]
        if debug:
            problems.append("debug sections %s: not stripped" % " ".join(debug))
    return problems


def main():
    version, check_stripped, dlls = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]
    status = 0
    for dll in dlls:
        name = dll.rsplit("/", 1)[-1]
        problems = check(dll, version, check_stripped)
        for problem in problems:
            print("FAIL %s: %s" % (name, problem))
            status = 1
        if not problems:
            print("ok   %s: version resource %s%s" % (name, version,
                                                     ", stripped" if check_stripped else ""))
    return status


if __name__ == "__main__":
    sys.exit(main())
