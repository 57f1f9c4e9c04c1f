"""The package's types as a user's type checker sees them: Debian's mypy (python3-mypy) in strict
mode passes a program that uses both clients as documented and fails programs that misspell a
keyword or pass a value of the wrong type, naming the mistake. Run by Debian's own interpreter
(tests/CMakeLists.txt, python_typing)."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

GOOD = """
    import asyncio
    import copy
    import kestrow

    def use(url: str) -> None:
        with kestrow.Client(url, password="pw", timeout=2.5, buffer_size=1 << 20, ca_file=None) as client:
            print(client.players(), client.kick("1", 76561198000000002, password=b"pw"))
            client.close(cancel=True)

    async def use_async(url: str) -> None:
        async with kestrow.AsyncClient(url, password=b"pw", timeout=2, library=None) as client:
            print(await client.players(), await client.log_live(3))
            async for line in client.log_follow(polls=1):
                print(line)
            await client.aclose(cancel=True)

    try:
        use("http://127.0.0.1:9/")
        asyncio.run(use_async("http://127.0.0.1:9/"))
    except kestrow.Cancelled as error:
        print(error.cause, error.http_status)
    except kestrow.HttpError as error:
        print(error.reply)
"""

# name: (program, what mypy must say about it)
BAD = {
    "a misspelt keyword of AsyncClient": (
        'kestrow.AsyncClient("http://127.0.0.1:9/", pasword="pw")', 'Unexpected keyword argument "pasword"'),
    "a text for AsyncClient's timeout": (
        'kestrow.AsyncClient("http://127.0.0.1:9/", timeout="slow")', 'Argument "timeout" to "AsyncClient"'),
    "a number for AsyncClient's url": (
        "kestrow.AsyncClient(8080)", 'Argument 1 to "AsyncClient" has incompatible type "int"'),
    "a misspelt keyword of Client": (
        'kestrow.Client("http://127.0.0.1:9/", buffersize=1)', 'Unexpected keyword argument "buffersize"'),
    "a text for close's cancel": (
        'kestrow.Client("http://127.0.0.1:9/").close(cancel="yes")', 'Argument "cancel" to "close"'),
}


def mypy(program):
    """mypy --strict's verdict on the program: (exit status, its report). The package is read as
    an installed one is: its types count, its own code's findings are not the program's."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "program.py")
        with open(path, "w") as file:
            file.write(textwrap.dedent(program))
        done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                               "--follow-imports", "silent", path], capture_output=True, text=True, cwd=folder,
                              env=dict(os.environ, MYPYPATH=PACKAGE))
    return done.returncode, done.stdout + done.stderr


class StrictTyping(unittest.TestCase):
    def test_mypy_is_there(self):
        done = subprocess.run([sys.executable, "-m", "mypy", "--version"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, f"{sys.executable} has no mypy (Debian's python3-mypy): {done.stderr}")

    def test_a_program_that_uses_the_clients_as_documented_passes(self):
        status, report = mypy(GOOD)
        self.assertEqual(status, 0, report)

    def test_each_mistake_fails_and_is_named(self):
        for name, (line, complaint) in BAD.items():
            with self.subTest(name):
                status, report = mypy("import kestrow\n" + line + "\n")
                self.assertEqual(status, 1, report)
                self.assertIn(complaint, report)


if __name__ == "__main__":
    unittest.main()
