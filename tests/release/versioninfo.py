#!/usr/bin/env python3
"""Reads the version resource (RT_VERSION) of a Windows PE file (kestrow.dll, kestrow.exe,
kestrow-mock-server.exe) and checks it against the version given: the fixed FileVersion and
ProductVersion, and the strings FileVersion, ProductVersion, CompanyName and ProductName
("kestrow") and OriginalFilename (by default kestrow.dll).

    versioninfo.py FILE VERSION [ORIGINAL_FILENAME]

Prints what it found; exits 1 on a difference or a file without the resource."""
import struct
import sys

RT_VERSION = 16


def sections(data):
    if data[:2] != b"MZ":
        raise SystemExit("not a PE file (no MZ)")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit("not a PE file (no PE signature)")
    count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)  # PE32 or PE32+
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
    table = optional + optional_size
    found = []
    for index in range(count):
        name, vsize, rva, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * index)
        found.append((rva, max(vsize, rawsize), rawptr))
    return resource_rva, resource_size, found


def offset_of(rva, found):
    for start, size, raw in found:
        if start <= rva < start + size:
            return raw + rva - start
    raise SystemExit(f"RVA {rva:#x} in no section")


def version_resource(data):
    resource_rva, resource_size, found = sections(data)
    if resource_rva == 0 or resource_size == 0:
        raise SystemExit("no resource directory")
    base = offset_of(resource_rva, found)

    def entries(directory):
        named, numbered = struct.unpack_from("<12xHH", data, base + directory)
        for index in range(named + numbered):
            ident, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * index)
            yield ident, target

    for ident, target in entries(0):
        if ident == RT_VERSION and target & 0x80000000:
            level = target & 0x7FFFFFFF
            while True:  # name, then language: the first of each
                _, target = next(entries(level))
                if not target & 0x80000000:
                    break
                level = target & 0x7FFFFFFF
            rva, size = struct.unpack_from("<II", data, base + target)
            start = offset_of(rva, found)
            return data[start:start + size]
    raise SystemExit("no RT_VERSION resource")


def block(data, at):
    """One VS_VERSIONINFO-style block: (key, value bytes, is text, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_size]
    children = []
    child = (value_at + value_size + 3) & ~3
    while child < end:
        node = block(data, child)
        children.append(node)
        child = (node[4] + 3) & ~3
    return key, value, kind == 1, children, end


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    path, version = sys.argv[1], sys.argv[2]
    original = sys.argv[3] if len(sys.argv) == 4 else "kestrow.dll"
    with open(path, "rb") as source:
        data = source.read()
    key, value, _, children, _ = block(version_resource(data), 0)
    problems = []
    if key != "VS_VERSION_INFO":
        problems.append(f"the resource's key is {key!r}")
    signature, _, ms, ls, pms, pls = struct.unpack_from("<IIIIII", value, 0)
    if signature != 0xFEEF04BD:
        problems.append(f"no VS_FIXEDFILEINFO (signature {signature:#x})")
    expected = tuple(int(p) for p in version.split(".")) + (0,)
    fixed = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    product = (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF)
    print(f"fixed FileVersion {'.'.join(map(str, fixed))}, ProductVersion {'.'.join(map(str, product))}")
    for name, got in (("FileVersion", fixed), ("ProductVersion", product)):
        if got != expected:
            problems.append(f"fixed {name} is {got}, expected {expected}")
    strings = {}
    for child_key, _, _, tables, _ in children:
        if child_key == "StringFileInfo":
            for _, _, _, pairs, _ in tables:
                for name, text, _, _, _ in pairs:
                    strings[name] = text.decode("utf-16-le").rstrip("\0")
    for name, want in (("FileVersion", version), ("ProductVersion", version), ("CompanyName", "kestrow"),
                       ("ProductName", "kestrow"), ("OriginalFilename", original)):
        print(f"{name}: {strings.get(name)!r}")
        if strings.get(name) != want:
            problems.append(f"{name} is {strings.get(name)!r}, expected {want!r}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
