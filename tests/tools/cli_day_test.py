"""End-to-end tests of the kestrow tool as an administrator uses it through a day: destructive
commands on several servers, profile and server-list mistakes, Ctrl-C, what --dry-run and
--verbose show, failures behind a real nginx, long replies. Every server is started here on
loopback and stopped by its process id. The binaries come from the environment: KESTROW_CLI
and KESTROW_MOCK (see cli_test.py, whose helpers these tests share)."""

import fcntl
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from cli_test import (CLI, PASSWORD, HeldEndpoint, LongReplyServer, MockServer, ScriptedServer, drain_and_close,
                      run, self_signed_certificate, tool_environment)

NGINX = "/usr/sbin/nginx"


def temporary_folder(test):
    folder = tempfile.mkdtemp(prefix="kestrow-cli-day-")
    test.addCleanup(shutil.rmtree, folder)
    return folder


def write(folder, name, text, mode="w"):
    path = os.path.join(folder, name)
    with open(path, mode) as f:
        f.write(text)
    return path


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def sent(*servers):
    return sum(len(server.httpd.bodies) for server in servers)


class AtTheTerminal:
    """The tool run with a pseudo-terminal as its controlling terminal (and as its standard
    error unless `stderr` is given), standard input and output pipes of their own."""

    def __init__(self, args, env, stdin=b"", stderr=None):
        self.master, slave = os.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen([CLI, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=slave if stderr is None else stderr, env=env,
                                        preexec_fn=take_terminal, pass_fds=(slave,))
        os.close(slave)
        self.process.stdin.write(stdin)
        self.process.stdin.close()
        self.seen = b""

    def wait_for(self, text, seconds=30):
        deadline = time.time() + seconds
        while text not in self.seen and time.time() < deadline:
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    break
        return text in self.seen

    def type(self, text):
        os.write(self.master, text)

    def finish(self):
        """(exit status, what the terminal showed, standard output)."""
        stdout = self.process.stdout.read()
        self.process.stdout.close()
        self.process.wait(timeout=30)
        self.seen += drain_and_close(self.master, 0.1)
        return self.process.returncode, self.seen.decode("utf-8", "replace"), stdout.decode("utf-8", "replace")


class DestructiveCommandsOnSeveralServers(unittest.TestCase):
    def setUp(self):
        self.first, self.second = ScriptedServer('{"Disconnected":1}'), ScriptedServer('{"Disconnected":2}')
        self.addCleanup(self.first.stop)
        self.addCleanup(self.second.stop)
        self.both = ["--url", self.first.url, "--url", self.second.url]

    def test_without_a_terminal_a_destructive_command_on_several_servers_needs_yes(self):
        # arguments, standard input, exit status, sent
        cases = [
            ([*self.both, "disconnect-all"], "n\n", 2, False),  # `echo n | kestrow ...` from a script
            ([*self.both, "disconnect-all"], "y\n", 2, False),  # standard input is data, not an answer
            ([*self.both, "restart"], "", 2, False),
            ([*self.both, "log", "delete", "old.log"], "", 2, False),
            ([*self.both, "disconnect-all", "--yes"], "", 0, True),
            ([*self.both, "next-game", "-y"], "", 0, True),
            ([*self.both, "players"], "", 0, True),                # only reads
            (["--url", self.first.url, "disconnect-all"], "", 0, True),  # one server
        ]
        for args, stdin, status, was_sent in cases:
            with self.subTest(args=args, stdin=stdin):
                before = sent(self.first, self.second)
                result = run(*args, stdin=stdin)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(sent(self.first, self.second) > before, was_sent, result.stderr)
                if status == 2:
                    self.assertIn("no terminal to ask at: add --yes", result.stderr)

    def test_the_question_goes_to_the_terminal_whatever_standard_input_and_error_are(self):
        folder = temporary_folder(self)
        env = tool_environment(KESTROW_PASSWORD=PASSWORD)
        # answer typed at the terminal, standard input, sent
        for answer, stdin, was_sent in ((b"n\n", b"y\n", False), (b"y\n", b"n\n", True)):
            with self.subTest(answer=answer):
                before = sent(self.first, self.second)
                with open(os.path.join(folder, "log"), "wb") as log:  # `kestrow ... 2>log`
                    terminal = AtTheTerminal([*self.both, "restart", "--timeout=20000"], env, stdin=stdin, stderr=log)
                    self.assertTrue(terminal.wait_for(b"[y/N] "), terminal.seen)
                    terminal.type(answer)
                    status, shown, stdout = terminal.finish()
                self.assertIn(self.first.url, shown)
                self.assertIn(self.second.url, shown)
                self.assertEqual(status, 0 if was_sent else 1, shown)
                self.assertEqual(sent(self.first, self.second) > before, was_sent, shown)


class ServerChoiceMistakes(unittest.TestCase):
    """Mistakes in a profile file, a server list or the password's source: each a usage error
    (exit status 2) that says what is wrong and where, with nothing sent."""

    def test_each_mistake_is_a_usage_error_naming_it(self):
        server = ScriptedServer('{"Players":[]}')
        self.addCleanup(server.stop)
        folder = temporary_folder(self)
        url = json.dumps(server.url)
        not_a_certificate = write(folder, "ca.pem", "this is not a certificate\n")

        def profile(text):
            return write(folder, f"profile-{abs(hash(text))}.json", text)

        # profile file (or None), arguments, extra environment, what standard error holds
        cases = [
            ('{"servers": {"all": {"url": %s}}}' % url, ["-s", "all", "players"], {},
             "server 'all': the name 'all' stands for every server"),
            ('{"servers": {"eu-1": {"url": %s}, "eu-1": {"url": "http://127.0.0.1:9/"}}}' % url,
             ["-s", "eu-1", "players"], {}, "server 'eu-1' is named twice"),
            ('{"servers": {"eu-1": {"url": %s, "url": "http://127.0.0.1:9/"}}}' % url,
             ["-s", "eu-1", "players"], {}, "server 'eu-1' has \"url\" twice"),
            ('{"servers": {"eu-1": {"URL": %s}}}' % url, ["-s", "eu-1", "players"], {},
             "unknown key 'URL' (did you mean 'url'?)"),
            ('{"servers": {"eu-1": {"url": %s, "password_env": "EU1_PASSWORD"}}}' % url,
             ["-s", "eu-1", "players"], {"EU1_PASSWORD": ""}, "names $EU1_PASSWORD, which is empty"),
            ('{"servers": {"eu-1": {"url": %s, "cacert": "ca.pem"}}}' % url, ["-s", "eu-1", "players"], {},
             f"\"cacert\": {not_a_certificate} holds no PEM certificate"),
            (None, ["--url", server.url, "players"], {"KESTROW_PASSWORD": ""}, "KESTROW_PASSWORD is set but empty"),
            (None, ["--url", server.url, "--cacert", not_a_certificate, "players"], {},
             f"--cacert: {not_a_certificate} holds no PEM certificate"),
            (None, ["--url", server.url, "-k", "players"], {}, "certificate checks cannot be turned off; --cacert"),
            (None, ["--url", server.url, "--insecure", "players"], {}, "--cacert FILE"),
            (None, ["--url", server.url, "-p", "hunter2", "players"], {}, "--password-file FILE or $KESTROW_PASSWORD"),
            (None, ["--url", server.url, "--password=hunter2", "players"], {}, "--password-file FILE"),
            (None, ["--url", server.url, "--max-reply", "lots", "players"], {}, "--max-reply: 'lots' is not a number"),
            (None, ["--url", server.url, "--pretty", "--compact", "players"], {}, "--pretty and --compact"),
        ]
        for text, args, env, message in cases:
            with self.subTest(args=args, profile=text, env=env):
                extra = dict(env)
                password = extra.pop("KESTROW_PASSWORD", PASSWORD)
                if text is not None:
                    path = profile(text)
                    extra["KESTROW_PROFILES"] = path
                result = run(*args, password=password, env_extra=extra)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                if text is not None and "KESTROW_PROFILES" in extra:
                    self.assertIn(extra["KESTROW_PROFILES"], result.stderr)
                self.assertNotIn("hunter2", result.stderr)
                self.assertEqual(len(server.httpd.bodies), 0, "a request was sent")

    def test_a_server_named_twice_runs_once(self):
        first, second = ScriptedServer('{"Players":[]}'), ScriptedServer('{"Players":[]}')
        self.addCleanup(first.stop)
        self.addCleanup(second.stop)
        folder = temporary_folder(self)
        path = write(folder, "servers.json", json.dumps({"servers": {"eu-1": {"url": first.url},
                                                                     "us-1": {"url": second.url}}}))
        for args in (["-s", "eu-1", "-s", "all"], ["-s", "all", "-s", "all"], ["-s", "eu-1", "-s", "us-1", "-s", "eu-1"]):
            with self.subTest(args=args):
                before = sent(first, second)
                result = run(*args, "players", env_extra={"KESTROW_PROFILES": path})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([json.loads(line)["server"] for line in result.stdout.splitlines()], ["eu-1", "us-1"])
                self.assertEqual(sent(first, second) - before, 2)

    def test_a_servers_file_saved_on_windows_reads_as_written(self):
        first, second = ScriptedServer('{"Status":"OK"}'), ScriptedServer('{"Status":"OK"}')
        self.addCleanup(first.stop)
        self.addCleanup(second.stop)
        folder = temporary_folder(self)
        with open(os.path.join(folder, "servers.txt"), "wb") as f:
            f.write(b"\xef\xbb\xbf" + f"{first.url}\r\n# the second one\r\n{second.url}\r\n".encode())
        listed = f.name
        password_file = os.path.join(folder, "password.txt")
        with open(password_file, "wb") as f:
            f.write(b"\xef\xbb\xbf" + PASSWORD.encode() + b"\r\n")
        result = run("--servers", listed, "--password-file", password_file, "players", password=None)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([json.loads(line)["url"] for line in result.stdout.splitlines()], [first.url, second.url])
        self.assertEqual([json.loads(first.httpd.bodies[0])["Password"], json.loads(second.httpd.bodies[0])["Password"]],
                         [PASSWORD, PASSWORD])


class InterruptedOnSeveralServers(unittest.TestCase):
    def test_ctrl_c_still_prints_the_servers_that_answered_and_names_the_others(self):
        answering = ScriptedServer('{"Players":[]}')
        self.addCleanup(answering.stop)
        held = HeldEndpoint(2)  # one request comes: it is never answered
        threading.Thread(target=held.serve_forever, daemon=True).start()
        self.addCleanup(held.server_close)
        self.addCleanup(held.shutdown)
        held_url = f"http://127.0.0.1:{held.server_address[1]}/"
        terminal = AtTheTerminal(["--url", answering.url, "--url", held_url, "--timeout", "60000", "players"],
                                 tool_environment(KESTROW_PASSWORD=PASSWORD), stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while (held.waiting < 1 or not answering.httpd.bodies) and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(held.waiting, 1, "the call never reached the held server")
        time.sleep(0.3)  # the answered call's completion is in
        terminal.type(b"\x03")  # Ctrl-C, as typed
        started = time.time()
        stderr = terminal.process.stderr.read().decode()
        terminal.process.stderr.close()
        status, _, stdout = terminal.finish()
        self.assertLess(time.time() - started, 30, "the held call was not cancelled")
        self.assertEqual(status, 130, stderr)
        self.assertEqual([json.loads(line) for line in stdout.splitlines()],
                         [{"url": answering.url, "exitStatus": 0, "httpStatus": 200, "reply": {"Players": []}}])
        self.assertIn(f"interrupted; not finished: {held_url}", stderr)


class WhatItShows(unittest.TestCase):
    def test_dry_run_needs_no_password_even_where_the_profile_names_an_unset_variable(self):
        folder = temporary_folder(self)
        path = write(folder, "servers.json", json.dumps({"servers": {
            "eu-1": {"url": "http://127.0.0.1:9/", "password_env": "KESTROW_TEST_UNSET_VARIABLE"},
            "us-1": {"url": "http://127.0.0.1:9/", "password_file": "no-such-file"}}}))
        result = run("-s", "all", "--dry-run", "players", password=None, env_extra={"KESTROW_PROFILES": path})
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 2, result.stdout)
        for line in lines:
            self.assertEqual(json.loads(line.split(" ", 2)[2]), {"Password": "***", "RequestType": "PlayerSync"})

    def test_text_that_cannot_be_sent_is_refused_at_once_in_every_mode(self):
        server = ScriptedServer('{"Status":"OK"}')
        self.addCleanup(server.stop)
        for mode in ([], ["--dry-run"], ["--verbose"]):
            with self.subTest(mode=mode):
                started = time.time()
                result = subprocess.run([CLI, "--url", server.url, *mode, "say", b"caf\xe9"], capture_output=True,
                                        env=tool_environment(KESTROW_PASSWORD=PASSWORD), timeout=60,
                                        start_new_session=True)
                self.assertLess(time.time() - started, 5, "it waited for a request that never came")
                self.assertEqual(result.returncode, 7, result.stderr)
                self.assertIn(b"Invalid UTF-8 in request text", result.stderr)
                self.assertEqual(result.stdout, b"")
        self.assertEqual(server.httpd.bodies, [])

    def test_verbose_says_what_happened_when_no_http_reply_came(self):
        result = run("--url", f"http://127.0.0.1:{free_port()}/", "--verbose", "ping")
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertNotIn("< HTTP 0", result.stderr)
        self.assertIn("< no reply: could not connect to 127.0.0.1", result.stderr)

    def test_c1_control_characters_are_escaped_in_everything_printed(self):
        csi = "\u009b"
        name = f"evil{csi}2J"
        server = ScriptedServer(json.dumps({"Players": [{"Name": name}]}, ensure_ascii=False))
        self.addCleanup(server.stop)
        lines = ScriptedServer(json.dumps({"Lines": [f"chat {csi}31m red"], "NextIndex": 1}, ensure_ascii=False))
        self.addCleanup(lines.stop)
        outputs = [run("--url", server.url, "players").stdout,
                   run("--url", server.url, "--pretty", "players").stdout,
                   run("--url", server.url, "--url", server.url + "x", "players").stdout,
                   run("--url", lines.url, "log", "follow", "--polls", "1").stdout]
        for output in outputs:
            with self.subTest(output=output):
                self.assertNotIn(csi, output)
                self.assertIn("\\u009b", output)
        self.assertEqual(json.loads(outputs[0])["Players"][0]["Name"], name)  # the same text, escaped

    def test_help_fits_the_terminal_and_shows_no_parser_annotations(self):
        for columns in (60, 80, 120):
            with self.subTest(columns=columns):
                text = run("--help", env_extra={"COLUMNS": str(columns)}).stdout
                self.assertIn("--timeout MS ", text)
                for line in text.splitlines():
                    self.assertLessEqual(len(line), columns, line)
                for annotation in ("INT in [", "Excludes:", ":{bash,zsh}"):
                    self.assertNotIn(annotation, text)


def on_a_terminal_stdout(args, env):
    """What the tool writes with a pseudo-terminal as its standard output (and error)."""
    master, slave = os.openpty()
    process = subprocess.Popen([CLI, *args], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env,
                               start_new_session=True)
    os.close(slave)
    process.wait(timeout=60)
    return drain_and_close(master, 0.2).decode("utf-8", "replace")


class ColourAndPassword(unittest.TestCase):
    def test_colour_follows_the_terminal_the_option_and_the_variables(self):
        server = ScriptedServer('{"Status":"OK"}')
        self.addCleanup(server.stop)
        escape = "\x1b["
        # arguments, extra environment, on a terminal, coloured
        cases = [
            ([], {}, True, True),
            ([], {"TERM": "dumb"}, True, False),
            ([], {"NO_COLOR": "1"}, True, False),
            (["--color=never"], {}, True, False),
            (["--color", "always"], {}, False, True),   # into a pager
            ([], {"FORCE_COLOR": "1"}, False, True),
            ([], {"CLICOLOR_FORCE": "1"}, False, True),
            ([], {"FORCE_COLOR": "0"}, False, False),
            ([], {}, False, False),
            ([], {"FORCE_COLOR": "1", "NO_COLOR": "1"}, False, False),
        ]
        for args, env, terminal, coloured in cases:
            with self.subTest(args=args, env=env, terminal=terminal):
                full = ["--url", server.url, *args, "ping", "--timeout=20000"]
                environment = tool_environment(**{"TERM": "xterm", **env})
                shown = on_a_terminal_stdout(full, environment) if terminal else subprocess.run(
                    [CLI, *full], capture_output=True, text=True, env=environment, timeout=60).stdout
                self.assertEqual(escape in shown, coloured, repr(shown))
                self.assertIn('"Status"', shown)

    def test_raw_takes_the_password_from_where_every_command_does(self):
        server = ScriptedServer('{"Players":[]}')
        self.addCleanup(server.stop)
        folder = temporary_folder(self)
        profile = write(folder, "servers.json", json.dumps({"servers": {
            "eu-1": {"url": server.url, "password_env": "KESTROW_TEST_EU1"}}}))
        password_file = write(folder, "password", "from the file\n")
        # arguments, extra environment, the body the server got
        cases = [
            (["--url", server.url, "raw", '{"RequestType":"PlayerSync"}'], {},
             '{"Password":"correct horse","RequestType":"PlayerSync"}'),
            (["--url", server.url, "--password-file", password_file, "raw", '{ "RequestType": "PlayerSync" }'], {},
             '{"Password":"from the file", "RequestType": "PlayerSync" }'),
            (["-s", "eu-1", "raw", "{}"], {"KESTROW_PROFILES": profile, "KESTROW_TEST_EU1": "eu one"},
             '{"Password":"eu one"}'),
            (["--url", server.url, "raw", '{"Password":"its own", "RequestType":"PlayerSync"}'], {},
             '{"Password":"its own", "RequestType":"PlayerSync"}'),
            (["--url", server.url, "raw", "not JSON at all"], {}, "not JSON at all"),
        ]
        for args, env, body in cases:
            with self.subTest(args=args):
                result = run(*args, env_extra=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(server.httpd.bodies[-1].decode(), body)
        # A text that carries no password of its own asks for none.
        asked = run("--url", server.url, "raw", '"hello"', password=None)
        self.assertEqual(asked.returncode, 0, asked.stderr)
        self.assertEqual(server.httpd.bodies[-1], b'"hello"')
        missing = run("--url", server.url, "raw", '{"RequestType":"PlayerSync"}', password=None)
        self.assertEqual(missing.returncode, 2, missing.stderr)
        self.assertIn("no password", missing.stderr)
        # Masked under --dry-run and --verbose, whichever password the text ends up with.
        for mode in ("--dry-run", "--verbose"):
            for text in ('{"RequestType":"PlayerSync"}', '{"Password":"its own","RequestType":"PlayerSync"}'):
                with self.subTest(mode=mode, text=text):
                    shown = run("--url", server.url, mode, "raw", text)
                    self.assertEqual(shown.returncode, 0, shown.stderr)
                    self.assertIn('{"Password":"***","RequestType":"PlayerSync"}', shown.stdout + shown.stderr)
                    self.assertNotIn("its own", shown.stdout + shown.stderr)
                    self.assertNotIn(PASSWORD, shown.stdout + shown.stderr)

    def test_credentials_in_a_url_are_masked_in_every_line(self):
        server = ScriptedServer('{"Status":"OK"}')
        self.addCleanup(server.stop)
        with_user = server.url.replace("http://", "http://bob:s3cret@")
        dead = f"http://bob:s3cret@127.0.0.1:{free_port()}/"
        runs = [run("--url", with_user, "--dry-run", "ping"),
                run("--url", with_user, "--verbose", "ping"),
                run("--url", with_user, "--url", dead, "ping"),
                run("--url", dead, "--verbose", "ping"),
                run("--url", with_user, "--url", dead, "--yes", "restart")]
        for result in runs:
            with self.subTest(args=result.args):
                shown = result.stdout + result.stderr
                self.assertNotIn("s3cret", shown)
                self.assertIn("bob:***@", shown)


class ThroughAProxy(unittest.TestCase):
    def test_a_proxy_from_the_environment_is_named_in_failures_and_under_verbose(self):
        server = ScriptedServer('{"Status":"OK"}')
        self.addCleanup(server.stop)
        dead = free_port()
        env = {"http_proxy": f"http://127.0.0.1:{dead}"}
        result = run("--url", server.url, "--verbose", "ping", env_extra=env)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn(f"could not connect to the proxy 127.0.0.1:{dead} (from http_proxy)", result.stderr)
        self.assertIn(f"through the proxy 127.0.0.1:{dead} (from http_proxy)", result.stderr)
        self.assertNotIn(f"could not connect to 127.0.0.1:{server.url.split(':')[2]}", result.stderr)
        self.assertEqual(server.httpd.bodies, [])
        exempt = run("--url", server.url, "--verbose", "ping", env_extra={**env, "no_proxy": "127.0.0.1"})
        self.assertEqual(exempt.returncode, 0, exempt.stderr)
        self.assertNotIn("proxy", exempt.stderr)


class FollowShown(unittest.TestCase):
    def test_verbose_shows_each_poll_of_log_follow(self):
        server = ScriptedServer(lambda body: json.dumps({"Lines": ["a line"], "NextIndex": json.loads(body)["StartIndex"] + 1}))
        self.addCleanup(server.stop)
        result = run("--url", server.url, "--verbose", "--interval", "100", "--polls", "3", "log", "follow", "0")
        self.assertEqual(result.returncode, 0, result.stderr)
        polls = [line for line in result.stderr.splitlines() if ": poll " in line]
        self.assertEqual(len(polls), 3, result.stderr)
        self.assertIn("poll 3 from line 2: HTTP 200, 1 lines, next from line 3", polls[2])


class OutputForms(unittest.TestCase):
    def setUp(self):
        self.mock = MockServer()
        self.addCleanup(self.mock.stop)

    def test_tables_are_aligned_columns_that_fit_the_terminal(self):
        # command, the lines wanted (trailing blanks aside)
        cases = [
            (["players"], ["ID                 Name     Ping  Team",
                           "76561198000000001  alpha    31    1",
                           "76561198000000002  bravo    48    2",
                           "76561198000000003  charlie  112   1"]),
            (["mods"], ["Enabled  Name        Version", "true     BetterMaps  1.4.2", "false    VoiceFix    0.9.0"]),
            (["logs"], ["LogFiles", "2026-12-20.log", "2026-12-21.log", "current.log"]),
        ]
        for words, lines in cases:
            with self.subTest(words=words):
                result = run("--url", self.mock.url, "--output", "table", *words)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([line.rstrip() for line in result.stdout.splitlines()], lines)
        dead = f"http://127.0.0.1:{free_port()}/"
        summary = run("--url", self.mock.url, "--url", dead, "--output=table", "players", env_extra={"COLUMNS": "70"})
        self.assertEqual(summary.returncode, 1, summary.stderr)
        rows = summary.stdout.splitlines()
        self.assertEqual(rows[0].split(), ["SERVER", "EXIT", "HTTP", "RESULT"])
        self.assertEqual(rows[1].split()[:3], [self.mock.url, "0", "200"])
        self.assertEqual(rows[2].split()[:4], [dead, "3", "0", "could"])
        self.assertEqual(len(rows), 3)
        for row in rows:
            self.assertLessEqual(len(row), 70, row)

    def test_text_prints_the_lines_and_messages_themselves(self):
        self.assertEqual(run("--url", self.mock.url, "say", "hello there").returncode, 0)
        chat = run("--url", self.mock.url, "--output", "text", "chat")
        self.assertEqual(chat.stdout, "Server: hello there\n")
        log = run("--url", self.mock.url, "--output", "text", "log", "get", "2026-12-20.log")
        self.assertEqual(log.stdout.splitlines()[0], "server started")
        live = run("--url", self.mock.url, "--output", "text", "log", "live", "1")
        self.assertEqual(live.stdout.splitlines()[0], "map Harbour loaded")
        several = run("--url", self.mock.url, "--url", self.mock.url, "--output", "text", "chat")
        self.assertEqual(several.stdout, f"{self.mock.url}: Server: hello there\n" * 2)
        # A command without lines keeps its JSON.
        self.assertEqual(json.loads(run("--url", self.mock.url, "--output", "text", "ping").stdout)["Status"], "OK")


def live_log(lines):
    """A live log of `lines` as a server gives it from the poll's StartIndex on."""
    def reply(body):
        start = json.loads(body)["StartIndex"]
        return json.dumps({"Lines": lines[start:], "NextIndex": len(lines)})
    return reply


class FollowLikeTail(unittest.TestCase):
    def test_it_starts_with_the_last_lines_unless_asked(self):
        lines = [f"line {i}" for i in range(15)]
        server = ScriptedServer(live_log(lines))
        self.addCleanup(server.stop)
        # arguments, the lines printed
        cases = [
            ([], lines[-10:]),
            (["-n", "3"], lines[-3:]),
            (["--lines=0"], []),
            (["--from-start"], lines),
            (["12"], lines[12:]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                result = run("--url", server.url, "log", "follow", "--interval", "100", "--polls", "2", *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines(), expected)

    def test_several_servers_are_followed_at_once_each_line_with_its_server(self):
        first, second = ScriptedServer(live_log(["one", "two"])), ScriptedServer(live_log(["uno"]))
        self.addCleanup(first.stop)
        self.addCleanup(second.stop)
        folder = temporary_folder(self)
        path = write(folder, "servers.json", json.dumps({"servers": {"eu-1": {"url": first.url},
                                                                     "us-1": {"url": second.url}}}))
        env = {"KESTROW_PROFILES": path}
        follow = ["-s", "all", "log", "follow", "--interval", "100", "--polls", "2"]
        text = run(*follow, "--output", "text", env_extra=env)
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertEqual(text.stdout.splitlines(), ["eu-1: one", "eu-1: two", "us-1: uno"])
        lines = run(*follow, env_extra=env)
        self.assertEqual(lines.returncode, 0, lines.stderr)
        self.assertEqual([json.loads(line) for line in lines.stdout.splitlines()],
                         [{"server": "eu-1", "url": first.url, "line": "one"},
                          {"server": "eu-1", "url": first.url, "line": "two"},
                          {"server": "us-1", "url": second.url, "line": "uno"}])
        self.assertEqual(len(first.httpd.bodies), 4)
        self.assertEqual(len(second.httpd.bodies), 4)

    def test_a_live_log_longer_than_a_reply_may_be_stops_it(self):
        server = ScriptedServer(live_log(["x" * 1000] * 50))
        self.addCleanup(server.stop)
        result = run("--url", server.url, "--max-reply", "10K", "log", "follow", "--interval", "100", timeout=60)
        self.assertEqual(result.returncode, 6, result.stderr)
        self.assertIn("longer than one reply may be; stopped (--max-reply BYTES raises the limit", result.stderr)
        self.assertEqual(len(server.httpd.bodies), 1)


def players_and_kicks(players):
    """A server with `players` that kicks those of the IDs it is given that it has."""
    def reply(body):
        request = json.loads(body)
        if request["RequestType"] == "PlayerSync":
            return json.dumps({"Players": players})
        ids = request.get("PlayerIDs", [])
        return json.dumps({"Kicked": [p["ID"] for p in players if p["ID"] in ids], "Players": players})
    return reply


class PlayersByName(unittest.TestCase):
    def test_a_name_is_looked_up_in_the_player_list(self):
        players = [{"ID": "1001", "Name": "Alpha"}, {"ID": "1002", "Name": "bob"}, {"ID": "1003", "Name": "Bob"},
                   {"ID": "1004", "Name": "Charlie"}, {"ID": "eos-7", "Name": "Delta"}]
        server = ScriptedServer(players_and_kicks(players))
        self.addCleanup(server.stop)
        # arguments, exit status, the IDs sent (None: nothing), what standard error holds
        cases = [
            (["kick", "Alpha"], 0, ["1001"], None),
            (["kick", "alpha"], 0, ["1001"], None),               # the one match, case aside
            (["kick", "Bob"], 0, ["1003"], None),                 # exact first
            (["kick", "BOB"], 2, None, "'BOB' could be bob (1002), Bob (1003): give the ID"),
            (["kick", "zed"], 2, None, "no player named 'zed' on the server (its players: Alpha (1001)"),
            (["kick", "charlie", "1001"], 0, ["1004", "1001"], None),
            (["ban", "charlie"], 0, ["1004"], None),
            (["kick", "999"], 1, ["999"], "kicked nobody"),
            (["kick", "eos-7"], 0, ["eos-7"], None),             # an ID that is not a number
        ]
        for args, status, ids, message in cases:
            with self.subTest(args=args):
                before = len(server.httpd.bodies)
                result = run("--url", server.url, *args)
                self.assertEqual(result.returncode, status, result.stderr)
                changes = [json.loads(b) for b in server.httpd.bodies[before:]]
                changes = [b for b in changes if b["RequestType"] != "PlayerSync"]
                self.assertEqual([b["PlayerIDs"] for b in changes], [ids] if ids is not None else [])
                if message is not None:
                    self.assertIn(message, result.stderr)
        several = run("--url", server.url, "--url", server.url, "kick", "Alpha")
        self.assertEqual(several.returncode, 2, several.stderr)
        nobody = run("--url", server.url, "--url", server.url, "kick", "999")
        self.assertEqual(nobody.returncode, 1, nobody.stderr)
        self.assertEqual([json.loads(line)["error"] for line in nobody.stdout.splitlines()],
                         ["kicked nobody: no player on the server has those IDs"] * 2)


class ProfilesWithoutAnEditor(unittest.TestCase):
    def setUp(self):
        self.folder = temporary_folder(self)
        self.path = os.path.join(self.folder, "config", "kestrow", "servers.json")
        self.env = {"XDG_CONFIG_HOME": os.path.join(self.folder, "config")}  # the documented place

    def profile(self, *words, **kwargs):
        return run("profile", *words, env_extra=self.env, password=None, **kwargs)

    def test_add_list_and_remove_keep_the_file_valid_private_and_in_order(self):
        server = ScriptedServer('{"Players":[]}')
        self.addCleanup(server.stop)
        secret = write(self.folder, "us-1.password", "us one\n")
        for words in (["add", "eu-1", server.url, "--password-env", "KESTROW_TEST_EU1"],
                      ["add", "us-1", server.url, "--password-file", secret],
                      ["add", "asia-1", "http://127.0.0.1:9/"]):
            with self.subTest(words=words):
                result = self.profile(*words)
                self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o600)
        with open(self.path) as f:
            servers = json.load(f)["servers"]
        self.assertEqual(list(servers), ["eu-1", "us-1", "asia-1"])
        self.assertEqual(servers["us-1"], {"url": server.url, "password_file": secret})
        listed = self.profile("list")
        self.assertEqual([line.split()[0] for line in listed.stdout.splitlines()], ["eu-1", "us-1", "asia-1"])
        self.assertIn("password_env=KESTROW_TEST_EU1", listed.stdout)
        used = run("-s", "eu-1", "-s", "us-1", "players", password=None, env_extra={**self.env, "KESTROW_TEST_EU1": "eu"})
        self.assertEqual(used.returncode, 0, used.stderr)
        self.assertEqual([json.loads(b)["Password"] for b in server.httpd.bodies], ["eu", "us one"])
        removed = self.profile("remove", "us-1")
        self.assertEqual(removed.returncode, 0, removed.stderr)
        with open(self.path) as f:
            self.assertEqual(list(json.load(f)["servers"]), ["eu-1", "asia-1"])
        with open(self.path + ".bak") as f:
            self.assertEqual(list(json.load(f)["servers"]), ["eu-1", "us-1", "asia-1"])
        self.assertEqual(os.stat(self.path + ".bak").st_mode & 0o777, 0o600)

    def test_mistakes_leave_the_file_as_it_was(self):
        self.assertEqual(self.profile("add", "eu-1", "http://127.0.0.1:9/").returncode, 0)
        with open(self.path, "rb") as f:
            before = f.read()
        not_a_certificate = write(self.folder, "ca.pem", "nothing\n")
        # words, what standard error holds
        cases = [
            (["add", "eu-1", "http://127.0.0.1:8/"], "names it already"),
            (["add", "all", "http://127.0.0.1:8/"], "the name 'all' stands for every server"),
            (["add", "x", "http://bob:hunter2@127.0.0.1:8/"], "never the password"),
            (["add", "x", "http://127.0.0.1:8/", "--password", "hunter2"], "never taken from the command line"),
            (["add", "x", "http://127.0.0.1:8/", "--password-env", "NOT A NAME"], "--password-env takes the name"),
            (["add", "x", "http://127.0.0.1:8/", "--password-env", "A", "--password-file", "/etc/hostname"],
             "not both"),
            (["add", "x", "http://127.0.0.1:8/", "--password-file", "/no/such/file"], "cannot read /no/such/file"),
            (["add", "x", "http://127.0.0.1:8/", "--cacert", not_a_certificate], "holds no PEM certificate"),
            (["add", "x", "ftp://127.0.0.1/"], "the scheme 'ftp' is not supported"),
            (["remove", "eu-2"], "no server named 'eu-2'"),
            (["frobnicate"], "profile"),
            ([], "profile needs one more word: add, list, remove"),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                result = self.profile(*words)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn("hunter2", result.stderr)
                with open(self.path, "rb") as f:
                    self.assertEqual(f.read(), before)


class Console:
    """The tool with no command, on a pseudo-terminal that is its controlling terminal and all of
    its standard streams, as a person at it runs it."""

    def __init__(self, args, env):
        self.master, slave = os.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen([CLI, *args], stdin=slave, stdout=slave, stderr=slave, env=env,
                                        preexec_fn=take_terminal, pass_fds=(slave,))
        os.close(slave)
        self.seen = b""

    def wait_for(self, text, seconds=30):
        """Reads until `text` has been shown after what wait_for found before; True if it was."""
        deadline = time.time() + seconds
        while text not in self.seen and time.time() < deadline and self.process.poll() is None:
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    self.seen += os.read(self.master, 4096)
                except OSError:
                    break
        found = text in self.seen
        if found:
            self.seen = self.seen[self.seen.index(text) + len(text):]
        return found

    def type(self, text):
        os.write(self.master, text)

    def finish(self):
        self.process.wait(timeout=30)
        drain_and_close(self.master, 0.1)
        return self.process.returncode


class InteractiveConsole(unittest.TestCase):
    def setUp(self):
        self.folder = temporary_folder(self)
        self.env = tool_environment(KESTROW_PASSWORD=PASSWORD, TERM="xterm",
                                    XDG_STATE_HOME=os.path.join(self.folder, "state"))

    def test_commands_completion_history_and_ctrl_d(self):
        mock = MockServer()
        self.addCleanup(mock.stop)
        host_port = mock.url.split("/")[2]
        console = Console(["--url", mock.url, "--timeout=20000"], self.env)
        prompt = f"kestrow {host_port}> ".encode()
        self.assertTrue(console.wait_for(prompt), console.seen)
        console.type(b"players\n")
        self.assertTrue(console.wait_for(b"charlie"), console.seen)
        self.assertTrue(console.wait_for(prompt), console.seen)
        console.type(b"help\n")
        self.assertTrue(console.wait_for(b"Usage: kestrow"), console.seen)
        self.assertTrue(console.wait_for(prompt), console.seen)
        console.type(b"pla\t")  # a command completed
        time.sleep(0.5)
        console.type(b"\n")
        self.assertTrue(console.wait_for(b"charlie"), console.seen)
        self.assertTrue(console.wait_for(prompt), console.seen)
        console.type(b"kick br\t")  # a player's name completed
        time.sleep(0.5)
        console.type(b"\n")
        self.assertTrue(console.wait_for(b'"Kicked"'), console.seen)
        self.assertTrue(console.wait_for(b"76561198000000002"), console.seen)
        self.assertTrue(console.wait_for(prompt), console.seen)
        console.type(b"\x04")  # Ctrl-D
        self.assertEqual(console.finish(), 0)
        with open(os.path.join(self.folder, "state", "kestrow", "history")) as f:
            history = f.read().replace("\\040", " ")  # libedit's history file writes a blank so
        for line in ("players", "help", "kick bravo"):
            self.assertIn(line, history)
        players = run("--url", mock.url, "players")
        self.assertNotIn("bravo", players.stdout)

    def test_ctrl_c_cancels_the_call_in_flight_and_keeps_the_console(self):
        held = HeldEndpoint(2)  # never answers the one call
        threading.Thread(target=held.serve_forever, daemon=True).start()
        self.addCleanup(held.server_close)
        self.addCleanup(held.shutdown)
        url = f"http://127.0.0.1:{held.server_address[1]}/"
        console = Console(["--url", url, "--timeout", "60000"], self.env)
        prompt = b"> "
        self.assertTrue(console.wait_for(prompt), console.seen)
        console.type(b"players\n")
        deadline = time.time() + 30
        while held.waiting < 1 and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(held.waiting, 1, console.seen)
        started = time.time()
        console.type(b"\x03")
        self.assertTrue(console.wait_for(prompt), console.seen)
        self.assertLess(time.time() - started, 30)
        self.assertIsNone(console.process.poll(), "the console ended")
        console.type(b"exit\n")
        self.assertEqual(console.finish(), 0)

    def test_the_password_is_asked_once_for_the_whole_console(self):
        mock = MockServer()
        self.addCleanup(mock.stop)
        env = {k: v for k, v in self.env.items() if k != "KESTROW_PASSWORD"}
        console = Console(["--url", mock.url, "--timeout=20000"], env)
        self.assertTrue(console.wait_for(b"Password: "), console.seen)
        console.type(PASSWORD.encode() + b"\n")
        for _ in range(2):
            self.assertTrue(console.wait_for(b"> "), console.seen)
            console.type(b"players\n")
            self.assertTrue(console.wait_for(b"charlie"), console.seen)
        self.assertNotIn(b"Password: ", console.seen)
        self.assertTrue(console.wait_for(b"> "), console.seen)
        console.type(b"exit\n")
        self.assertEqual(console.finish(), 0)

    def test_not_at_a_terminal_it_prints_the_help(self):
        result = run("--url", "http://127.0.0.1:9/")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("Usage: kestrow", result.stdout)


class Nginx:
    """Debian's nginx on a free loopback port, in a folder of its own, one process (no workers),
    in front of `upstream`: a 503 page, a 429 page, a 502 (its upstream a port where nothing
    listens) and a redirect, each at its own path."""

    def __init__(self, folder, upstream):
        if not os.access(NGINX, os.X_OK):
            raise RuntimeError(f"{NGINX} is missing: scripts/install-dependencies.sh installs nginx")
        self.port, dead = free_port(), free_port()
        self.url = f"http://127.0.0.1:{self.port}/"
        configuration = f"""
daemon off; master_process off; pid {folder}/nginx.pid; error_log {folder}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log off; client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi; uwsgi_temp_path {folder}/uwsgi; scgi_temp_path {folder}/scgi;
  server {{
    listen 127.0.0.1:{self.port};
    location = /busy {{ return 503; }}
    location = /slow-down {{ return 429; }}
    location = /gone {{ proxy_pass http://127.0.0.1:{dead}; }}
    location = /moved {{ return 301 http://127.0.0.1:{self.port}/new-home; }}
    location / {{ proxy_pass {upstream}; }}
  }}
}}
"""
        path = write(folder, "nginx.conf", configuration)
        self.process = subprocess.Popen([NGINX, "-p", folder + "/", "-c", path, "-e", folder + "/error.log"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("nginx did not start: " + self.process.stderr.read().decode())
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.05)
        raise RuntimeError("nginx did not listen in time")

    def stop(self):
        os.kill(self.process.pid, signal.SIGTERM)
        self.process.wait(timeout=30)
        self.process.stderr.close()


class BehindNginx(unittest.TestCase):
    def test_pages_of_a_real_proxy_tell_retry_later_from_broken(self):
        mock = MockServer()
        self.addCleanup(mock.stop)
        nginx = Nginx(temporary_folder(self), mock.url)
        self.addCleanup(nginx.stop)
        # path, exit status, what standard error holds
        cases = [
            ("", 0, None),
            ("busy", 8, "HTTP 503"),
            ("slow-down", 8, "HTTP 429"),
            ("gone", 8, "HTTP 502"),
            ("moved", 6, f"pointed to http://127.0.0.1:{nginx.port}/new-home"),
        ]
        for path, status, message in cases:
            with self.subTest(path=path):
                result = run("--url", nginx.url + path, "players")
                self.assertEqual(result.returncode, status, result.stderr)
                if message is not None:
                    self.assertIn(message, result.stderr)
                    self.assertNotIn(PASSWORD, result.stderr)
        several = run("--url", nginx.url, "--url", nginx.url + "busy", "players")
        self.assertEqual([json.loads(line)["exitStatus"] for line in several.stdout.splitlines()], [0, 8])


def bash_words(line):
    """COMP_WORDS as bash makes them from a line, with its default COMP_WORDBREAKS: blanks part
    words, and each ':' and '=' is a word of its own."""
    words = []
    for blank_separated in line.split(" "):
        words.extend(piece for piece in re.split(r"([:=])", blank_separated) if piece)
    if line.endswith(" "):
        words.append("")
    return words


class BashCompletion(unittest.TestCase):
    def test_completion_goes_on_after_a_url_with_a_port(self):
        """bash splits the line at each colon of COMP_WORDBREAKS: the script reads the line itself."""
        script = run("--completion", "bash").stdout
        # the line typed, what is offered
        cases = [
            ("kestrow --url http://127.0.0.1:8080/ log ", ["delete", "follow", "get", "live"]),
            ("kestrow --url http://127.0.0.1:8080/ pl", ["players"]),
            ("kestrow --url=http://127.0.0.1:8080/admin config ", ["get", "push"]),
            ("kestrow log f", ["follow"]),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                words = bash_words(line)
                listed = " ".join(shlex.quote(word) for word in words)
                probe = (script + f"\nCOMP_LINE={shlex.quote(line)}; COMP_POINT=${{#COMP_LINE}}\n"
                         f"COMP_WORDS=({listed}); COMP_CWORD={len(words) - 1}; _kestrow; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\"")
                result = subprocess.run(["bash", "-c", probe], capture_output=True, text=True, timeout=30,
                                        env=tool_environment())
                self.assertEqual(sorted(result.stdout.split()), expected, result.stderr)


class PointsAtTheFix(unittest.TestCase):
    def test_plain_http_to_a_tls_port_suggests_https(self):
        folder = temporary_folder(self)
        _, context = self_signed_certificate(folder)
        server = ScriptedServer('{"Status":"OK"}', tls_context=context)
        self.addCleanup(server.stop)
        plain = server.url.replace("https://", "http://")
        result = run("--url", plain, "ping")
        self.assertIn(result.returncode, (1, 8), result.stderr)
        self.assertIn("try the URL with https://", result.stderr)


class Limits(unittest.TestCase):
    def test_replies_up_to_the_librarys_ceiling_work_and_max_reply_moves_it(self):
        mib = 1 << 20
        server = LongReplyServer(100 * mib)
        self.addCleanup(server.stop)
        result = run("--url", server.url, "ping", stdout=subprocess.PIPE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertGreaterEqual(len(result.stdout), 100 * mib - 16)
        lowered = run("--url", server.url, "--max-reply", "10M", "ping")
        self.assertEqual(lowered.returncode, 6, lowered.stderr)
        self.assertIn(f"the ceiling of {10 * mib} bytes", lowered.stderr)
        self.assertIn("--max-reply BYTES raises it", lowered.stderr)

    def test_two_hundred_servers_within_4_gib_of_address_space(self):
        server = MockServer()
        self.addCleanup(server.stop)
        folder = temporary_folder(self)
        listed = write(folder, "servers.txt", "".join(f"{server.url}?n={i}\n" for i in range(200)))
        # An instrumented tool (AddressSanitizer) reserves terabytes of address space for its shadow
        # memory, which no address-space limit admits: it runs the 200 servers without one.
        limit = "" if os.environ.get("KESTROW_SANITIZED") else "ulimit -v 4194304 && "
        result = subprocess.run(["bash", "-c", limit + 'exec "$@"', "bash", CLI, "--servers", listed,
                                 "--timeout=20000", "ping"], capture_output=True, text=True, timeout=120,
                                env=tool_environment(KESTROW_PASSWORD=PASSWORD), start_new_session=True)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual([json.loads(line)["exitStatus"] for line in result.stdout.splitlines()], [0] * 200)

    def test_a_time_out_names_the_option_and_the_limit(self):
        server = ScriptedServer('{"Status":"OK"}', delay=3)
        self.addCleanup(server.stop)
        result = run("--url", server.url, "--timeout", "300", "ping")
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertIn("timed out after 300 ms (--timeout MS allows longer)", result.stderr)


if __name__ == "__main__":
    unittest.main()
