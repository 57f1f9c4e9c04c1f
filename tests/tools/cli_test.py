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
import ssl
import subprocess
import tempfile
import termios
import threading
import time
import unittest

CLI = os.environ.get("KESTROW_CLI", "build/tools/kestrow")
MOCK = os.environ.get("KESTROW_MOCK", "build/tools/kestrow-mock-server")
PASSWORD = "correct horse"
# Name lookups stay on the machine only where tests/support/loopback-only.sh runs the tests; it
# says so in KESTROW_HERMETIC_LOOKUPS, and where it could not, why in KESTROW_HERMETIC_REASON.
HERMETIC_LOOKUPS = os.environ.get("KESTROW_HERMETIC_LOOKUPS") == "1"
NOT_HERMETIC_REASON = "name lookups would reach this machine's resolver: " + os.environ.get(
    "KESTROW_HERMETIC_REASON", "the tests were not run through tests/support/loopback-only.sh")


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
        self.process.wait(timeout=10)
        if self.process.stderr.closed:
            return self.process.returncode, ""
        log = self.process.stderr.read()
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode, log


def run(*args, password=PASSWORD, url=None, stdin=None, env_extra=None, timeout=30):
    env = {k: v for k, v in os.environ.items()
           if k not in ("KESTROW_URL", "KESTROW_PASSWORD") and not k.lower().endswith("_proxy")}
    if password is not None:
        env["KESTROW_PASSWORD"] = password
    if url is not None:
        env["KESTROW_URL"] = url
    env.update(env_extra or {})
    # A new session has no controlling terminal, so the tool cannot prompt.
    return subprocess.run([CLI, *args], input=stdin, capture_output=True, text=True, env=env,
                          timeout=timeout, start_new_session=True)


class ScriptedHandler(http.server.BaseHTTPRequestHandler):
    """Answers every POST with the server's `reply` after `delay` seconds."""

    def do_POST(self):
        self.server.bodies.append(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        time.sleep(self.server.delay)
        body = self.server.reply.encode()
        try:
            self.send_response(200)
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
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(KESTROW_PASSWORD=PASSWORD, KESTROW_URL=self.mock.url)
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
        seen = b""
        while select.select([master], [], [], 0.2)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        os.close(master)
        return seen.decode()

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
                env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and k != "NO_COLOR"}
                env["KESTROW_URL"] = self.mock.url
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

        env = {k: v for k, v in os.environ.items() if k != "KESTROW_PASSWORD"}
        env["KESTROW_URL"] = self.mock.url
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
        while select.select([master], [], [], 0.1)[0]:
            try:
                seen += os.read(master, 1024)
            except OSError:
                break
        os.close(master)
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
            {"url": self.mock.url, "reply": {"Server": "kestrow mock", "Status": "OK"}, "httpStatus": 200},
            {"url": stopped_url, "error": f"could not connect to {host_port} (connection refused)", "cause": 2},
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

    @staticmethod
    def _wait_until_all_here(endpoint, tool):
        while not endpoint.all_here.is_set():
            if tool.poll() is not None:
                return False
            time.sleep(0.01)
        return True


class ExitStatuses(unittest.TestCase):
    def test_each_cause_has_its_status(self):
        slow = ScriptedServer("{}", delay=3)
        html = ScriptedServer("<html>not json</html>")
        self.addCleanup(slow.stop)
        self.addCleanup(html.stop)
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
            ("unusable URL", ["ping"], "gopher0://127.0.0.1/", 1, "gopher0://127.0.0.1/: the transfer failed: Protocol"),
            ("empty URL", ["--url", "", "ping"], None, 1, "kestrow: no URL given (an empty --url)"),
            ("timeout option", ["--timeout", "3500", "ping"], slow.url, 0, ""),
        ]
        for name, args, url, status, message in cases:
            with self.subTest(name):
                result = run(*args, url=url, env_extra={"PYTHONIOENCODING": "surrogateescape"})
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

    def test_zsh_completion_offers_commands_and_sub_words(self):
        script = run("--completion", "zsh").stdout
        self.assertTrue(script.startswith("#compdef kestrow\n"))
        def complete(*words):
            # compadd and compdef stand in for zsh's completion system, which needs a terminal.
            probe = ("compdef() { :; }; compadd() { while [[ $1 != -- ]]; do shift; done; shift; print -l -- \"$@\"; }\n"
                     + script + "\nwords=(" + " ".join(["kestrow", *words]) + f"); CURRENT={len(words) + 1}; "
                     f"PREFIX={words[-1]!r}; _kestrow")
            return subprocess.run(["zsh", "-f", "-c", probe], capture_output=True, text=True).stdout.split()
        self.assertEqual(complete("log", ""), ["get", "delete", "live", "follow"])
        self.assertEqual(complete("config", ""), ["get", "push"])
        self.assertIn("players", complete(""))
        self.assertIn("--version", complete("--"))

    def test_bash_completion_offers_commands_sub_words_and_options(self):
        script = run("--completion", "bash").stdout
        def complete(*words):
            probe = (script + "\nCOMP_WORDS=(" + " ".join(["kestrow", *words]) + "); "
                     f"COMP_CWORD={len(words)}; _kestrow; echo \"${{COMPREPLY[@]}}\"")
            return subprocess.run(["bash", "-c", probe], capture_output=True, text=True).stdout.split()
        self.assertEqual(complete("an"), ["announce"])
        self.assertEqual(complete("log", "f"), ["follow"])
        self.assertEqual(complete("config", ""), ["get", "push"])
        self.assertIn("--version", complete("--ver"))


class Version(unittest.TestCase):
    def test_version_names_the_tool_and_the_loaded_library(self):
        result = run("--version")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"^kestrow \d+\.\d+\.\d+ \(library \d+\.\d+\.\d+\)\n$")


class MockEndpointOptions(unittest.TestCase):
    def mock(self, *args):
        return subprocess.run([MOCK, *args], capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, KESTROW_PASSWORD="pw"))

    def test_a_port_that_is_not_a_number_from_0_to_65535_is_a_usage_error(self):
        for port in ("abc", "-1", "65536", "", "80x"):
            result = self.mock("--port", port)
            self.assertEqual(result.returncode, 2, port)
            self.assertIn("--port", result.stderr)

    def test_a_busy_port_is_refused_with_the_systems_reason(self):
        first = MockServer()
        self.addCleanup(first.stop)
        port = first.url.split(":")[2].strip("/")
        result = self.mock("--port", port)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"127.0.0.1:{port}: Address already in use", result.stderr)

if __name__ == "__main__":
    unittest.main()
