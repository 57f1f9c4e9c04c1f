"""changelog_check.py against faults planted in a scratch copy of CHANGELOG.md, the header and
abi/: each must be named, and the files as they stand must pass."""
import pathlib
import shutil
import tempfile
import unittest

import changelog_check

ROOT = pathlib.Path(__file__).resolve().parents[2]


class PlantedFaults(unittest.TestCase):
    def setUp(self):
        self.scratch = pathlib.Path(tempfile.mkdtemp())
        (self.scratch / "include").mkdir()
        shutil.copy(ROOT / "include" / "kestrow.h", self.scratch / "include")
        shutil.copy(ROOT / "CHANGELOG.md", self.scratch)
        shutil.copytree(ROOT / "abi", self.scratch / "abi")

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def plant(self, path, old, new):
        file = self.scratch / path
        text = file.read_text()
        self.assertIn(old, text)
        file.write_text(text.replace(old, new, 1))

    def named(self, *words):
        problems = changelog_check.check(self.scratch)
        self.assertTrue(any(all(word in p for word in words) for p in problems), problems)

    def test_as_committed_passes(self):
        self.assertEqual(changelog_check.check(self.scratch), [])

    def test_a_header_version_the_changelog_does_not_name(self):
        self.plant("include/kestrow.h", "#define KESTROW_VERSION_PATCH 0", "#define KESTROW_VERSION_PATCH 7")
        self.named("names no release", "the header's version")

    def test_the_newest_release_is_not_the_header_version(self):
        self.plant("CHANGELOG.md", "## [1.2.0] - Unreleased", "## [1.3.0] - Unreleased")
        self.named("the newest release is 1.3.0")

    def test_a_heading_out_of_the_format(self):
        self.plant("CHANGELOG.md", "## [1.1.0] - 2026-12-22", "## Version 1.1.0")
        self.named("not a release heading")

    def test_a_section_of_another_name(self):
        self.plant("CHANGELOG.md", "### Fixed", "### Repaired")
        self.named("'Repaired' is none of")

    def test_releases_out_of_order(self):
        self.plant("CHANGELOG.md", "## [1.0.0] - 2026-12-22", "## [1.1.1] - 2026-12-22")
        self.named("newest first")

    def test_a_release_without_its_abi_baseline(self):
        (self.scratch / "abi" / "libkestrow.so.1.1.0.abi").unlink()
        self.named("abi/libkestrow.so.1.1.0.abi", "no ABI baseline")

    def test_an_older_release_still_unreleased(self):
        self.plant("CHANGELOG.md", "## [1.1.0] - 2026-12-22", "## [1.1.0] - Unreleased")
        self.named("1.1.0 is marked Unreleased")


if __name__ == "__main__":
    unittest.main()
