#!/usr/bin/env python3
"""CHANGELOG.md against the header's version: Keep a Changelog's layout, the header's version as
the newest release, and an ABI baseline in abi/ for every release the changelog names.

    changelog_check.py [--root DIR]

Prints each disagreement and exits 1 when there is one."""
import argparse
import pathlib
import re
import sys

SECTIONS = ("Added", "Changed", "Deprecated", "Removed", "Fixed", "Security")
RELEASE = re.compile(r"^## \[(?P<version>Unreleased|\d+\.\d+\.\d+)\](?: - (?P<date>\d{4}-\d{2}-\d{2}|Unreleased))?$")


def header_version(header: pathlib.Path) -> str:
    text = header.read_text()
    parts = []
    for part in ("MAJOR", "MINOR", "PATCH"):
        found = re.findall(rf"^#define KESTROW_VERSION_{part} (\d+)$", text, re.M)
        if len(found) != 1:
            raise SystemExit(f"{header}: expected one #define KESTROW_VERSION_{part}, found {len(found)}")
        parts.append(found[0])
    return ".".join(parts)


def check(root: pathlib.Path) -> list[str]:
    problems = []
    version = header_version(root / "include" / "kestrow.h")
    lines = (root / "CHANGELOG.md").read_text().splitlines()
    if not lines or lines[0] != "# Changelog":
        problems.append("CHANGELOG.md: the first line is not '# Changelog'")
    releases = []  # (version, date, {section: items})
    for number, line in enumerate(lines, 1):
        if line.startswith("## "):
            match = RELEASE.match(line)
            if not match:
                problems.append(f"CHANGELOG.md:{number}: not a release heading ('## [X.Y.Z] - YYYY-MM-DD'): {line}")
                continue
            releases.append((match["version"], match["date"], {}))
        elif line.startswith("### "):
            name = line[4:]
            if name not in SECTIONS:
                problems.append(f"CHANGELOG.md:{number}: '{name}' is none of {', '.join(SECTIONS)}")
            if not releases:
                problems.append(f"CHANGELOG.md:{number}: a section before any release")
                continue
            if name in releases[-1][2]:
                problems.append(f"CHANGELOG.md:{number}: a second '{name}' in {releases[-1][0]}")
            releases[-1][2][name] = 0
        elif line.startswith("- ") and releases and releases[-1][2]:
            last = list(releases[-1][2])[-1]
            releases[-1][2][last] += 1
    numbered = [r for r in releases if r[0] != "Unreleased"]
    if not numbered:
        return problems + ["CHANGELOG.md names no release"]
    if numbered[0][0] != version:
        problems.append(f"CHANGELOG.md: the newest release is {numbered[0][0]}, the header's version is {version}")
    if version not in [r[0] for r in numbered]:
        problems.append(f"CHANGELOG.md names no release {version} (the header's version)")
    keys = [tuple(int(p) for p in r[0].split(".")) for r in numbered]
    if keys != sorted(keys, reverse=True) or len(set(keys)) != len(keys):
        problems.append("CHANGELOG.md: releases are not listed newest first, each once: " + ", ".join(r[0] for r in numbered))
    for name, date, sections in releases:
        if not sections:
            if name != "Unreleased":
                problems.append(f"CHANGELOG.md: release {name} lists no change")
        for section, items in sections.items():
            if items == 0:
                problems.append(f"CHANGELOG.md: {section} of {name} is empty")
        if name != "Unreleased" and date is None:
            problems.append(f"CHANGELOG.md: release {name} has no date (or 'Unreleased')")
    # Dated releases are the ones cut: only the newest may still be unreleased.
    for name, date, _ in numbered[1:]:
        if date == "Unreleased":
            problems.append(f"CHANGELOG.md: {name} is marked Unreleased, but a newer release follows it")
    # Every release keeps an ABI baseline of its library and of its header's types.
    abi = root / "abi"
    for name, _, _ in numbered:
        if int(name.split(".")[0]) != int(version.split(".")[0]):
            continue
        for baseline in (f"libkestrow.so.{name}.abi", f"kestrow.h.{name}.abi"):
            if not (abi / baseline).is_file():
                problems.append(f"abi/{baseline}: no ABI baseline for release {name}")
    for baseline in sorted(abi.glob("*.abi")):
        named = re.search(r"\.(\d+\.\d+\.\d+)\.abi$", baseline.name)
        if not named or named[1] not in [r[0] for r in numbered]:
            problems.append(f"abi/{baseline.name}: a baseline of no release CHANGELOG.md names")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parents[2])
    problems = check(parser.parse_args().root)
    for problem in problems:
        print(problem)
    if not problems:
        print("CHANGELOG.md names the header's version and keeps Keep a Changelog's layout")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
