#!/usr/bin/env python3
"""A Windows release zip, unpacked, and its programs run under Wine against the Linux ones:

    release_zip_test.py ZIP ARCH VERSION LINUX_KESTROW LINUX_MOCK

ARCH is x64 or x86. The zip holds what its README.txt says, with a SHA256SUMS that matches and the
version resource in its DLL and both programs; kestrow.exe answers ping and players from the Linux
mock with the README's exit statuses (a wrong password, a closed port and a usage mistake
included) and keeps its profile file in %APPDATA%; the Linux tool gets the same answers from
kestrow-mock-server.exe. At a console (a pseudo-terminal, which Wine makes the program's console)
kestrow.exe asks for the password without echo, colours its replies, asks before a destructive
command on several servers, runs the interactive console with its history in %LOCALAPPDATA%, and
ends log follow on Ctrl-C with status 130; kestrow-mock-server.exe stops on Ctrl-C. Wine runs in a prefix of this run's own, in a temporary
folder. Run it through tests/support/loopback-only.sh: every server is on 127.0.0.1."""
import hashlib
import json
import os
import pathlib
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
VERSIONINFO = HERE.parent / "release" / "versioninfo.py"
PASSWORD = "zip-test-password"
TIMEOUT = 180  # seconds; Wine's first start in a fresh prefix takes a while

EXPECTED_FILES = {
    "kestrow.dll", "kestrow.lib", "libkestrow.dll.a", "kestrow.def", "kestrow.h", "kestrow.exe",
    "kestrow-mock-server.exe", "README.txt", "LICENSE", "SHA256SUMS", "third-party/libcurl.txt",
    "third-party/curlpp.txt", "third-party/nlohmann-json.txt", "third-party/cpp-httplib.txt",
    "third-party/CLI11.txt", "third-party/mingw-w64.txt",
}

ARGS = {}  # filled from the command line by main()
unpacked = None  # the zip's top folder
scratch = None
wine_environment = None


def wine_loader():
    return "/usr/lib/wine/wine64" if ARGS["arch"] == "x64" else "/usr/lib/wine/wine"


def run_wine(arguments, environment=None, **options):
    return subprocess.run([wine_loader(), *arguments], env=environment or wine_environment, capture_output=True,
                          text=True, timeout=TIMEOUT, **options)


def setUpModule():
    global unpacked, scratch, wine_environment
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="kestrow-zip-test-"))
    with zipfile.ZipFile(ARGS["zip"]) as archive:
        archive.extractall(scratch / "zip")
    unpacked = scratch / "zip" / f"kestrow-{ARGS['version']}-windows-{ARGS['arch']}"
    wine_environment = dict(os.environ, WINEPREFIX=str(scratch / "wineprefix"), WINEDEBUG="-all",
                            WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64" if ARGS["arch"] == "x64" else "win32",
                            no_proxy="*", NO_PROXY="*")
    for name in ("KESTROW_URL", "KESTROW_PASSWORD", "KESTROW_PROFILES", "http_proxy", "HTTP_PROXY"):
        wine_environment.pop(name, None)
    boot = run_wine(["wineboot", "-i"])
    if boot.returncode != 0:
        raise RuntimeError(f"wineboot failed ({boot.returncode}): {boot.stderr}")


def tearDownModule():
    if wine_environment is not None:
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=wine_environment, timeout=TIMEOUT, check=False)
    if scratch is not None:
        shutil.rmtree(scratch, ignore_errors=True)


class MockServer:
    """A mock endpoint started with a command line, on a free port; its first line names its URL."""

    def __init__(self, command, environment):
        self.process = subprocess.Popen(command, env=dict(environment, KESTROW_PASSWORD=PASSWORD),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.process.stdout.readline()
        if not first.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"{command[0]}: unexpected first line {first!r}")
        self.url = first.split()[-1]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


class ConsoleSession:
    """A program of the zip (kestrow.exe unless named) under Wine with a pseudo-terminal as its
    console: what it shows (without the escapes Wine's console draws with) and what is typed at it."""

    ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
    BLANKS = re.compile(r"\s+")

    def __init__(self, arguments, environment, program="kestrow.exe"):
        self.raw = b""
        self.program = program
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                # Raw from the start, as Wine's console sets the terminal once it reads: what is
                # typed before that reaches it unchanged (the line discipline would echo it and
                # turn Enter's \r into \n). Ctrl-C still interrupts, as at a terminal.
                tty.setraw(0)
                modes = termios.tcgetattr(0)
                modes[3] |= termios.ISIG
                termios.tcsetattr(0, termios.TCSANOW, modes)
                os.execve(wine_loader(), [wine_loader(), str(unpacked / program), *arguments], environment)
            finally:
                os._exit(127)

    def shown(self):
        return self.ESCAPES.sub(b"", self.raw).replace(b"\r", b"").decode(errors="replace")

    # Whether a text was shown. Wine's console draws blanks as cursor moves and breaks lines at its
    # width, so blanks count for nothing.
    def showed(self, text):
        return self.BLANKS.sub("", text) in self.BLANKS.sub("", self.shown())

    def _read(self, wait):
        ready, _, _ = select.select([self.fd], [], [], wait)
        if not ready:
            return True
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:  # the program has ended
            return False
        self.raw += chunk
        return bool(chunk)

    def expect(self, text):
        deadline = time.monotonic() + TIMEOUT
        while not self.showed(text):
            if time.monotonic() > deadline or not self._read(0.2):
                raise AssertionError(f"{text!r} never shown; the console showed:\n{self.shown()}")

    def type(self, text):
        os.write(self.fd, text.encode())

    def exit_status(self):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            self._read(0.2)
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                while self._read(0):
                    pass
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        raise AssertionError(f"{self.program} did not end; the console showed:\n{self.shown()}")


class ZipContents(unittest.TestCase):
    def test_holds_the_files_its_readme_names_and_their_sums(self):
        found = {path.relative_to(unpacked).as_posix() for path in unpacked.rglob("*") if path.is_file()}
        self.assertEqual(found, EXPECTED_FILES)
        readme = (unpacked / "README.txt").read_text()
        for name in ("kestrow.dll", "kestrow.lib", "libkestrow.dll.a", "kestrow.exe", "kestrow-mock-server.exe",
                     "%APPDATA%\\kestrow\\servers.json", "Schannel"):
            self.assertIn(name, readme)
        listed = {}
        for line in (unpacked / "SHA256SUMS").read_text().splitlines():
            digest, name = line.split("  ", 1)
            listed[name] = digest
        self.assertEqual(set(listed), EXPECTED_FILES - {"SHA256SUMS"})
        for name, digest in listed.items():
            self.assertEqual(hashlib.sha256((unpacked / name).read_bytes()).hexdigest(), digest, name)

    def test_every_licence_text_is_there(self):
        for name in EXPECTED_FILES:
            if name.startswith("third-party/") or name == "LICENSE":
                text = (unpacked / name).read_text(errors="replace")
                self.assertRegex(text, r"(?i)permission|redistribution", name)

    def test_dll_and_programs_carry_the_version_resource(self):
        for name in ("kestrow.dll", "kestrow.exe", "kestrow-mock-server.exe"):
            with self.subTest(name):
                check = subprocess.run([sys.executable, str(VERSIONINFO), str(unpacked / name), ARGS["version"], name],
                                       capture_output=True, text=True, timeout=60)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)


class WindowsToolAgainstLinuxMock(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mock = MockServer([ARGS["linux_mock"], "--port", "0"], os.environ)

    @classmethod
    def tearDownClass(cls):
        cls.mock.stop()

    def kestrow(self, *arguments, password=PASSWORD, environment=None):
        environment = dict(environment or wine_environment)
        if password is not None:
            environment["KESTROW_PASSWORD"] = password
        return run_wine([str(unpacked / "kestrow.exe"), *arguments], environment, stdin=subprocess.DEVNULL)

    def test_commands_give_the_documented_exit_statuses(self):
        closed_port = "http://127.0.0.1:9/"  # discard: nothing listens there in the test's namespace
        cases = [
            # (what, arguments, password, exit status, text expected in standard output or error)
            ("ping", ["--url", self.mock.url, "ping"], PASSWORD, 0, None),
            ("players", ["--url", self.mock.url, "players"], PASSWORD, 0, "Players"),
            ("wrong password", ["--url", self.mock.url, "players"], "not-the-password", 8, "HTTP 401"),
            ("closed port", ["--url", closed_port, "ping"], PASSWORD, 3, None),
            ("unknown command", ["--url", self.mock.url, "no-such-command"], PASSWORD, 2, None),
        ]
        for what, arguments, password, status, text in cases:
            with self.subTest(what):
                result = self.kestrow(*arguments, password=password)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                if text is not None:
                    self.assertIn(text, result.stdout + result.stderr)

    def test_players_reply_is_the_mocks_json(self):
        result = self.kestrow("--url", self.mock.url, "players")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsInstance(json.loads(result.stdout)["Players"], list)

    def test_profile_file_lives_in_appdata(self):
        environment = dict(wine_environment)
        added = self.kestrow("profile", "add", "zip-test", self.mock.url, password=None, environment=environment)
        self.assertEqual(added.returncode, 0, added.stdout + added.stderr)
        profiles = list((scratch / "wineprefix" / "drive_c" / "users").glob("*/AppData/Roaming/kestrow/servers.json"))
        self.assertEqual(len(profiles), 1, "no servers.json under %APPDATA%\\kestrow")
        self.assertEqual(json.loads(profiles[0].read_text())["servers"]["zip-test"]["url"], self.mock.url)
        pinged = self.kestrow("-s", "zip-test", "ping")
        self.assertEqual(pinged.returncode, 0, pinged.stdout + pinged.stderr)
        # KESTROW_PROFILES comes first: a file of its own, without that server.
        elsewhere = scratch / "other-servers.json"
        elsewhere.write_text('{"servers": {}}\n')
        environment["KESTROW_PROFILES"] = str(elsewhere)
        missing = self.kestrow("-s", "zip-test", "ping", environment=environment)
        self.assertEqual(missing.returncode, 2, missing.stdout + missing.stderr)

    def test_dry_run_shows_the_request_with_the_password_masked(self):
        result = self.kestrow("--url", self.mock.url, "--dry-run", "announce", "hello")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("POST " + self.mock.url, result.stdout)
        self.assertIn('"***"', result.stdout)
        self.assertNotIn(PASSWORD, result.stdout)


class WindowsToolAtAConsole(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mocks = [MockServer([ARGS["linux_mock"], "--port", "0"], os.environ) for _ in range(2)]
        cls.url = cls.mocks[0].url

    @classmethod
    def tearDownClass(cls):
        for mock in cls.mocks:
            mock.stop()

    def session(self, *arguments, password=None):
        environment = dict(wine_environment)
        if password is not None:
            environment["KESTROW_PASSWORD"] = password
        return ConsoleSession(arguments, environment)

    def test_password_is_asked_without_echo(self):
        cases = [("the password", PASSWORD, 0, '"Players"'), ("a wrong one", "not-the-password", 8, "HTTP 401")]
        for what, typed, status, shown in cases:
            with self.subTest(what):
                console = self.session("--url", self.url, "players")
                console.expect("Password:")
                console.type(typed + "\r")
                self.assertEqual(console.exit_status(), status, console.shown())
                self.assertTrue(console.showed(shown), console.shown())
                self.assertFalse(console.showed(typed), console.shown())

    def test_reply_is_coloured_at_the_console(self):
        console = self.session("--url", self.url, "players", password=PASSWORD)
        self.assertEqual(console.exit_status(), 0, console.shown())
        self.assertIn(b'\x1b[1;34m"Players"', console.raw)

    def test_destructive_command_on_two_servers_asks_first(self):
        console = self.session("--url", self.mocks[0].url, "--url", self.mocks[1].url, "restart", password=PASSWORD)
        console.expect("Run it on all of them? [y/N]")
        console.type("n\r")
        self.assertEqual(console.exit_status(), 1, console.shown())
        self.assertTrue(console.showed("nothing sent"), console.shown())
        # Without a console there is nobody to ask: a usage error, nothing sent.
        environment = dict(wine_environment, KESTROW_PASSWORD=PASSWORD)
        result = run_wine([str(unpacked / "kestrow.exe"), "--url", self.mocks[0].url, "--url", self.mocks[1].url,
                           "restart"], environment, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("--yes", result.stderr)

    def test_console_runs_each_line_and_keeps_its_history(self):
        console = self.session("--url", self.url, password=PASSWORD)
        console.expect("kestrow console for")
        console.type("ping\r")
        console.expect('"Status"')
        console.type("players\r")
        console.expect('"Players"')
        console.type("exit\r")
        self.assertEqual(console.exit_status(), 0, console.shown())
        histories = list((scratch / "wineprefix" / "drive_c" / "users").glob("*/AppData/Local/kestrow/history"))
        self.assertEqual(len(histories), 1, "no history under %LOCALAPPDATA%\\kestrow")
        self.assertEqual(histories[0].read_text().split(), ["ping", "players", "exit"])

    def test_ctrl_c_ends_log_follow_with_status_130(self):
        console = self.session("--url", self.url, "--verbose", "log", "follow", password=PASSWORD)
        console.expect("poll 2 ")
        console.type("\x03")
        self.assertEqual(console.exit_status(), 130, console.shown())


class WindowsMock(unittest.TestCase):
    """kestrow-mock-server.exe: answers the Linux tool, and stops on Ctrl-C at its console."""

    @classmethod
    def setUpClass(cls):
        cls.mock = MockServer([wine_loader(), str(unpacked / "kestrow-mock-server.exe"), "--port", "0"],
                              wine_environment)

    @classmethod
    def tearDownClass(cls):
        cls.mock.stop()

    def kestrow(self, *arguments, password=PASSWORD):
        environment = dict(os.environ, KESTROW_PASSWORD=password, no_proxy="*", NO_PROXY="*")
        environment.pop("KESTROW_URL", None)
        return subprocess.run([ARGS["linux_kestrow"], "--url", self.mock.url, *arguments], env=environment,
                              capture_output=True, text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)

    def test_the_windows_mock_answers_the_linux_tool(self):
        cases = [
            ("ping", ["ping"], PASSWORD, 0),
            ("players", ["players"], PASSWORD, 0),
            ("announce", ["announce", "from Linux"], PASSWORD, 0),
            ("wrong password", ["players"], "not-the-password", 8),
        ]
        for what, arguments, password, status in cases:
            with self.subTest(what):
                result = self.kestrow(*arguments, password=password)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)

    def test_players_reply_is_json_with_a_player_list(self):
        result = self.kestrow("players")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIsInstance(json.loads(result.stdout)["Players"], list)

    def test_ctrl_c_at_its_console_stops_it(self):
        console = ConsoleSession(["--port", "0"], dict(wine_environment, KESTROW_PASSWORD=PASSWORD),
                                 program="kestrow-mock-server.exe")
        console.expect("listening on http://127.0.0.1:")
        console.type("\x03")
        self.assertEqual(console.exit_status(), 0, console.shown())


def main():
    if len(sys.argv) < 6 or sys.argv[2] not in ("x64", "x86"):
        raise SystemExit(__doc__)
    ARGS.update(zip=sys.argv[1], arch=sys.argv[2], version=sys.argv[3], linux_kestrow=sys.argv[4],
                linux_mock=sys.argv[5])
    for path in (ARGS["zip"], ARGS["linux_kestrow"], ARGS["linux_mock"], wine_loader()):
        if not os.path.exists(path):
            raise SystemExit(f"release_zip_test.py: {path} is missing")
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[6:]])


if __name__ == "__main__":
    main()
