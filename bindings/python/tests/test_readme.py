"""Every Python snippet of the package's README runs as written, against the mock endpoint
named by $KESTROW_URL and $KESTROW_PASSWORD, as a reader's would."""

import os
import re
import subprocess
import sys
import unittest

from test_client import PACKAGE, start_mock

SNIPPETS = re.findall(r"^```python\n(.*?)^```", open(os.path.join(PACKAGE, "README.md"), encoding="utf-8").read(),
                      re.M | re.S)


class ReadmeSnippets(unittest.TestCase):
    def test_the_readme_has_snippets(self):
        self.assertGreaterEqual(len(SNIPPETS), 1)

    def test_every_snippet_runs(self):
        for number, snippet in enumerate(SNIPPETS, 1):
            with self.subTest(snippet=number):
                url = start_mock(self, password="secret")
                env = dict(os.environ, KESTROW_URL=url, KESTROW_PASSWORD="secret", PYTHONPATH=PACKAGE)
                result = subprocess.run([sys.executable, "-c", snippet], capture_output=True, text=True, env=env,
                                        timeout=120)
                self.assertEqual(result.returncode, 0, f"snippet {number}:\n{snippet}\n{result.stderr}")
                self.assertNotEqual(result.stdout, "", f"snippet {number} printed nothing")


if __name__ == "__main__":
    unittest.main()
