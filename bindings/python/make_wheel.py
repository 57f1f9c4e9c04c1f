#!/usr/bin/env python3
"""Writes a wheel of the kestrow package with the library inside it, so that
`pip install --no-index kestrow-VERSION-py3-none-PLATFORM.whl` gives a working `import kestrow`
with nothing else installed, and the sdist (the package's sources, without the library) beside
it. Standard library only: no build backend is needed. The metadata comes from pyproject.toml.

    make_wheel.py LIBRARY OUTPUT_DIR
"""
import base64
import hashlib
import io
import os
import re
import sys
import sysconfig
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXED_TIME = (2026, 1, 1, 0, 0, 0)


def project():
    """The [project] table's fields this script needs, read from pyproject.toml."""
    text = open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8").read()
    field = lambda name: re.search(rf'^{name} = "([^"]+)"', text, re.M).group(1)  # noqa: E731
    classifiers = re.findall(r'^\s+"([^"]+ :: [^"]+)",$', text, re.M)
    licence = re.search(r'^license = \{text = "([^"]+)"\}', text, re.M).group(1)
    return {"version": field("version"), "description": field("description"),
            "requires-python": field("requires-python"), "license": licence, "classifiers": classifiers}


def metadata(info):
    readme = open(os.path.join(HERE, "README.md"), encoding="utf-8").read()
    lines = ["Metadata-Version: 2.1", "Name: kestrow", f"Version: {info['version']}",
             f"Summary: {info['description']}", f"License: {info['license']}"]
    lines += [f"Classifier: {c}" for c in info["classifiers"]]
    lines += [f"Requires-Python: {info['requires-python']}", "Description-Content-Type: text/markdown"]
    return ("\n".join(lines) + "\n\n" + readme).encode()


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def package_files():
    package = os.path.join(HERE, "kestrow")
    return {f"kestrow/{entry}": open(os.path.join(package, entry), "rb").read()
            for entry in sorted(os.listdir(package)) if entry.endswith(".py") or entry == "py.typed"}


def write_wheel(library, output_dir, info):
    ver = info["version"]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    dist_info = f"kestrow-{ver}.dist-info"
    files = package_files()
    files["kestrow/libkestrow.so.1"] = open(os.path.realpath(library), "rb").read()
    files[f"{dist_info}/METADATA"] = metadata(info)
    files[f"{dist_info}/LICENSE"] = open(os.path.join(HERE, "LICENSE"), "rb").read()
    files[f"{dist_info}/WHEEL"] = (
        f"Wheel-Version: 1.0\nGenerator: kestrow make_wheel.py\nRoot-Is-Purelib: false\nTag: py3-none-{platform}\n").encode()
    files[f"{dist_info}/top_level.txt"] = b"kestrow\n"
    record = [record_line(n, d) for n, d in files.items()] + [f"{dist_info}/RECORD,,"]
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    path = os.path.join(output_dir, f"kestrow-{ver}-py3-none-{platform}.whl")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for member, data in files.items():
            entry = zipfile.ZipInfo(member, date_time=FIXED_TIME)
            entry.external_attr = (0o755 if member.endswith(".so.1") else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return path


def write_sdist(output_dir, info):
    root = f"kestrow-{info['version']}"
    files = package_files()
    for name in ("pyproject.toml", "README.md", "LICENSE"):
        files[name] = open(os.path.join(HERE, name), "rb").read()
    files["PKG-INFO"] = metadata(info)
    path = os.path.join(output_dir, f"{root}.tar.gz")
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for member, data in sorted(files.items()):
            entry = tarfile.TarInfo(f"{root}/{member}")
            entry.size, entry.mode, entry.mtime = len(data), 0o644, 1767225600
            sdist.addfile(entry, io.BytesIO(data))
    return path


def main(library, output_dir):
    info = project()
    os.makedirs(output_dir, exist_ok=True)
    for old in os.listdir(output_dir):
        if old.startswith("kestrow-") and (old.endswith(".whl") or old.endswith(".tar.gz")):
            os.remove(os.path.join(output_dir, old))
    print(write_wheel(library, output_dir, info))
    print(write_sdist(output_dir, info))


if __name__ == "__main__":
    main(*sys.argv[1:3])
