#!/usr/bin/env python3
"""Checks kestrow.dll's export table and imports.

Expected exports: every name of the Linux export table (tests/exports.txt: the C functions and
the GNU names of the sample exports, for hosts built with MinGW), plus the sample exports under
the names MSVC gives them. Those are derived here, not written down: the library's own sample
source is compiled for the MSVC target of the same architecture with clang, and the symbols it
defines are read back. The DLL may import only DLLs that every Windows has.

    check_exports.py OBJDUMP DLL ARCH EXPORTS_TXT SAMPLE_SOURCE INCLUDE_DIR [--write-names FILE]
"""
import os
import re
import subprocess
import sys
import tempfile

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll", "advapi32.dll", "crypt32.dll",
               "bcrypt.dll", "user32.dll", "winmm.dll", "secur32.dll", "ntdll.dll"}
MSVC_TARGETS = {"x64": "x86_64-pc-windows-msvc", "x86": "i686-pc-windows-msvc"}


def dll_table(objdump, dll):
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    imports = {name.lower() for name in re.findall(r"^\s*DLL Name: (\S+)", text, re.M)}
    table = text.split("[Ordinal/Name Pointer] Table", 1)[1]
    exports = set()
    for line in table.splitlines()[1:]:
        match = re.match(r"^\s*\[\s*\d+\]\s+(\S+)", line)
        if not match:
            break
        exports.add(match.group(1))
    return exports, imports


def msvc_names(arch, sample_source, include_dir):
    with tempfile.TemporaryDirectory() as scratch:
        obj = os.path.join(scratch, "samples.obj")
        subprocess.run(["clang++", f"--target={MSVC_TARGETS[arch]}", "-std=c++20", "-c",
                        "-DKESTROW_BUILDING_LIBRARY", "-I", include_dir, sample_source, "-o", obj],
                       check=True)
        symbols = subprocess.run(["nm", "--defined-only", obj], check=True, capture_output=True,
                                 text=True).stdout
    return {line.split()[-1] for line in symbols.splitlines()
            if line.split()[-2:-1] and line.split()[-2] in "TBD" and line.split()[-1].startswith("?")}


def main():
    objdump, dll, arch, exports_txt, sample_source, include_dir = sys.argv[1:7]
    with open(exports_txt) as f:
        linux_names = {line.strip() for line in f if line.strip()}
    derived = msvc_names(arch, sample_source, include_dir)
    expected = linux_names | derived
    exports, imports = dll_table(objdump, dll)
    failed = False
    print(f"MSVC names for {arch}: {sorted(derived)}")
    if len(derived) != 5:
        print(f"expected 5 MSVC sample names, derived {len(derived)}")
        failed = True
    if exports != expected:
        print("exports missing:", sorted(expected - exports))
        print("exports not expected:", sorted(exports - expected))
        failed = True
    foreign = sorted(imports - SYSTEM_DLLS)
    print("imports:", sorted(imports))
    if foreign:
        print("imports DLLs that are not part of Windows:", foreign)
        failed = True
    if "--write-names" in sys.argv:
        with open(sys.argv[sys.argv.index("--write-names") + 1], "w") as f:
            f.write("\n".join(sorted(expected)) + "\n")
    print("FAILED" if failed else f"ok: {len(exports)} exports, as expected")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
