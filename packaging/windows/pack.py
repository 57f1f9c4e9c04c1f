#!/usr/bin/env python3
"""Packs a Windows release folder (scripts/build-windows.sh fills it) into its zip:

    pack.py FOLDER VERSION ARCH ZIP

Writes FOLDER/README.txt from README.txt.in and FOLDER/SHA256SUMS (every other file's SHA-256, as
sha256sum writes them, with / between folders), then ZIP holding FOLDER's files under
kestrow-VERSION-windows-ARCH/. Entries are in name order with one fixed date (SOURCE_DATE_EPOCH,
else 1 January 2026), so that the same files make the same zip."""
import hashlib
import os
import pathlib
import sys
import time
import zipfile

EXPECTED = ["kestrow.dll", "kestrow.lib", "libkestrow.dll.a", "kestrow.def", "kestrow.h", "kestrow.exe",
            "kestrow-mock-server.exe", "LICENSE"]


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    folder, version, arch, zip_path = pathlib.Path(sys.argv[1]), sys.argv[2], sys.argv[3], pathlib.Path(sys.argv[4])
    missing = [name for name in EXPECTED if not (folder / name).is_file()]
    if missing:
        raise SystemExit(f"pack.py: {folder} lacks {', '.join(missing)}")
    template = (pathlib.Path(__file__).parent / "README.txt.in").read_text()
    (folder / "README.txt").write_text(template.replace("@VERSION@", version).replace("@ARCH@", arch))
    (folder / "SHA256SUMS").unlink(missing_ok=True)
    files = sorted(path.relative_to(folder).as_posix() for path in folder.rglob("*") if path.is_file())
    sums = "".join(f"{hashlib.sha256((folder / name).read_bytes()).hexdigest()}  {name}\n" for name in files)
    (folder / "SHA256SUMS").write_text(sums)
    files = sorted(files + ["SHA256SUMS"])
    stamp = time.gmtime(int(os.environ.get("SOURCE_DATE_EPOCH", "1767225600")))[:6]
    top = f"kestrow-{version}-windows-{arch}"
    zip_path.parent.mkdir(parents=True, exist_ok=True)
    partial = zip_path.with_suffix(".zip.partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name in files:
            entry = zipfile.ZipInfo(f"{top}/{name}", date_time=stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.external_attr = 0o644 << 16
            archive.writestr(entry, (folder / name).read_bytes())
    partial.replace(zip_path)


if __name__ == "__main__":
    main()
