"""End-to-end tests of the kestrow tool against kestrow-mock-server, both started here on
loopback. The binaries come from the environment: KESTROW_CLI and KESTROW_MOCK."""

import fcntl
import http.server
import json
import os
import re
import pty
import select
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import termios
import threading
import time
import unittest

CLI = os.environ.get("KESTROW_CLI", "build/tools/kestrow")
MOCK = os.environ.get("KESTROW_MOCK", "build/tools/kestrow-mock-server")
OPERATIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "requests", "operations.json")
PASSWORD = "correct horse"
# Name lookups stay on the machine only where tests/support/loopback-only.sh runs the tests; it
# says so in KESTROW_HERMETIC_LOOKUPS, and where it could not, why in KESTROW_HERMETIC_REASON.
HERMETIC_LOOKUPS = os.environ.get("KESTROW_HERMETIC_LOOKUPS") == "1"
NOT_HERMETIC_REASON = "name lookups would reach this machine's resolver: " + os.environ.get(
    "KESTROW_HERMETIC_REASON", "the tests were not run through tests/support/loopback-only.sh")
# An empty home folder for every run: no profile file or configuration of the machine's is read.
HOME = tempfile.mkdtemp(prefix="kestrow-cli-test-home-")
# Variables the tool reads, each set or cleared by every test that runs it.
TOOL_VARIABLES = ("KESTROW_URL", "KESTROW_PASSWORD", "KESTROW_PROFILES", "XDG_CONFIG_HOME", "NO_COLOR")


def tool_environment(**variables):
    """The environment for one run of the tool: the machine's, without proxies and without any
    variable the tool reads, HOME an empty folder, then `variables`."""
    env = {k: v for k, v in os.environ.items() if k not in TOOL_VARIABLES and not k.lower().endswith("_proxy")}
    env["HOME"] = HOME
    env.update(variables)
    return env


class MockServer:
    """kestrow-mock-server on a free port, stopped with SIGTERM."""

    def __init__(self, password=PASSWORD):
        env = dict(os.environ, KESTROW_PASSWORD=password)
        self.process = subprocess.Popen([MOCK, "--port", "0"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            raise RuntimeError("mock did not start: " + line + self.process.stderr.read())
        self.url = line.split()[2]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:  # it ignored SIGTERM: fail, but leave no process behind
            self.process.kill()
            self.process.wait()
            raise
        if self.process.stderr.closed:
            return self.process.returncode, ""
        log = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode, log


def drain_and_close(master, wait):
    """What is left to read on a terminal's master side (until it has been quiet for `wait`
    seconds, or the other side has gone), then closes it."""
    seen = b""
    while select.select([master], [], [], wait)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    return seen


def run(*args, password=PASSWORD, url=None, stdin=None, env_extra=None, timeout=60, patient=True, stdout=None):
    """The tool run once, in a session of its own (no controlling terminal, so it cannot prompt).
    `patient` gives each transfer 20 s unless the arguments set --timeout: a loaded machine
    never turns a loopback reply into a time-out."""
    env = tool_environment(**(env_extra or {}))
    if password is not None:
        env["KESTROW_PASSWORD"] = password
    if url is not None:
        env["KESTROW_URL"] = url
    if patient and args and args[0] not in ("help", "version") and not any(a.startswith("--timeout") for a in args):
        args = (*args, "--timeout=20000")
    if stdout is not None:
        return subprocess.run([CLI, *args], input=stdin, stdout=stdout, stderr=subprocess.PIPE, text=True, env=env,
                              timeout=timeout, start_new_session=True)
    return subprocess.run([CLI, *args], input=stdin, capture_output=True, text=True, env=env,
                          timeout=timeout, start_new_session=True)


class ScriptedHandler(http.server.BaseHTTPRequestHandler):
    """Answers every POST with the server's `reply` after `delay` seconds: a text, a list of
    (status, text) taken one per request (the last one repeated), or a function of the body."""

    def do_POST(self):
        request = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.bodies.append(request)
        time.sleep(self.server.delay)
        reply, status = self.server.reply, 200
        if callable(reply):
            reply = reply(request.decode("utf-8", "replace"))
        elif isinstance(reply, list):
            status, reply = reply[min(len(self.server.bodies), len(reply)) - 1]
        body = reply.encode()
        try:
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *args):
        pass


class ScriptedServer:
    def __init__(self, reply, delay=0.0, tls_context=None):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ScriptedHandler)
        self.httpd.reply, self.httpd.delay, self.httpd.bodies = reply, delay, []
        self.httpd.daemon_threads = True
        scheme = "http"
        if tls_context is not None:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
            scheme = "https"
        self.url = f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class LongReplyHandler(http.server.BaseHTTPRequestHandler):
    """Answers every POST with one JSON string `length` bytes long in all, sent in pieces of 1 MiB,
    until it is all sent or the client has closed its end."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        length = self.server.length
        piece = b"x" * (1 << 20)
        try:
            self.send_response(200)
            self.send_header("Content-Length", str(length))
            self.end_headers()
            self.wfile.write(b'["')
            left = length - 4
            while left > 0:
                self.wfile.write(piece[:min(left, len(piece))])
                left -= len(piece)
            self.wfile.write(b'"]')
        except OSError:
            pass

    def log_message(self, *args):
        pass


class LongReplyServer:
    """A reply of `length` bytes: past the tool's bound on what it writes (64 MiB) or past the
    library's ceiling on what one reply may bring (256 MiB), as asked."""

    def __init__(self, length):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), LongReplyHandler)
        self.httpd.length, self.httpd.daemon_threads = length, True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


# The reply lengths the tool cannot take: past its bound, and past the library's ceiling.
TOO_LARGE_REPLY = (64 << 20) + 1024
PAST_THE_CEILING_REPLY = 300 << 20
CEILING = 256 << 20


class ToolAgainstMock(unittest.TestCase):
    def setUp(self):
        self.mock = MockServer()
        self.addCleanup(self.mock.stop)

    def ok(self, *args, **kwargs):
        result = run(*args, url=self.mock.url, **kwargs)
        self.assertEqual(result.returncode, 0, f"{args}: {result.stderr}")
        return json.loads(result.stdout)

    def test_player_commands_change_the_servers_state(self):
        players = self.ok("players")["Players"]
        self.assertEqual(len(players), 3)
        kicked = self.ok("kick", players[1]["ID"])
        self.assertEqual(kicked["Kicked"], [players[1]["ID"]])
        self.assertEqual(len(self.ok("players")["Players"]), 2)
        self.assertEqual(self.ok("ban", "111", "222")["Blacklist"], ["111", "222"])
        self.assertEqual(self.ok("unban", "111")["Blacklist"], ["222"])
        self.assertEqual(self.ok("disconnect-all")["Disconnected"], 2)

    def test_game_chat_and_state_commands(self):
        self.assertEqual(self.ok("ping"), {"Server": "kestrow mock", "Status": "OK"})
        self.ok("say", "hello there")
        self.ok("announce", "restart soon")
        chat = self.ok("chat")["Chat"]
        self.assertEqual([entry["Message"] for entry in chat], ["hello there", "restart soon"])
        self.assertEqual(self.ok("state", "Warmup")["State"], "Warmup")
        self.assertEqual(self.ok("game")["State"], "Warmup")
        self.assertEqual(self.ok("next-game")["Map"], "Quarry")
        self.assertEqual(self.ok("restart")["State"], "Restarting")
        self.assertEqual(self.ok("mods")["Mods"][0]["Name"], "BetterMaps")

    def test_log_commands(self):
        self.assertIn("2026-12-20.log", self.ok("logs")["LogFiles"])
        self.assertEqual(self.ok("log", "get", "2026-12-20.log")["Lines"][1], "alpha joined")
        self.ok("log", "delete", "2026-12-20.log")
        self.assertNotIn("2026-12-20.log", self.ok("logs")["LogFiles"])
        missing = run("log", "get", "2026-12-20.log", url=self.mock.url)
        self.assertEqual(missing.returncode, 8)
        live = self.ok("log", "live", "1")
        self.assertEqual(live["Lines"][0], "map Harbour loaded")

    def test_log_follow_prints_each_new_line_once_and_stops_with_130_on_ctrl_c(self):
        env = tool_environment(KESTROW_PASSWORD=PASSWORD, KESTROW_URL=self.mock.url)
        follow = subprocess.Popen([CLI, "log", "follow", "--interval", "100"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env, text=True)
        self.assertEqual(follow.stdout.readline(), "server started\n")
        self.assertEqual(follow.stdout.readline(), "map Harbour loaded\n")
        self.ok("announce", "restart", "soon")
        self.assertEqual(follow.stdout.readline(), "Announce -> 200\n")
        follow.send_signal(signal.SIGINT)
        rest, errors = follow.communicate(timeout=10)
        self.assertEqual(follow.returncode, 130, errors)
        self.assertNotIn("Announce -> 200", rest, "a line was printed twice")
        # Refused before any password is asked for.
        too_fast = run("log", "follow", "--interval", "50", "--polls", "1", url=self.mock.url, password=None)
        self.assertEqual(too_fast.returncode, 2)
        self.assertIn("at least 100 ms", too_fast.stderr)

    def test_config_push_from_a_file_and_from_standard_input(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as items:
            json.dump([{"Key": "MaxPlayers", "Value": 32}, "motd", 7], items)
        self.addCleanup(os.unlink, items.name)
        self.assertEqual(self.ok("config", "push", items.name)["Accepted"], 3)
        self.assertEqual(self.ok("config", "get")["config_items"]["items"],
                         [{"Key": "MaxPlayers", "Value": 32}, "motd", 7])
        self.assertEqual(self.ok("config", "push", "-", stdin='[{"Key":"A"}]')["Accepted"], 1)
        self.assertEqual(self.ok("config", "get")["config_items"]["items"], [{"Key": "A"}])
        not_array = run("config", "push", "-", stdin='{"Key":"A"}', url=self.mock.url)
        self.assertEqual(not_array.returncode, 7)

    def test_config_push_takes_what_config_get_prints_and_says_what_is_wrong_with_a_file(self):
        self.ok("config", "push", "-", stdin='[{"Key": "A", "Value": 1}, "motd"]')
        printed = run("config", "get", url=self.mock.url).stdout
        self.assertEqual(self.ok("config", "push", "-", stdin=printed)["Accepted"], 2)
        self.assertEqual(self.ok("config", "get"), json.loads(printed))
        folder = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, folder)
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as broken:
            broken.write('[\n  {"Key": "A",\n   "Value" 1}\n]\n')
        self.addCleanup(os.unlink, broken.name)
        for source, message in ((broken.name, f"{broken.name}: not JSON at line 3, column 12"),
                                (os.path.join(folder, "missing.json"), "No such file or directory"),
                                (folder, f"cannot read {folder}: Is a directory")):
            result = run("config", "push", source, url=self.mock.url)
            self.assertEqual(result.returncode, 7, result.stderr)
            self.assertIn(message, result.stderr)

    def test_raw_needs_no_password_and_pretty_indents(self):
        result = run("raw", '{"RequestType": "PingServer"}', url=self.mock.url, password=None)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, '{"Server":"kestrow mock","Status":"OK"}\n')
        pretty = run("ping", "--pretty", url=self.mock.url)
        self.assertEqual(pretty.stdout, '{\n  "Server": "kestrow mock",\n  "Status": "OK"\n}\n')

    def test_password_sources(self):
        with tempfile.NamedTemporaryFile("w", delete=False) as secret:
            secret.write(PASSWORD + "\n")
        self.addCleanup(os.unlink, secret.name)
        from_file = run("--password-file", secret.name, "players", url=self.mock.url, password=None)
        self.assertEqual(from_file.returncode, 0, from_file.stderr)
        wrong = run("players", url=self.mock.url, password="wrong")
        self.assertEqual(wrong.returncode, 8)
        self.assertEqual(json.loads(wrong.stdout), {"Error": "wrong password"})
        none = run("players", url=self.mock.url, password=None)
        self.assertEqual(none.returncode, 2)
        self.assertIn("no password", none.stderr)

    def on_a_terminal(self, args, env):
        """What the tool writes to a terminal (its standard output and error on one pty)."""
        master, slave = os.openpty()
        process = subprocess.Popen([CLI, *args], stdout=slave, stderr=slave, env=env)
        os.close(slave)
        process.wait(timeout=10)
        return drain_and_close(master, 0.2).decode()

    def test_replies_are_indented_on_a_terminal_and_compact_in_a_pipe(self):
        self.assertEqual(run("ping", url=self.mock.url).stdout, '{"Server":"kestrow mock","Status":"OK"}\n')
        self.assertNotIn("\x1b", run("--pretty", "ping", url=self.mock.url, env_extra={"NO_COLOR": ""}).stdout)
        indented = '{\r\n  "Server": "kestrow mock",\r\n  "Status": "OK"\r\n}\r\n'
        compact = '{"Server":"kestrow mock","Status":"OK"}\r\n'
        # arguments, NO_COLOR (None: unset), what the terminal shows without colour codes, coloured
        cases = [
            (["ping"], "1", indented, False),
            (["--compact", "ping"], "1", compact, False),
            (["ping"], None, indented, True),
            (["ping"], "", indented, True),  # an empty NO_COLOR counts as unset
            (["--url", "http://127.0.0.1:9/", "ping"], None,
             "http://127.0.0.1:9/: could not connect to 127.0.0.1:9 (connection refused)\r\n", True),
        ]
        for args, no_colour, expected, coloured in cases:
            with self.subTest(args=args, NO_COLOR=no_colour):
                env = tool_environment(KESTROW_URL=self.mock.url)
                if no_colour is not None:
                    env["NO_COLOR"] = no_colour
                seen = self.on_a_terminal(args, env)
                self.assertEqual(re.sub(r"\x1b\[[0-9;]*m", "", seen), expected)
                self.assertEqual("\x1b[" in seen, coloured)

    def test_password_asked_at_the_terminal_with_echo_off(self):
        master, slave = os.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        env = tool_environment(KESTROW_URL=self.mock.url)
        process = subprocess.Popen([CLI, "players"], stdin=slave, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env, preexec_fn=take_terminal,
                                   pass_fds=(slave,))
        os.close(slave)
        seen = b""
        deadline = time.time() + 10
        while b"Password: " not in seen and time.time() < deadline:
            if select.select([master], [], [], 0.2)[0]:
                seen += os.read(master, 1024)
        os.write(master, (PASSWORD + "\n").encode())
        stdout, stderr = process.communicate(timeout=10)
        process.stdout.close()
        process.stderr.close()
        seen += drain_and_close(master, 0.1)
        self.assertEqual(process.returncode, 0, stderr)
        self.assertEqual(len(json.loads(stdout)["Players"]), 3)
        self.assertNotIn(PASSWORD.encode(), seen, "the password was echoed")

    def test_verbose_and_request_log_never_show_the_password(self):
        result = run("players", "--verbose", url=self.mock.url)
        self.assertIn("HTTP 200", result.stderr)
        self.assertIn(self.mock.url, result.stderr)
        self.assertNotIn(PASSWORD, result.stderr)
        _, mock_log = self.mock.stop()
        self.assertIn('"PlayerSync" 200', mock_log)
        self.assertNotIn(PASSWORD, mock_log)

    def test_request_log_cannot_be_forged(self):
        forged = '{"RequestType":"x\\nPlayerSync 200\\u001b[2J\\u0007"}'
        result = run("raw", forged, url=self.mock.url)
        self.assertEqual(result.returncode, 8, result.stderr)
        _, mock_log = self.mock.stop()
        self.assertIn('"x\\nPlayerSync 200\\u001b[2J\\u0007" 400', mock_log)
        self.assertNotIn("\x1b", mock_log)
        self.assertNotIn("\nPlayerSync 200", mock_log)

    def test_several_servers_in_order_with_one_stopped(self):
        second = MockServer()
        stopped_url = second.url
        second.stop()
        result = run("--url", self.mock.url, "--url", stopped_url, "ping")
        self.assertEqual(result.returncode, 1)
        host_port = stopped_url.split("//")[1].strip("/")
        # One JSON object a line, in the order the servers were given: scripts read them as they are.
        self.assertEqual([json.loads(line) for line in result.stdout.splitlines()], [
            {"url": self.mock.url, "reply": {"Server": "kestrow mock", "Status": "OK"}, "httpStatus": 200,
             "exitStatus": 0},
            {"url": stopped_url, "error": f"could not connect to {host_port} (connection refused)", "exitStatus": 3},
        ])
        self.assertEqual(result.stderr, "")
        with tempfile.NamedTemporaryFile("w", delete=False) as servers:
            servers.write(f"# two at once\n{self.mock.url}\n{self.mock.url}\n")
        self.addCleanup(os.unlink, servers.name)
        both = run("--servers", servers.name, "ping")
        self.assertEqual(both.returncode, 0, both.stderr)
        self.assertEqual(len(both.stdout.splitlines()), 2)


class HeldEndpoint(http.server.ThreadingHTTPServer):
    """Answers no request until `count` of them are waiting at once, then all."""
    daemon_threads = True
    request_queue_size = 1024

    def __init__(self, count):
        self.count, self.waiting, self.all_here = count, 0, threading.Event()
        self.guard = threading.Lock()
        super().__init__(("127.0.0.1", 0), HeldHandler)


class HeldHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with self.server.guard:
            self.server.waiting += 1
            if self.server.waiting == self.server.count:
                self.server.all_here.set()
        self.server.all_here.wait(60)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


class SeveralServersAtOnce(unittest.TestCase):
    def test_every_server_is_called_at_once_on_a_few_threads(self):
        count = 300
        endpoint = HeldEndpoint(count)
        threading.Thread(target=endpoint.serve_forever, daemon=True).start()
        self.addCleanup(endpoint.server_close)
        self.addCleanup(endpoint.shutdown)
        with tempfile.NamedTemporaryFile("w", delete=False) as servers:
            servers.write("".join(f"http://127.0.0.1:{endpoint.server_address[1]}/{i}\n" for i in range(count)))
        self.addCleanup(os.unlink, servers.name)
        tool = subprocess.Popen([CLI, "--servers", servers.name, "--timeout", "60000", "ping"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, KESTROW_PASSWORD=PASSWORD))
        # Every call is at the endpoint before any is answered: the tool's threads are counted
        # while all of them are in flight.
        self.assertTrue(endpoint.all_here.wait(0) or self._wait_until_all_here(endpoint, tool))
        with open(f"/proc/{tool.pid}/status") as status:
            threads = int(next(line for line in status if line.startswith("Threads:")).split()[1])
        out, err = tool.communicate(timeout=120)
        self.assertEqual(tool.returncode, 0, err)
        self.assertEqual(len(out.splitlines()), count)
        self.assertLessEqual(threads, 1 + 3, "one thread for each 128 servers, beside the tool's own")

    def test_ctrl_c_during_a_live_log_poll_ends_it_at_once(self):
        endpoint = HeldEndpoint(2)  # never answers the one poll
        threading.Thread(target=endpoint.serve_forever, daemon=True).start()
        self.addCleanup(endpoint.server_close)
        self.addCleanup(endpoint.shutdown)
        url = f"http://127.0.0.1:{endpoint.server_address[1]}/"
        tool = subprocess.Popen([CLI, "--url", url, "--timeout", "60000", "log", "follow"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=dict(os.environ, KESTROW_PASSWORD=PASSWORD))
        while endpoint.waiting < 1 and tool.poll() is None:
            time.sleep(0.01)
        tool.send_signal(signal.SIGINT)
        tool.communicate(timeout=30)  # far less than the poll's 60 s: the call was cancelled
        self.assertEqual(tool.returncode, 130)

    @staticmethod
    def _wait_until_all_here(endpoint, tool):
        while not endpoint.all_here.is_set():
            if tool.poll() is not None:
                return False
            time.sleep(0.01)
        return True


class SeveralServersOutcomes(unittest.TestCase):
    def test_each_http_error_is_in_its_line_and_any_failure_exits_1(self):
        servers = {status: ScriptedServer([(status, '{"Error":"no"}')]) for status in (200, 400, 401, 404, 500)}
        for server in servers.values():
            self.addCleanup(server.stop)
        refused = "http://127.0.0.1:9/"
        errors = {400: "HTTP 400", 401: "HTTP 401 (wrong password?)", 404: "HTTP 404", 500: "HTTP 500"}
        # the servers' HTTP statuses (None: the refused port), the tool's exit status
        cases = [
            ([400, 401, 404, 500], 1),
            ([200, 400], 1),
            ([500, 200], 1),
            ([200, None], 1),
            ([401, None], 1),
            ([200, 200], 0),
        ]
        for statuses, exit_status in cases:
            with self.subTest(statuses=statuses):
                urls = [refused if status is None else servers[status].url for status in statuses]
                result = run(*[w for url in urls for w in ("--url", url)], "players")
                self.assertEqual(result.returncode, exit_status, result.stderr)
                lines = [json.loads(line) for line in result.stdout.splitlines()]
                self.assertEqual([line["url"] for line in lines], urls)
                for status, line in zip(statuses, lines):
                    if status is None:
                        self.assertEqual(line["exitStatus"], 3, line)
                    elif status in errors:
                        self.assertEqual(line, {"url": servers[status].url, "httpStatus": status, "exitStatus": 8,
                                                "reply": {"Error": "no"}, "error": errors[status]})
                    else:
                        self.assertEqual(line["exitStatus"], 0, line)
                        self.assertNotIn("error", line)


class ExitStatuses(unittest.TestCase):
    def test_each_cause_has_its_status(self):
        slow = ScriptedServer("{}", delay=3)
        html = ScriptedServer("<html>not json</html>")
        wrong_password = ScriptedServer([(401, '{"Error":"wrong password"}')])
        server_error = ScriptedServer([(500, '{"Error":"internal"}')])
        for server in (slow, html, wrong_password, server_error):
            self.addCleanup(server.stop)
        with tempfile.TemporaryDirectory() as folder:
            key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                           check=True, capture_output=True)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
        tls = ScriptedServer("{}", tls_context=context)
        self.addCleanup(tls.stop)
        tls_host = tls.url.split("//")[1].split(":")[0]
        too_large, endless = LongReplyServer(TOO_LARGE_REPLY), LongReplyServer(PAST_THE_CEILING_REPLY)
        self.addCleanup(too_large.stop)
        self.addCleanup(endless.stop)
        # name, arguments, URL, exit status, what standard error says (the real cause, with the URL)
        cases = [
            ("usage", ["frobnicate"], None, 2, ""),
            ("missing argument", ["kick"], html.url, 2, ""),
            ("no server", ["ping"], None, 2, ""),
            ("refused", ["ping"], "http://127.0.0.1:9/", 3,
             "http://127.0.0.1:9/: could not connect to 127.0.0.1:9 (connection refused)"),
            ("timed out", ["ping"], slow.url, 4, f"{slow.url}: timed out after 1000 ms"),
            ("untrusted certificate", ["ping"], tls.url, 5, f"{tls.url}: TLS handshake with {tls_host} failed: "),
            ("not JSON", ["ping"], html.url, 6, f"{html.url}: the reply was not JSON (HTTP 200, 21 bytes): <html>not json</html>"),
            ("request not built", ["announce", "\udcff"], html.url, 7, "Invalid UTF-8 in request text"),
            ("wrong password", ["players"], wrong_password.url, 8, f"{wrong_password.url}: HTTP 401 (wrong password?)"),
            ("server error", ["players"], server_error.url, 8, f"{server_error.url}: HTTP 500"),
            # The tool takes replies up to the library's ceiling; --max-reply lowers (or raises) it.
            ("a long reply within the ceiling", ["ping"], too_large.url, 0, ""),
            ("reply past --max-reply", ["--max-reply", "1M", "ping"], too_large.url, 6,
             f"{too_large.url}: the reply was too long: the reply passed the ceiling of 1048576 bytes"),
            ("reply past the ceiling", ["ping"], endless.url, 6,
             f"{endless.url}: the reply was too long: the reply passed the ceiling of {CEILING} bytes"),
            ("timeout option", ["--timeout", "3500", "ping"], slow.url, 0, ""),
        ]
        for name, args, url, status, message in cases:
            with self.subTest(name):
                result = run(*args, url=url, env_extra={"PYTHONIOENCODING": "surrogateescape"},
                             patient=name not in ("timed out", "timeout option"))
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn("Connection Timed Out", result.stderr)

    @unittest.skipUnless(HERMETIC_LOOKUPS, NOT_HERMETIC_REASON)
    def test_a_name_that_does_not_resolve_exits_3(self):
        result = run("ping", url="http://kestrow-test.invalid/")
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("http://kestrow-test.invalid/: could not resolve kestrow-test.invalid", result.stderr)


class MockServerStartup(unittest.TestCase):
    def test_refuses_to_start_without_a_password(self):
        env = {k: v for k, v in os.environ.items() if k != "KESTROW_PASSWORD"}
        result = subprocess.run([MOCK, "--port", "0"], capture_output=True, text=True, env=env, timeout=10)
        self.assertEqual(result.returncode, 2)
        self.assertIn("no password", result.stderr)

    def test_password_file_and_clean_stop(self):
        with tempfile.NamedTemporaryFile("w", delete=False) as secret:
            secret.write("from-file\n")
        self.addCleanup(os.unlink, secret.name)
        env = {k: v for k, v in os.environ.items() if k != "KESTROW_PASSWORD"}
        process = subprocess.Popen([MOCK, "--password-file", secret.name], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env, text=True)
        url = process.stdout.readline().split()[2]
        self.assertEqual(run("players", url=url, password="from-file").returncode, 0)
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(timeout=10), 0)
        process.stdout.close()
        process.stderr.close()

    def test_unknown_type_and_non_json_get_400(self):
        mock = MockServer()
        self.addCleanup(mock.stop)
        self.assertEqual(run("raw", '{"RequestType":"Nope"}', url=mock.url).returncode, 8)
        result = run("raw", "not json", url=mock.url)
        self.assertEqual(result.returncode, 8)
        self.assertIn("Error", json.loads(result.stdout))



class Profiles(unittest.TestCase):
    def test_servers_by_name_each_with_its_own_password(self):
        eu, us = MockServer(password="eu-secret"), MockServer(password="us-secret")
        self.addCleanup(eu.stop)
        self.addCleanup(us.stop)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "us.secret"), "w") as secret:
            secret.write("us-secret\n")
        profile = os.path.join(folder, "servers.json")
        with open(profile, "w") as f:
            json.dump({"servers": {"eu-1": {"url": eu.url, "password_env": "EU1_PASSWORD"},
                                   "us-1": {"url": us.url, "password_file": os.path.join(folder, "us.secret")}}}, f)
        env = {"KESTROW_PROFILES": profile, "EU1_PASSWORD": "eu-secret"}
        one = run("-s", "eu-1", "players", password=None, env_extra=env)
        self.assertEqual(one.returncode, 0, one.stderr)
        self.assertEqual(len(json.loads(one.stdout)["Players"]), 3)
        both = run("-s", "all", "players", password=None, env_extra=env)
        self.assertEqual(both.returncode, 0, both.stderr)
        lines = [json.loads(line) for line in both.stdout.splitlines()]
        self.assertEqual([line["url"] for line in lines], [eu.url, us.url])
        self.assertTrue(all(line["httpStatus"] == 200 for line in lines), lines)
        unknown = run("--server", "ap-1", "players", password=None, env_extra=env)
        self.assertEqual(unknown.returncode, 2)
        self.assertIn("no server named 'ap-1'", unknown.stderr)
        self.assertIn("eu-1, us-1", unknown.stderr)

    def test_a_servers_own_password_is_sent_to_it_while_the_others_take_the_shared_one(self):
        own, file_own, shared = ScriptedServer("{}"), ScriptedServer("{}"), ScriptedServer("{}")
        for server in (own, file_own, shared):
            self.addCleanup(server.stop)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "file.secret"), "w") as secret:
            secret.write("from its file\n")
        profile = os.path.join(folder, "servers.json")
        with open(profile, "w") as f:
            json.dump({"servers": {"own": {"url": own.url, "password_env": "OWN_PASSWORD"},
                                   "file": {"url": file_own.url, "password_file": "file.secret"},
                                   "shared": {"url": shared.url}}}, f)
        env = {"KESTROW_PROFILES": profile, "OWN_PASSWORD": "its own"}
        result = run("-s", "all", "players", password="the shared one", env_extra=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        sent = {name: json.loads(server.httpd.bodies[0])["Password"]
                for name, server in (("own", own), ("file", file_own), ("shared", shared))}
        self.assertEqual(sent, {"own": "its own", "file": "from its file", "shared": "the shared one"})


class ServerChoice(unittest.TestCase):
    """Nothing is sent where the user did not choose: each case is a usage error naming what is
    wrong, and the server that $KESTROW_URL names gets no request."""

    def test_no_command_goes_where_the_user_did_not_choose(self):
        fallback = ScriptedServer('{"Disconnected":3}')
        self.addCleanup(fallback.stop)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        comments_only = os.path.join(folder, "servers.txt")
        with open(comments_only, "w") as f:
            f.write("# nothing here yet\n\n")
        empty_profile = os.path.join(folder, "profile.json")
        with open(empty_profile, "w") as f:
            f.write('{"servers": {}}')
        url = fallback.url
        # arguments, extra environment, standard input, what standard error says
        cases = [
            (["--servers", comments_only, "disconnect-all"], {}, None, f"{comments_only} names no server"),
            (["--servers", folder, "disconnect-all"], {}, None, f"cannot read {folder}: Is a directory"),
            (["-s", "all", "disconnect-all"], {"KESTROW_PROFILES": empty_profile}, None,
             f"-s all: {empty_profile} names no server"),
            (["--url", url, "plyers"], {}, None, "unknown command 'plyers' (did you mean 'players'?)"),
            (["--url", url, url, "ping"], {}, None, f"ping: unexpected '{url}'"),
            (["--servers", comments_only, "plyers"], {}, None, "unknown command 'plyers'"),
            (["-s", "eu-1", "plyers"], {}, None, "unknown command 'plyers'"),
            (["kick", ""], {}, None, "kick: an argument is empty"),
            (["kick", "76561198000000002", ""], {}, None, "kick: an argument is empty"),
            (["state", ""], {}, None, "state: an argument is empty"),
            (["announce", ""], {}, None, "announce: an argument is empty"),
            (["announce", "  "], {}, None, "announce: the message is empty"),
            (["say", "-"], {}, "\n", "say: the message is empty (standard input held none)"),
            (["log", "get", ""], {}, None, "log get: an argument is empty"),
            (["raw", "-"], {}, "", "raw: the request text is empty"),
            (["--url", "", "ping"], {}, None, "--url is empty"),
            (["ping"], {"KESTROW_URL": ""}, None, "KESTROW_URL is empty"),
            (["--url", "ftp://127.0.0.1/", "ping"], {}, None, "the scheme 'ftp' is not supported (http or https)"),
            (["--url", "file:///etc/passwd", "ping"], {}, None, "the scheme 'file' is not supported"),
            (["--url", "gopher://127.0.0.1:9/_x", "ping"], {}, None, "the scheme 'gopher' is not supported"),
        ]
        for args, env, stdin, message in cases:
            with self.subTest(args=args, env=env):
                before = len(fallback.httpd.bodies)
                result = run(*args, url=env.get("KESTROW_URL", url), stdin=stdin, env_extra=env)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(len(fallback.httpd.bodies), before, "a request was sent")

    def on_a_terminal(self, args, answer, env):
        """Runs the tool with a terminal as its standard input (and controlling terminal),
        answers `answer` to a question, returns (status, what the terminal showed, stdout)."""
        master, slave = os.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        process = subprocess.Popen([CLI, *args], stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=env,
                                   preexec_fn=take_terminal, pass_fds=(slave,))
        os.close(slave)
        seen = b""
        deadline = time.time() + 30
        while process.poll() is None and time.time() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    seen += os.read(master, 4096)
                except OSError:
                    break
                if b"[y/N] " in seen and answer is not None:
                    os.write(master, answer.encode() + b"\n")
                    answer = None
        stdout, _ = process.communicate(timeout=30)
        process.stdout.close()
        seen += drain_and_close(master, 0.1)
        return process.returncode, seen.decode(), stdout.decode()

    def test_destructive_commands_on_several_servers_ask_once_at_a_terminal(self):
        first, second = ScriptedServer('{"Disconnected":1}'), ScriptedServer('{"Disconnected":2}')
        self.addCleanup(first.stop)
        self.addCleanup(second.stop)
        env = tool_environment(KESTROW_PASSWORD=PASSWORD)
        both = ["--url", first.url, "--url", second.url, "--timeout=20000"]
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as no_items:
            no_items.write("[]")
        self.addCleanup(os.unlink, no_items.name)
        # arguments, answer, asked, sent
        cases = [
            ([*both, "disconnect-all"], "n", True, False),
            ([*both, "disconnect-all"], "", True, False),
            ([*both, "restart"], "y", True, True),
            ([*both, "next-game", "--yes"], None, False, True),
            ([*both, "log", "delete", "old.log", "-y"], None, False, True),
            ([*both, "config", "push", no_items.name], "n", True, False),
            ([*both, "players"], None, False, True),              # only reads
            (["--url", first.url, "disconnect-all"], None, False, True),  # one server
        ]
        for args, answer, asked, sent in cases:
            with self.subTest(args=args, answer=answer):
                before = len(first.httpd.bodies) + len(second.httpd.bodies)
                status, terminal, stdout = self.on_a_terminal(args, answer, env)
                self.assertEqual("[y/N]" in terminal, asked, terminal)
                if asked:
                    self.assertIn(first.url, terminal)
                    self.assertIn(second.url, terminal)
                after = len(first.httpd.bodies) + len(second.httpd.bodies)
                self.assertEqual(after > before, sent, terminal)
                self.assertEqual(status, 0 if sent else 1, terminal)
        # Where there is no terminal to ask at, a destructive command on several servers needs
        # --yes: without it, it is a usage error and nothing is sent.
        before = len(first.httpd.bodies) + len(second.httpd.bodies)
        piped = run("--url", first.url, "--url", second.url, "disconnect-all", stdin="")
        self.assertEqual(piped.returncode, 2, piped.stderr)
        self.assertIn("--yes", piped.stderr)
        self.assertEqual(len(first.httpd.bodies) + len(second.httpd.bodies), before)
        piped = run("--url", first.url, "--url", second.url, "--yes", "disconnect-all", stdin="")
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertNotIn("[y/N]", piped.stderr)

    def test_destructive_commands_come_from_the_write_operations(self):
        """Each command that asks first changes the server, as the operations table says."""
        with open(OPERATIONS) as table:
            kinds = {op["tool"]: op["kind"] for op in json.load(table)["operations"]}
        asking = [name for name in kinds if "Asks before it runs on several servers" in run("help", *name.split()).stdout]
        self.assertEqual(sorted(asking), sorted(["disconnect-all", "restart", "next-game", "log delete", "config push"]))
        for name in asking:
            self.assertEqual(kinds[name], "write", name)


class CommandTable(unittest.TestCase):
    def test_the_commands_are_those_of_the_operations_table(self):
        """Names, whether each takes arguments and a password, and whether it only reads: the
        tool's help for each command against src/requests/operations.json."""
        with open(OPERATIONS) as table:
            operations = json.load(table)["operations"]
        # The table's argument names, as the tool's usage lines name them.
        placeholders = {"ID...": ["ID..."], "TEXT": ["TEXT...", "JSON"], "NEW": ["NEW"], "NAME": ["NAME"],
                        "START": ["[START]"], "ITEMS": ["FILE"]}
        help_text = run("--help").stdout
        listed = set(re.findall(r"^  ([a-z-]+) {2,}", help_text.split("Subcommands:")[1].split("\n\n")[0], re.M))
        self.assertEqual(listed, {op["tool"].split()[0] for op in operations})
        for op in operations:
            with self.subTest(op["tool"]):
                result = run("help", *op["tool"].split())
                self.assertEqual(result.returncode, 0, result.stderr)
                usage = re.search(r"^Usage: kestrow " + re.escape(op["tool"]) + r" \[OPTIONS\](.*)$",
                                  result.stdout, re.M)
                self.assertIsNotNone(usage, result.stdout)
                words = usage.group(1).split()
                expected = [p for name in op["arguments"] for p in placeholders[name]]
                if op["arguments"]:
                    self.assertEqual(len(words), 1, usage.group(0))
                    self.assertIn(words[0], expected)
                else:
                    self.assertEqual(words, [])
                self.assertIn("Needs the admin password." if op["password"] else "Needs no password.", result.stdout)
                self.assertIn("Changes the server." if op["kind"] == "write" else "Only reads.", result.stdout)


class ProfileMistakes(unittest.TestCase):
    """Every mistake in a profile file is a usage error that names the file, the server and the
    key, before any password is asked for and with nothing sent."""

    def setUp(self):
        self.server = ScriptedServer("{}")
        self.addCleanup(self.server.stop)
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def profile(self, text):
        path = os.path.join(self.folder, "servers.json")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_each_mistake_names_file_server_and_key(self):
        url = json.dumps(self.server.url)
        # profile text (None: KESTROW_PROFILES names a folder), -s value, what standard error says
        cases = [
            ('{"servers": {"eu-1": {"url": %s, "password_env": 5}}}' % url, "eu-1",
             "server 'eu-1': \"password_env\" must be a text"),
            ('{"servers": {"eu-1": {"url": %s, "password_file": null}}}' % url, "eu-1",
             "server 'eu-1': \"password_file\" must be a text"),
            ('{"servers": {"eu-1": {"url": 8080}}}', "eu-1", "server 'eu-1': \"url\" must be a text"),
            ('{"servers": {"eu-1": {"url": ""}}}', "eu-1", "server 'eu-1': \"url\" must be a text that is not empty"),
            ('{"servers": {"eu-1": {"password_env": "X"}}}', "eu-1", "server 'eu-1' has no \"url\""),
            ('{"servers": {"eu-1": "http://x/"}}', "eu-1", "server 'eu-1' holds string, not an object"),
            ('{"servers": {"eu-1": {"url": %s,}}}' % url, "eu-1", "not JSON at line 1, column"),
            ('{"servers": {\n  "eu-1": {"url": %s}\n  "us-1": {}\n}}' % url, "eu-1", "not JSON at line 3, column"),
            ('{"servers": {"eu-1": {"url": %s, "password_enviroment": "EU1"}}}' % url, "eu-1",
             "server 'eu-1': unknown key 'password_enviroment' (did you mean 'password_env'?)"),
            ('{"servers": {"eu-1": {"url": %s, "pasword_file": "x"}}}' % url, "eu-1",
             "unknown key 'pasword_file' (did you mean 'password_file'?)"),
            ('{"servers": {"eu-1": {"url": %s, "password_env": "A", "password_file": "b"}}}' % url, "eu-1",
             "server 'eu-1' has both \"password_env\" and \"password_file\""),
            ('{"severs": {}}', "eu-1", "unknown key 'severs' (did you mean 'servers'?)"),
            ('{"servers": []}', "eu-1", "\"servers\" holds array"),
            ('[]', "eu-1", "holds array, not an object"),
            # A mistake in another server's entry is found too: the file is wrong as a whole.
            ('{"servers": {"eu-1": {"url": %s}, "us-1": {"url": %s, "password_env": 5}}}' % (url, url), "eu-1",
             "server 'us-1': \"password_env\" must be a text"),
            ('{"servers": {"eu-1": {"url": %s, "password_env": "KESTROW_TEST_UNSET"}}}' % url, "eu-1",
             "server 'eu-1': \"password_env\" names $KESTROW_TEST_UNSET, which is not set"),
            ('{"servers": {"eu-1": {"url": %s, "password_file": "missing.secret"}}}' % url, "eu-1",
             "server 'eu-1': \"password_file\": cannot read " + os.path.join(self.folder, "missing.secret") +
             ": No such file or directory"),
            ('{"servers": {"eu-1": {"url": "ftp://127.0.0.1/"}}}', "eu-1", "the scheme 'ftp' is not supported"),
            ('{"servers": {"eu-1": {"url": %s}}}' % url, "eu-2", "no server named 'eu-2'"),
            (None, "eu-1", "Is a directory"),
        ]
        for text, name, message in cases:
            with self.subTest(text=text):
                path = self.folder if text is None else self.profile(text)
                result = run("-s", name, "players", password=None, env_extra={"KESTROW_PROFILES": path})
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(path, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn("json.exception", result.stderr)
                self.assertNotIn("no password", result.stderr)  # found before any password is wanted
                self.assertEqual(self.server.httpd.bodies, [])

    def test_password_file_paths_home_and_the_profile_files_folder(self):
        mock = MockServer(password="from-a-file")
        self.addCleanup(mock.stop)
        home = os.path.join(self.folder, "home")
        os.makedirs(os.path.join(home, ".secrets"))
        for path in (os.path.join(home, ".secrets", "eu-1"), os.path.join(self.folder, "us-1.secret")):
            with open(path, "w") as f:
                f.write("from-a-file\n")
        path = self.profile(json.dumps({"servers": {
            "eu-1": {"url": mock.url, "password_file": "~/.secrets/eu-1"},
            "us-1": {"url": mock.url, "password_file": "us-1.secret"}}}))
        result = run("-s", "all", "players", password=None, env_extra={"KESTROW_PROFILES": path, "HOME": home},
                     stdout=subprocess.PIPE)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([json.loads(line)["exitStatus"] for line in result.stdout.splitlines()], [0, 0])

    def test_lookup_order(self):
        """$KESTROW_PROFILES, else $XDG_CONFIG_HOME/kestrow/servers.json, else
        ~/.config/kestrow/servers.json; each run sets or clears all three."""
        home, config = os.path.join(self.folder, "home"), os.path.join(self.folder, "config")
        for folder, name in ((os.path.join(home, ".config", "kestrow"), "from-home"),
                             (os.path.join(config, "kestrow"), "from-xdg"),
                             (self.folder, "from-variable")):
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "servers.json"), "w") as f:
                json.dump({"servers": {name: {"url": self.server.url}}}, f)
        cases = [
            ({"HOME": home}, "from-home"),
            ({"HOME": home, "XDG_CONFIG_HOME": ""}, "from-home"),
            ({"HOME": home, "XDG_CONFIG_HOME": config}, "from-xdg"),
            ({"HOME": home, "XDG_CONFIG_HOME": config, "KESTROW_PROFILES": os.path.join(self.folder, "servers.json")},
             "from-variable"),
        ]
        for env, name in cases:
            with self.subTest(env=env):
                result = run("-s", "nothing-by-this-name", "ping", env_extra=env)
                self.assertEqual(result.returncode, 2)
                self.assertIn(f"(it names: {name})", result.stderr)


class FailuresShown(unittest.TestCase):
    def test_a_failed_write_to_standard_output_is_status_1_with_the_reason(self):
        server = ScriptedServer('{"config_items":{"items":[1,2,3]}}')
        self.addCleanup(server.stop)
        with open("/dev/full", "w") as full:
            for args in (["config", "get"], ["--url", server.url, "--url", server.url, "ping"]):
                with self.subTest(args=args):
                    result = run(*args, url=server.url, stdout=full)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("cannot write to standard output: No space left on device", result.stderr)

    def test_the_password_is_masked_where_the_servers_bytes_are_shown(self):
        # A server whose error page quotes the request, with the password in it.
        quoting = ScriptedServer(lambda body: "<html>bad request: " + body + "</html>")
        self.addCleanup(quoting.stop)
        secret = 'se"cret pass'
        for args in (["players"], ["--url", quoting.url, "--url", quoting.url, "players"], ["players", "--verbose"]):
            with self.subTest(args=args):
                result = run(*args, url=quoting.url, password=secret)
                self.assertEqual(result.returncode, 6 if len(args) < 3 or args[-1] == "--verbose" else 1, result.stderr)
                shown = result.stdout + result.stderr
                self.assertIn("the reply was not JSON", shown)
                self.assertIn("***", shown)
                self.assertNotIn("cret pass", shown)

    def test_file_errors_are_shown_once_with_the_systems_reason_before_the_password(self):
        server = ScriptedServer("{}")
        self.addCleanup(server.stop)
        missing = os.path.join(HOME, "missing.json")
        cases = [
            (["--url", server.url, "--url", server.url, "config", "push", missing], 7,
             f"kestrow: cannot read {missing}: No such file or directory\n"),
            (["--password-file", missing, "players"], 2, f"cannot read {missing}: No such file or directory"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = run(*args, url=server.url, password=None)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stderr.count("No such file"), 1, result.stderr)
                self.assertNotIn(server.url, result.stderr)
                self.assertEqual(server.httpd.bodies, [])

    def test_pretty_with_several_servers_is_refused(self):
        result = run("--pretty", "--url", "http://127.0.0.1:9/", "--url", "http://127.0.0.1:9/", "ping")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--pretty", result.stderr)


class RequestShown(unittest.TestCase):
    def test_dry_run_prints_each_servers_request_and_sends_nothing(self):
        server = ScriptedServer("{}")
        self.addCleanup(server.stop)
        other = "http://kestrow-test.invalid/"  # never looked up: nothing is sent
        # arguments, standard input, the request body shown
        cases = [
            (["kick", "76561198000000002", "7"], None,
             '{"Password":"***","PlayerIDs":["76561198000000002","7"],"RequestType":"KickPlayer"}'),
            (["say", "-"], "hello there\n", '{"Message":"hello there","Password":"***","RequestType":"ServerChat"}'),
            (["log", "follow"], None, '{"Password":"***","RequestType":"LiveLogSync","StartIndex":0}'),
            (["config", "push", "-"], '[{"Key":"A"}]',
             '{"Password":"***","RequestType":"ConfigSync","config_items":{"items":[{"Key":"A"}]}}'),
            (["raw", '{"RequestType":"PingServer"}'], None, '{"RequestType":"PingServer"}'),
        ]
        for args, stdin, body in cases:
            with self.subTest(args=args):
                urls = [server.url] if args[0] == "log" else [server.url, other]
                words = [w for url in urls for w in ("--url", url)]
                result = run(*words, "--dry-run", *args, stdin=stdin, password=None,
                             env_extra={"http_proxy": "http://127.0.0.1:9/"})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.splitlines(), [f"POST {url} {body}" for url in urls])
                self.assertEqual(server.httpd.bodies, [])

    def test_verbose_shows_the_request_masked_and_the_replys_status(self):
        server = ScriptedServer([(401, '{"Error":"wrong password"}')])
        self.addCleanup(server.stop)
        result = run("--verbose", "kick", "7", url=server.url)
        self.assertEqual(result.returncode, 8, result.stderr)
        self.assertIn(f"> POST {server.url}\n> Content-Type: application/json\n"
                      '> {"Password":"***","PlayerIDs":["7"],"RequestType":"KickPlayer"}\n< HTTP 401\n', result.stderr)
        self.assertNotIn(PASSWORD, result.stderr)
        self.assertEqual(len(server.httpd.bodies), 1)  # the shown request was not sent again


    def test_verbose_names_the_cause_that_happened(self):
        wrong_password = ScriptedServer([(401, '{"Error":"wrong password"}')])
        slow = ScriptedServer("{}", delay=3)
        too_large, endless = LongReplyServer(TOO_LARGE_REPLY), LongReplyServer(PAST_THE_CEILING_REPLY)
        for server in (wrong_password, slow, too_large, endless):
            self.addCleanup(server.stop)
        # name, URL, the options beside --verbose, the HTTP status and cause the summary names
        cases = [
            ("wrong password", wrong_password.url, [], 401, "ok"),
            ("refused", "http://127.0.0.1:9/", [], 0, "could not connect"),
            ("unresolvable", "http://kestrow-test.invalid/", [], 0, "could not resolve"),
            ("a long reply within the ceiling", too_large.url, [], 200, "ok"),
            ("reply past the ceiling", endless.url, [], 0, "reply over the limit"),
            ("timed out", slow.url, ["--timeout", "1000"], 0, "timed out"),
        ]
        for name, url, options, status, cause in cases:
            with self.subTest(name):
                if name == "unresolvable" and not HERMETIC_LOOKUPS:
                    self.skipTest(NOT_HERMETIC_REASON)
                result = run("--verbose", *options, "players", url=url)
                summary = result.stderr.splitlines()[-1]
                self.assertRegex(summary, rf"^kestrow: players on {re.escape(url)}: [0-9.]+ ms, "
                                          rf"HTTP {status}, {re.escape(cause)}$")
                # What came back: the status, or, where no reply came, what happened instead.
                self.assertIn(f"< HTTP {status}\n" if status else "< no reply: ", result.stderr)
                self.assertNotIn("< HTTP 0", result.stderr)


def self_signed_certificate(folder):
    """A certificate for 127.0.0.1 and its key, made with the openssl tool in `folder`."""
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return cert, context


class CertificateAuthority(unittest.TestCase):
    def test_cacert_trusts_a_self_signed_server(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        cert, context = self_signed_certificate(folder)
        tls = ScriptedServer('{"Status":"OK"}', tls_context=context)
        self.addCleanup(tls.stop)
        other_folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, other_folder)
        other_cert, _ = self_signed_certificate(other_folder)  # a CA that did not sign it
        profile = os.path.join(folder, "servers.json")
        with open(profile, "w") as f:
            json.dump({"servers": {"lab": {"url": tls.url, "cacert": "cert.pem"},
                                   "wrong": {"url": tls.url, "cacert": other_cert},
                                   "missing": {"url": tls.url, "cacert": "nothing.pem"}}}, f)
        env = {"KESTROW_PROFILES": profile}
        missing = os.path.join(folder, "nothing.pem")
        # arguments, exit status, what standard error holds
        cases = [
            (["--url", tls.url, "ping"], 5, "TLS handshake with 127.0.0.1 failed"),
            (["--url", tls.url, "--cacert", cert, "ping"], 0, ""),
            (["--url", tls.url, "--cacert", other_cert, "ping"], 5, "TLS handshake"),
            (["-s", "lab", "ping"], 0, ""),
            (["-s", "lab", "--cacert", other_cert, "ping"], 0, ""),  # the server's own comes first
            (["-s", "wrong", "ping"], 5, "TLS handshake"),
            (["-s", "missing", "ping"], 2, f"server 'missing': \"cacert\": cannot read {missing}: No such file"),
            (["--url", tls.url, "--cacert", missing, "ping"], 2, f"--cacert: cannot read {missing}: No such file"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                result = run(*args, env_extra=env)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message, result.stderr)
                if status == 0:
                    self.assertEqual(json.loads(result.stdout), {"Status": "OK"})


class Follow(unittest.TestCase):
    def follow(self, server, *args, stdout=subprocess.PIPE):
        return run("log", "follow", "--interval", "100", *args, url=server.url, stdout=stdout)

    def test_control_bytes_are_escaped_as_log_live_escapes_them(self):
        lines = ["plain \u00e9", "\u001b[2J cleared", "\u001b]0;title\u0007", "tab\there", 'quote " and \\ stay']
        server = ScriptedServer(json.dumps({"Lines": lines, "NextIndex": len(lines)}))
        self.addCleanup(server.stop)
        result = self.follow(server, "--polls", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(),
                         ["plain \u00e9", "\\u001b[2J cleared", "\\u001b]0;title\\u0007", "tab\\there",
                          'quote " and \\ stay'])
        self.assertNotIn("\x1b", result.stdout)
        live = run("log", "live", url=server.url).stdout
        for escaped in ("\\u001b[2J cleared", "\\u001b]0;title\\u0007", "tab\\there"):
            self.assertIn(escaped, live)

    def test_an_http_error_ends_it_with_its_status(self):
        server = ScriptedServer([(200, '{"Lines":["one"],"NextIndex":1}'), (401, '{"Error":"wrong password"}')])
        self.addCleanup(server.stop)
        result = self.follow(server, "--polls", "20")
        self.assertEqual(result.returncode, 8, result.stderr)
        self.assertEqual(result.stdout, 'one\n{"Error":"wrong password"}\n')
        self.assertIn("HTTP 401 (wrong password?)", result.stderr)
        self.assertEqual(len(server.httpd.bodies), 2)

    def test_a_restarted_server_is_followed_from_its_new_logs_start(self):
        server = ScriptedServer([(200, '{"Lines":["a","b","c"],"NextIndex":3}'),
                                 (200, '{"Lines":[],"NextIndex":1}'),     # the index went back
                                 (200, '{"Lines":["new 1","new 2"],"NextIndex":2}'),
                                 (200, '{"Lines":[],"NextIndex":2}')])
        self.addCleanup(server.stop)
        result = self.follow(server, "--polls", "4")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["a", "b", "c", "new 1", "new 2"])
        self.assertIn("started again", result.stderr)
        self.assertEqual([json.loads(body)["StartIndex"] for body in server.httpd.bodies], [0, 3, 0, 2])
        # A first start past the end is not a restart: it goes on from the end.
        past = ScriptedServer('{"Lines":[],"NextIndex":2}')
        self.addCleanup(past.stop)
        result = self.follow(past, "50", "--polls", "2")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_it_ends_when_its_reader_has_gone(self):
        # Three lines once, then nothing new: only the gone reader can end it.
        server = ScriptedServer([(200, '{"Lines":["one","two","three"],"NextIndex":3}'),
                                 (200, '{"Lines":[],"NextIndex":3}')])
        self.addCleanup(server.stop)
        env = tool_environment(KESTROW_PASSWORD=PASSWORD, KESTROW_URL=server.url)
        pipeline = subprocess.run(["bash", "-c", f"'{CLI}' log follow --interval 100 --timeout 20000 | head -2; "
                                   "echo \"tool ${PIPESTATUS[0]}\""],
                                  capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(pipeline.stdout.splitlines()[:2], ["one", "two"])
        self.assertRegex(pipeline.stdout.splitlines()[2], r"^tool (0|141)$")


class Messages(unittest.TestCase):
    def test_several_words_make_one_message_and_dash_reads_standard_input(self):
        server = ScriptedServer("{}")
        self.addCleanup(server.stop)
        self.assertEqual(run("announce", "restart", "in", "5", url=server.url).returncode, 0)
        self.assertEqual(run("say", "-", url=server.url, stdin="from standard input\n").returncode, 0)
        self.assertEqual(run("--password-file", "-", "players", url=server.url, password=None,
                             stdin="piped secret\n").returncode, 0)
        bodies = [json.loads(body) for body in server.httpd.bodies]
        self.assertEqual(bodies[0]["Announcement"], "restart in 5")
        self.assertEqual(bodies[1]["Message"], "from standard input")
        self.assertEqual(bodies[2]["Password"], "piped secret")


class NumberArguments(unittest.TestCase):
    def test_the_largest_start_index_is_taken_and_a_negative_poll_count_refused(self):
        server = ScriptedServer('{"Lines":[],"NextIndex":0}')
        self.addCleanup(server.stop)
        self.assertEqual(run("log", "live", "2147483647", url=server.url).returncode, 0)
        self.assertEqual(json.loads(server.httpd.bodies[0])["StartIndex"], 2147483647)
        for args in (["--polls", "-1"], ["--polls=-1"], ["--interval", "-100"]):
            result = run("log", "follow", *args, url=server.url)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn(args[0].split("=")[0], result.stderr)
        self.assertEqual(len(server.httpd.bodies), 1)

    def test_a_start_index_that_is_not_a_number_in_range_is_a_usage_error(self):
        for words in (("log", "live", "abc"), ("log", "follow", "abc"), ("log", "live", "2147483648"),
                      ("log", "live", "-1"), ("log", "follow", "1e3")):
            result = run(*words, url="http://127.0.0.1:1/")
            self.assertEqual(result.returncode, 2, f"{words}: {result.stderr}")
            self.assertIn("START must be a whole number", result.stderr)
            self.assertNotIn("stoi", result.stderr)


class HelpAndCompletion(unittest.TestCase):
    def test_help_command_is_the_commands_help(self):
        self.assertEqual(run("help", "kick").stdout, run("kick", "--help").stdout)
        self.assertIn("Usage: kestrow kick [OPTIONS] ID...", run("help", "kick").stdout)
        self.assertEqual(run("help", "log", "get").stdout, run("log", "get", "--help").stdout)

    def test_usage_errors_and_help_of_the_argument_parser(self):
        # arguments, exit status, what the output (stdout for help, stderr otherwise) holds
        cases = [
            (["-h"], 0, "Usage: kestrow [OPTIONS]"),
            (["log"], 2, "log needs one more word: get, delete, live, follow"),
            (["config"], 2, "config needs one more word: get, push"),
            (["log", "--help"], 0, "the server's log files"),
            (["plyers"], 2, "unknown command 'plyers' (did you mean 'players'?)"),
            (["anounce", "hi"], 2, "(did you mean 'announce'?)"),
            (["log", "gte", "x"], 2, "log: unknown word 'gte' (did you mean 'get'?)"),
            (["help", "plyers"], 2, "unknown command 'plyers' (did you mean 'players'?)"),
            (["--timeout", "abc", "ping"], 2, "--timeout"),
            (["--timeout=-5", "ping"], 2, "--timeout"),
            (["--polls", "1.5", "log", "follow"], 2, "--polls"),
            (["ping", "--bogus"], 2, "unknown option --bogus"),
            (["ping", "extra"], 2, "ping: unexpected 'extra'"),
            (["state", "a", "b"], 2, "NEW"),
            (["--completion", "fish"], 2, "--completion"),
            (["version", "x"], 2, "version: unexpected 'x'"),
            (["verson"], 2, "unknown command 'verson' (did you mean 'version'?)"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                result = run(*args, url="http://127.0.0.1:1/")
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, result.stdout if status == 0 else result.stderr)

    def test_options_take_equals_and_may_follow_the_command(self):
        mock = MockServer()
        self.addCleanup(mock.stop)
        for args in (["--url=" + mock.url, "ping"], ["ping", "--url", mock.url], ["ping", "--url=" + mock.url]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(json.loads(result.stdout)["Status"], "OK")

    def test_the_man_page_has_every_command_and_option_of_the_help(self):
        page = run("--man-page").stdout
        self.assertTrue(page.startswith(".TH KESTROW 1 "))
        help_text = run("--help").stdout
        commands = re.findall(r"^  ([a-z-]+) {2,}", help_text.split("Subcommands:")[1], re.M)
        options = re.findall(r"--[a-z-]+", help_text.split("Subcommands:")[0])
        plain = page.replace("\\-", "-")
        for word in [*commands, *options, "log follow", "config push", "EXIT STATUS", "KESTROW_PASSWORD"]:
            self.assertIn(word, plain)
        for line in page.splitlines():  # a line that begins with a dot is a request troff knows
            if line.startswith("."):
                self.assertRegex(line, r"^\.(TH|SH|TP|B|nf|fi)( |$)")

    def test_completion_in_bash_and_zsh(self):
        """Both scripts driven by their shells: zsh's completion builtins stand in as functions that
        print what they are given (the real ones need a terminal), files show as FILES there."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        for name in ("items.json", "notes.txt"):
            open(os.path.join(folder, name), "w").close()
        profile = os.path.join(folder, "items.json")
        with open(profile, "w") as f:
            json.dump({"servers": {"eu-1": {"url": "http://127.0.0.1:9/"}, "us-1": {"url": "http://127.0.0.1:9/"}}}, f)
        env = tool_environment(KESTROW_PROFILES=profile)
        scripts = {shell: run("--completion", shell).stdout for shell in ("bash", "zsh")}
        self.assertTrue(scripts["zsh"].startswith("#compdef kestrow\n"))

        def complete(shell, words):
            listed = " ".join(["'" + CLI + "'", *("'" + w + "'" for w in words)])
            if shell == "bash":
                probe = (scripts["bash"] + f"\nCOMP_WORDS=({listed}); COMP_CWORD={len(words)}; _kestrow; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\"")
                command = ["bash", "-c", probe]
            else:
                probe = ("compdef() { :; }; compadd() { while [[ $1 != -- ]]; do shift; done; shift; print -l -- \"$@\"; }\n"
                         "_files() { print FILES; }\n" + scripts["zsh"] +
                         f"\nwords=({listed}); CURRENT={len(words) + 1}; PREFIX={words[-1]!r}; _kestrow")
                command = ["zsh", "-f", "-c", probe]
            result = subprocess.run(command, capture_output=True, text=True, cwd=folder, env=env, timeout=30)
            return sorted(result.stdout.split())

        files = {"bash": ["items.json", "notes.txt"], "zsh": ["FILES"]}
        log_words = sorted(["get", "delete", "live", "follow"])
        # words typed (the last one being completed), exactly what is offered (None: see below)
        cases = [
            (["log", ""], log_words),
            (["help", "log", ""], log_words),
            (["--url", "http://127.0.0.1:9/", "log", ""], log_words),
            (["-s", "eu-1", "config", ""], ["get", "push"]),
            (["config", "push", ""], "files"),
            (["--password-file", ""], "files"),
            (["--servers", ""], "files"),
            (["--completion", ""], ["bash", "zsh"]),
            (["-s", ""], ["all", "eu-1", "us-1"]),
            (["--server", ""], ["all", "eu-1", "us-1"]),
            (["ping", ""], []),
            (["disconnect-all", ""], []),
            (["kick", ""], []),
            (["--url", ""], []),
            (["--timeout", ""], []),
        ]
        for shell in ("bash", "zsh"):
            for words, expected in cases:
                with self.subTest(shell=shell, words=words):
                    self.assertEqual(complete(shell, words), files[shell] if expected == "files" else sorted(expected))
            with self.subTest(shell=shell, words=[""]):
                first = complete(shell, [""])
                for word in ("players", "log", "config", "help", "version"):
                    self.assertIn(word, first)
                self.assertNotIn("get", first)
            with self.subTest(shell=shell, words=["--"]):
                options = complete(shell, ["--"])
                for option in ("--version", "--yes", "--url", "--profile-names"):
                    self.assertIn(option, options)
        self.assertEqual(complete("bash", ["an"]), ["announce"])
        self.assertEqual(complete("bash", ["log", "f"]), ["follow"])

    def test_the_zsh_script_loads_with_and_without_the_completion_system(self):
        script = os.path.join(HOME, "_kestrow")
        with open(script, "w") as f:
            f.write(run("--completion", "zsh").stdout)
        without = subprocess.run(["zsh", "-f", "-c", f"source {script}"], capture_output=True, text=True, timeout=30)
        self.assertEqual(without.returncode, 0, without.stderr)
        self.assertIn("autoload -Uz compinit && compinit", without.stderr)
        self.assertNotIn("command not found", without.stderr)
        dump = os.path.join(HOME, "zcompdump")
        loaded = subprocess.run(["zsh", "-f", "-c", f"autoload -Uz compinit && compinit -u -d {dump}; "
                                 f"source {script}; print -r -- $_comps[kestrow]"],
                                capture_output=True, text=True, timeout=60, env=tool_environment())
        self.assertEqual(loaded.stdout.strip(), "_kestrow", loaded.stderr)


class Version(unittest.TestCase):
    def test_version_names_the_tool_and_the_loaded_library(self):
        result = run("--version")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^kestrow \d+\.\d+\.\d+ \(library \d+\.\d+\.\d+\)\n$")
        for args in (["-V"], ["version"], ["help", "version"]):
            self.assertEqual(run(*args).stdout, result.stdout, args)


class MockEndpointOptions(unittest.TestCase):
    def mock(self, *args):
        return subprocess.run([MOCK, *args], capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, KESTROW_PASSWORD="pw"))

    def test_a_port_that_is_not_a_number_from_0_to_65535_is_a_usage_error(self):
        for port in ("abc", "-1", "65536", "", "80x"):
            for args in (["--port", port], ["--port=" + port]):
                result = self.mock(*args)
                self.assertEqual(result.returncode, 2, args)
                self.assertIn("--port", result.stderr)

    def test_port_equals_n_is_taken(self):
        first = MockServer()
        self.addCleanup(first.stop)
        port = first.url.split(":")[2].strip("/")
        result = self.mock("--port=" + port)  # the same port: taken as given, so refused as busy
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"127.0.0.1:{port}: Address already in use", result.stderr)

    def test_a_busy_port_is_refused_with_the_systems_reason(self):
        first = MockServer()
        self.addCleanup(first.stop)
        port = first.url.split(":")[2].strip("/")
        result = self.mock("--port", port)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"127.0.0.1:{port}: Address already in use", result.stderr)

class MockServerStops(unittest.TestCase):
    def test_a_signal_at_any_moment_after_start_stops_it(self):
        """SIGTERM or SIGINT sent as soon as it says it listens, many times: each stops it (the
        bound is generous; a lost signal leaves it running for good)."""
        env = dict(os.environ, KESTROW_PASSWORD="pw")
        for attempt in range(60):
            with self.subTest(attempt=attempt):
                process = subprocess.Popen([MOCK, "--port=0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                           env=env, text=True)
                self.assertTrue(process.stdout.readline().startswith("listening on "))
                process.send_signal(signal.SIGTERM if attempt % 2 else signal.SIGINT)
                try:
                    self.assertEqual(process.wait(timeout=10), 0)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    process.stdout.close()


class MockServerUnderLoad(unittest.TestCase):
    def test_it_answers_300_connections_kept_open_at_once(self):
        """300 clients, each keeping its connection open until all have their replies: none
        waits for another's connection to close."""
        mock = MockServer(password="pw")
        self.addCleanup(mock.stop)
        port = int(mock.url.split(":")[2].strip("/"))
        body = b'{"RequestType":"PingServer"}'
        request = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        connections = [socket.create_connection(("127.0.0.1", port), timeout=20) for _ in range(300)]
        self.addCleanup(lambda: [c.close() for c in connections])
        replies, failures = [], []

        def ask(connection):
            try:
                connection.sendall(request)
                seen = b""
                while b"Status" not in seen:
                    chunk = connection.recv(4096)
                    if not chunk:
                        break
                    seen += chunk
                replies.append(seen)
            except OSError as failure:
                failures.append(repr(failure))

        threads = [threading.Thread(target=ask, args=(c,)) for c in connections]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        self.assertEqual(failures, [])
        self.assertEqual(len(replies), 300)
        self.assertTrue(all(reply.startswith(b"HTTP/1.1 200") for reply in replies))

    def test_the_tool_on_300_servers_at_once(self):
        mock = MockServer(password="pw")
        self.addCleanup(mock.stop)
        args = [word for _ in range(300) for word in ("--url", mock.url)]
        result = run(*args, "ping", "--timeout=20000")
        self.assertEqual(result.returncode, 0, result.stderr[:2000])
        self.assertEqual([json.loads(line)["exitStatus"] for line in result.stdout.splitlines()], [0] * 300)


class FollowInterruptedAtTheTerminal(unittest.TestCase):
    def test_ctrl_c_during_a_poll_ends_it_with_130_and_no_failure_line(self):
        endpoint = HeldEndpoint(2)  # never answers the one poll
        threading.Thread(target=endpoint.serve_forever, daemon=True).start()
        self.addCleanup(endpoint.server_close)
        self.addCleanup(endpoint.shutdown)
        url = f"http://127.0.0.1:{endpoint.server_address[1]}/"
        master, slave = os.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        # Standard output and error on the terminal, as a person at it sees them.
        process = subprocess.Popen([CLI, "--url", url, "--timeout", "60000", "log", "follow"], stdin=slave,
                                   stdout=slave, stderr=slave, env=tool_environment(KESTROW_PASSWORD=PASSWORD),
                                   preexec_fn=take_terminal, pass_fds=(slave,))
        os.close(slave)
        deadline = time.time() + 30
        while endpoint.waiting < 1 and process.poll() is None and time.time() < deadline:
            time.sleep(0.01)
        self.assertEqual(endpoint.waiting, 1, "the poll never reached the server")
        os.write(master, b"\x03")  # Ctrl-C, as typed
        process.wait(timeout=30)  # far less than the poll's 60 s: the call was cancelled
        seen = drain_and_close(master, 0.2).decode("utf-8", "replace")
        self.assertEqual(process.returncode, 130, seen)
        self.assertEqual(seen.replace("^C", "").strip(), "", "a line was shown for the cancelled call")


class PasswordPromptInterrupted(unittest.TestCase):
    def test_ctrl_c_at_the_prompt_gives_the_terminal_its_echo_back(self):
        master, slave = os.openpty()

        def take_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        # Started by something that does not restore the terminal itself (not a shell).
        process = subprocess.Popen([CLI, "players", "--timeout=20000"], stdin=slave, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=tool_environment(KESTROW_URL="http://127.0.0.1:9/"),
                                   preexec_fn=take_terminal, pass_fds=(slave,))
        seen = b""
        deadline = time.time() + 30
        while b"Password: " not in seen and time.time() < deadline:
            if select.select([master], [], [], 0.2)[0]:
                seen += os.read(master, 1024)
        self.assertIn(b"Password: ", seen)
        self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO, "echo is on at the prompt")
        os.write(master, b"\x03")  # Ctrl-C, as typed
        process.communicate(timeout=30)
        process.stdout.close()
        process.stderr.close()
        self.assertEqual(process.returncode, -signal.SIGINT)
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO, "echo stayed off")
        os.close(slave)
        os.close(master)


if __name__ == "__main__":
    unittest.main()
