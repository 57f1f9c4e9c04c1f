#!/usr/bin/env python3
"""Writes a wheel of the kestrow package with the library inside it, so that
`pip install --no-index kestrow-VERSION-py3-none-PLATFORM.whl` gives a working `import kestrow`
with nothing else installed. Standard library only: no build backend is needed.

    make_wheel.py LIBRARY OUTPUT_DIR
"""
import base64
import hashlib
import os
import re
import sys
import sysconfig
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    text = open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8").read()
    return re.search(r'^version = "([^"]+)"', text, re.M).group(1)


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def main(library, output_dir):
    ver = version()
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    name = f"kestrow-{ver}-py3-none-{platform}.whl"
    dist_info = f"kestrow-{ver}.dist-info"
    files = {}
    package = os.path.join(HERE, "kestrow")
    for entry in sorted(os.listdir(package)):
        if entry.endswith(".py") or entry == "py.typed":
            files[f"kestrow/{entry}"] = open(os.path.join(package, entry), "rb").read()
    files["kestrow/libkestrow.so.1"] = open(os.path.realpath(library), "rb").read()
    readme = open(os.path.join(HERE, "README.md"), encoding="utf-8").read()
    files[f"{dist_info}/METADATA"] = (
        "Metadata-Version: 2.1\nName: kestrow\n"
        f"Version: {ver}\nSummary: Administer a game server's admin endpoint through libkestrow\n"
        "Requires-Python: >=3.8\nDescription-Content-Type: text/markdown\n\n" + readme).encode()
    files[f"{dist_info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: kestrow make_wheel.py\nRoot-Is-Purelib: false\nTag: py3-none-{platform}\n").encode()
    files[f"{dist_info}/top_level.txt"] = b"kestrow\n"
    record = [record_line(n, d) for n, d in files.items()] + [f"{dist_info}/RECORD,,"]
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    os.makedirs(output_dir, exist_ok=True)
    for old in os.listdir(output_dir):
        if old.startswith("kestrow-") and old.endswith(".whl"):
            os.remove(os.path.join(output_dir, old))
    path = os.path.join(output_dir, name)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for member, data in files.items():
            info = zipfile.ZipInfo(member, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if member.endswith(".so.1") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    print(path)


if __name__ == "__main__":
    main(*sys.argv[1:3])
