#!/usr/bin/env python3
"""Writes libkestrow1's symbols file: every symbol the library exports, with the first release
whose ABI baseline (abi/libkestrow.so.X.Y.Z.abi) has it; a symbol in no baseline is new in this
version.

    symbols.py LIBRARY ABI_DIR VERSION OUT

Fails on a symbol a baseline has and the library lacks (the ABI check says so too)."""
import pathlib
import re
import subprocess
import sys


def main() -> int:
    library, abi_dir, version, out = sys.argv[1:]
    listed = subprocess.run(["nm", "-D", "--defined-only", "--format=posix", library],
                            check=True, capture_output=True, text=True).stdout
    exported = {line.split()[0] for line in listed.splitlines() if line.strip()}
    first = {}
    baselines = []
    for path in pathlib.Path(abi_dir).glob("libkestrow.so.*.abi"):
        found = re.fullmatch(r"libkestrow\.so\.(\d+)\.(\d+)\.(\d+)\.abi", path.name)
        if found:
            baselines.append((tuple(int(p) for p in found.groups()), path))
    if not baselines:
        sys.exit(f"symbols.py: no baseline in {abi_dir}")
    for key, path in sorted(baselines):
        names = set(re.findall(r"<elf-symbol name='([^']+)'", path.read_text()))
        for name in names:
            first.setdefault(name, ".".join(map(str, key)))
        gone = sorted(names - exported)
        if gone:
            sys.exit(f"symbols.py: {library} lacks {', '.join(gone)} of {path.name}")
    soname = re.search(r"\(SONAME\)\s+Library soname: \[([^]]+)\]",
                       subprocess.run(["readelf", "-d", library], check=True, capture_output=True, text=True).stdout)
    if not soname:
        sys.exit(f"symbols.py: {library} has no SONAME")
    major = soname[1].rsplit(".", 1)[1]
    lines = [f"{soname[1]} libkestrow{major} #MINVER#", "* Build-Depends-Package: libkestrow-dev"]
    lines += [f" {name}@Base {first.get(name, version)}" for name in sorted(exported)]
    pathlib.Path(out).write_text("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
