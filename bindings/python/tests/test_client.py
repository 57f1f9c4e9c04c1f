"""Tests of the Python binding against a recording server and the mock endpoint, both on
loopback. KESTROW_LIBRARY names the library under test; KESTROW_MOCK the mock endpoint."""

import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

# Every request of these tests goes to loopback, whatever proxy the environment names.
for _name in [n for n in os.environ if n.lower().endswith("_proxy")]:
    del os.environ[_name]
os.environ["no_proxy"] = os.environ["NO_PROXY"] = "*"

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import kestrow  # noqa: E402

MOCK = os.environ.get("KESTROW_MOCK")
# Name lookups stay on the machine only where tests/support/loopback-only.sh runs the tests; it
# says so in KESTROW_HERMETIC_LOOKUPS, and where it could not, why in KESTROW_HERMETIC_REASON.
HERMETIC_LOOKUPS = os.environ.get("KESTROW_HERMETIC_LOOKUPS") == "1"
NOT_HERMETIC_REASON = "name lookups would reach this machine's resolver: " + os.environ.get(
    "KESTROW_HERMETIC_REASON", "the tests were not run through tests/support/loopback-only.sh")


class Recorder(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        server = self.server
        server.bodies.append(body)
        server.arrived.set()
        if server.hold is not None:
            server.hold.wait(10)
        time.sleep(server.delay)
        reply = server.reply
        try:
            self.send_response(server.status)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
        except OSError:
            pass

    def log_message(self, *args):
        pass


class RecordingServer:
    def __init__(self, reply=b"{}", status=200, delay=0.0):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        self.httpd.daemon_threads = True
        self.httpd.bodies, self.httpd.reply = [], reply
        self.httpd.status, self.httpd.delay = status, delay
        # arrived: set when a request has come in; hold, when set to an Event, keeps each
        # answer back until the test sets it.
        self.httpd.arrived, self.httpd.hold = threading.Event(), None
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/admin"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    @property
    def bodies(self):
        return self.httpd.bodies

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class RequestsReachTheServerAsTheLibraryBuildsThem(unittest.TestCase):
    def setUp(self):
        self.server = RecordingServer(b'{"ok": true}')
        self.addCleanup(self.server.stop)
        self.client = kestrow.Client(self.server.url, password="pw")
        self.addCleanup(self.client.close)

    def test_every_method(self):
        c = self.client
        cases = [
            (c.ping, b'{"RequestType":"PingServer"}'),
            (lambda: c.raw('{"x": 1}'), b'{"x": 1}'),
            (c.chat, b'{"RequestType":"ChatSync", "Password":"pw"}'),
            (c.players, b'{"Password":"pw","RequestType":"PlayerSync"}'),
            (c.game, b'{"Password":"pw","RequestType":"GameSync"}'),
            (c.disconnect_all, b'{"Password":"pw","RequestType":"DisconnectAll"}'),
            (c.next_game, b'{"Password":"pw","RequestType":"LoadNextGame"}'),
            (c.restart, b'{"Password":"pw","RequestType":"Restart"}'),
            (c.logs, b'{"Password":"pw","RequestType":"ListLogFiles"}'),
            (c.mods, b'{"Password":"pw","RequestType":"GetModList"}'),
            (c.config, b'{"Password":"pw","RequestType":"ConfigSync"}'),
            (lambda: c.announce("hi"), b'{"Announcement":"hi","Password":"pw","RequestType":"Announce"}'),
            (lambda: c.say("yo"), b'{"Message":"yo","Password":"pw","RequestType":"ServerChat"}'),
            (lambda: c.state("3"), b'{"NewState":"3","Password":"pw","RequestType":"StateChange"}'),
            (lambda: c.log("a.log"), b'{"LogFileName":"a.log","Password":"pw","RequestType":"GetLogFile"}'),
            (lambda: c.delete_log("a.log"),
             b'{"LogFileName":"a.log","Password":"pw","RequestType":"DeleteLogFile"}'),
            (lambda: c.live_log(-5), b'{"Password":"pw","RequestType":"LiveLogSync","StartIndex":-5}'),
            (lambda: c.kick("1", "2"), b'{"Password":"pw","PlayerIDs":["1","2"],"RequestType":"KickPlayer"}'),
            (lambda: c.blacklist("7"), b'{"Password":"pw","PlayerIDs":["7"],"RequestType":"BlacklistPlayer"}'),
            (lambda: c.unblacklist(), b'{"Password":"pw","RequestType":"UnBlacklistPlayer"}'),
            (lambda: c.ban("8"), b'{"Password":"pw","PlayerIDs":["8"],"RequestType":"BlacklistPlayer"}'),
            (lambda: c.unban("8"), b'{"Password":"pw","PlayerIDs":["8"],"RequestType":"UnBlacklistPlayer"}'),
            (lambda: c.push_config([{"b": 1, "a": "\u00e9"}, None, 2.5]),
             '{"Password":"pw","RequestType":"ConfigSync","config_items":{"items":[{"a":"\u00e9","b":1},null,2.5]}}'
             .encode()),
            (lambda: c.push_config([]),
             b'{"Password":"pw","RequestType":"ConfigSync","config_items":{"items":null}}'),
        ]
        for call, body in cases:
            with self.subTest(body=body):
                self.assertEqual(call(), {"ok": True})
                self.assertEqual(self.server.bodies[-1], body)

    def test_str_and_bytes_passwords(self):
        self.client.players(password="p\u00e4ss")
        self.assertEqual(self.server.bodies[-1], '{"Password":"p\u00e4ss","RequestType":"PlayerSync"}'.encode())
        self.client.chat(password=b"\xff")
        self.assertEqual(self.server.bodies[-1], b'{"RequestType":"ChatSync", "Password":"\xff"}')
        with self.assertRaises(kestrow.BadRequest) as caught:
            self.client.players(password=b"\xff")
        self.assertEqual(caught.exception.text, "Invalid UTF-8 in request text")
        self.assertEqual(caught.exception.http_status, 0)
        with self.assertRaises(TypeError):
            kestrow.Client(self.server.url).players()


class Failures(unittest.TestCase):
    def expect(self, error, call, url):
        with kestrow.Client(url, password="pw", timeout=0.5) as client:
            with self.assertRaises(error) as caught:
                call(client)
        return caught.exception

    def test_an_exception_per_cause(self):
        slow = RecordingServer(delay=2)
        html = RecordingServer(b"<html>")
        denied = RecordingServer(b'{"Error":"wrong password"}', status=401)
        for server in (slow, html, denied):
            self.addCleanup(server.stop)
        closed = RecordingServer()
        closed_url = closed.url
        closed.stop()
        self.assertEqual(self.expect(kestrow.Timeout, kestrow.Client.ping, slow.url).text,
                         "Connection Timed Out")
        self.expect(kestrow.ConnectFailed, kestrow.Client.ping, closed_url)
        self.expect(kestrow.TransferFailed, kestrow.Client.ping, "gopher0://127.0.0.1/")
        bad = self.expect(kestrow.BadReply, kestrow.Client.ping, html.url)
        self.assertEqual((bad.text, bad.http_status), ("Json parse failed, invalid server response", 200))
        self.expect(kestrow.BadRequest, lambda c: c.push_config([float("nan")]), html.url)
        http = self.expect(kestrow.HttpError, kestrow.Client.players, denied.url)
        self.assertEqual((http.http_status, http.reply), (401, {"Error": "wrong password"}))

    @unittest.skipUnless(HERMETIC_LOOKUPS, NOT_HERMETIC_REASON)
    def test_a_name_that_does_not_resolve(self):
        error = self.expect(kestrow.NameNotResolved, kestrow.Client.ping, "http://kestrow-test.invalid/")
        self.assertIsInstance(error, kestrow.Unreachable)
        self.assertEqual((error.text, error.http_status), ("Connection Timed Out", 0))

    def test_reads_are_retried_with_a_larger_buffer_and_writes_are_not(self):
        big = json.dumps({"Lines": ["x" * 100] * 100}).encode()
        server = RecordingServer(big)
        self.addCleanup(server.stop)
        with kestrow.Client(server.url, password="pw", buffer_size=256) as client:
            self.assertEqual(len(client.log("big.log")["Lines"]), 100)
            self.assertEqual(len(server.bodies), 2)
            with self.assertRaises(kestrow.ReplyTooLarge) as caught:
                client.kick("1")
            self.assertEqual(caught.exception.text, "Response too large")
            self.assertEqual(len(server.bodies), 3, "a request that changes state was sent twice")
            self.assertEqual(client.ping(), json.loads(big), "the client keeps working")

    def test_a_client_used_from_two_threads_at_once_raises(self):
        server = RecordingServer()
        self.addCleanup(server.stop)
        server.httpd.hold = threading.Event()
        client = kestrow.Client(server.url, password="pw", timeout=20)
        self.addCleanup(client.close)
        first = threading.Thread(target=client.ping)
        first.start()
        self.assertTrue(server.httpd.arrived.wait(10), "the first call never reached the server")
        with self.assertRaises(kestrow.ClientBusy):
            client.ping()
        server.httpd.hold.set()
        first.join()
        server.httpd.hold = None
        self.assertEqual(client.ping(), {})

    def test_closed_client(self):
        server = RecordingServer()
        self.addCleanup(server.stop)
        client = kestrow.Client(server.url)
        client.close()
        client.close()
        with self.assertRaises(ValueError):
            client.ping()


class ArgumentsAndErrors(unittest.TestCase):
    def test_everything_raised_derives_from_error(self):
        for name in ("Unreachable", "Timeout", "ConnectFailed", "NameNotResolved", "TlsFailed", "TransferFailed",
                     "BadReply", "BadRequest", "ReplyTooLarge", "InvalidArgument", "InternalError", "HttpError",
                     "WrongPassword", "ClientBusy", "LibraryNotFound"):
            self.assertTrue(issubclass(getattr(kestrow, name), kestrow.Error), name)
        for name in ("Timeout", "ConnectFailed", "NameNotResolved", "TlsFailed"):
            self.assertTrue(issubclass(getattr(kestrow, name), kestrow.Unreachable), name)
        self.assertTrue(issubclass(kestrow.WrongPassword, kestrow.HttpError))
        with self.assertRaises(kestrow.Unreachable):
            kestrow.Client("http://127.0.0.1:1/", password="pw").ping()

    def test_a_refused_password_raises_wrong_password(self):
        for status in (401, 403):
            server = RecordingServer(b'{"error": "wrong password"}', status=status)
            self.addCleanup(server.stop)
            with kestrow.Client(server.url, password="pw") as client:
                with self.assertRaises(kestrow.WrongPassword) as caught:
                    client.players()
                self.assertEqual(caught.exception.http_status, status)
                self.assertEqual(caught.exception.reply, {"error": "wrong password"})

    def test_arguments_the_library_cannot_take_raise_before_anything_is_sent(self):
        server = RecordingServer()
        self.addCleanup(server.stop)
        with kestrow.Client(server.url, password="pw") as client:
            for start in (1 << 31, -(1 << 31) - 1):
                with self.assertRaises(OverflowError):
                    client.live_log(start)
            with self.assertRaises(TypeError):
                client.live_log("3")
            for items in ({"Key": "A"}, "items", b"items"):
                with self.assertRaises(TypeError):
                    client.push_config(items)
        with self.assertRaises(OverflowError):
            kestrow.Client(server.url, buffer_size=1 << 40)
        self.assertEqual(server.bodies, [])

    def test_url_and_password_come_from_the_environment_as_for_the_tool(self):
        server = RecordingServer()
        self.addCleanup(server.stop)
        saved = {name: os.environ.get(name) for name in ("KESTROW_URL", "KESTROW_PASSWORD")}
        self.addCleanup(lambda: [os.environ.pop(n, None) if v is None else os.environ.__setitem__(n, v)
                                 for n, v in saved.items()])
        os.environ["KESTROW_URL"], os.environ["KESTROW_PASSWORD"] = server.url, "from-env"
        with kestrow.Client() as client:
            client.players()
        self.assertEqual(server.bodies[-1], b'{"Password":"from-env","RequestType":"PlayerSync"}')
        del os.environ["KESTROW_URL"]
        with self.assertRaises(TypeError):
            kestrow.Client()

    def test_ctrl_c_interrupts_a_call_within_the_transfer_limit(self):
        server = RecordingServer()
        self.addCleanup(server.stop)
        server.httpd.hold = threading.Event()
        self.addCleanup(server.httpd.hold.set)
        code = ("import sys, kestrow\n"
                "c = kestrow.Client(sys.argv[1], timeout=2)\n"
                "try:\n    c.ping()\nexcept KeyboardInterrupt:\n    print('interrupted')\n")
        env = dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(__file__), ".."))
        process = subprocess.Popen([sys.executable, "-c", code, server.url], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env, text=True)
        self.assertTrue(server.httpd.arrived.wait(20), "the call never reached the server")
        process.send_signal(signal.SIGINT)
        # The interrupt takes effect when the call returns: at the latest when its 2 s limit ends.
        out, err = process.communicate(timeout=20)
        self.assertEqual(out.strip(), "interrupted", err)

    def test_the_library_is_loaded_once_and_reports_its_version(self):
        from kestrow import _library
        first = kestrow.Client("http://127.0.0.1:9/")
        second = kestrow.Client("http://127.0.0.1:9/")
        self.assertIs(first._lib, second._lib)
        self.assertIs(_library.load(), first._lib)
        self.assertRegex(kestrow.library_version(), r"^\d+\.\d+\.\d+$")
        first.close()
        second.close()


class LibraryLoading(unittest.TestCase):
    def run_python(self, code, env):
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              env=env, cwd=os.path.join(os.path.dirname(__file__), ".."))

    def test_found_through_the_environment_variable(self):
        result = self.run_python("import kestrow; print(kestrow.Client('http://127.0.0.1:9/')._handle > 0)",
                                 dict(os.environ))
        self.assertEqual(result.stdout.strip(), "True", result.stderr)

    def test_a_clear_error_names_what_was_tried(self):
        env = dict(os.environ, KESTROW_LIBRARY="/nonexistent/libkestrow.so")
        result = self.run_python("import kestrow; kestrow.Client('http://127.0.0.1:9/')", env)
        self.assertIn("LibraryNotFound", result.stderr)
        self.assertIn("/nonexistent/libkestrow.so (KESTROW_LIBRARY)", result.stderr)
        with self.assertRaises(kestrow.LibraryNotFound):
            kestrow.Client("http://127.0.0.1:9/", library="/nonexistent/other.so")


@unittest.skipUnless(MOCK, "KESTROW_MOCK names no mock endpoint")
class AgainstTheMockEndpoint(unittest.TestCase):
    def start_mock(self):
        """Starts the mock endpoint on a free loopback port; returns its URL."""
        env = dict(os.environ, KESTROW_PASSWORD="mock-pw")
        mock = subprocess.Popen([MOCK], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        self.addCleanup(mock.wait)
        self.addCleanup(mock.send_signal, signal.SIGTERM)
        self.addCleanup(mock.stdout.close)
        return mock.stdout.readline().split()[2]

    def test_an_administration_session(self):
        url = self.start_mock()
        with kestrow.Client(url, password="mock-pw") as server:
            self.assertEqual(server.ping()["Status"], "OK")
            first = server.players()["Players"][0]["ID"]
            self.assertEqual(server.kick(first)["Kicked"], [first])
            server.push_config([{"Key": "A", "Value": 1}])
            self.assertEqual(server.config()["config_items"]["items"], [{"Key": "A", "Value": 1}])
            self.assertIn("Lines", server.live_log(0))
            with self.assertRaises(kestrow.HttpError) as caught:
                server.players(password="wrong")
            self.assertEqual(caught.exception.http_status, 401)

    def test_the_tools_names_and_following_the_live_log(self):
        url = self.start_mock()
        with kestrow.Client(url, password="mock-pw") as server:
            name = server.logs()["LogFiles"][0]
            self.assertEqual(server.log_get(name), server.log(name))
            server.config_push([{"Key": "B"}])
            self.assertEqual(server.config_get()["config_items"]["items"], [{"Key": "B"}])
            self.assertEqual(server.log_live(1)["Lines"], server.live_log(0)["Lines"][1:])
            self.assertIn("Deleted", json.dumps(server.log_delete(name)))
            # Each line once: the second poll brings only what the announcement added.
            follow = server.log_follow(interval=0.1, polls=2)
            first_lines = server.live_log(0)["Lines"]
            self.assertEqual([next(follow) for _ in first_lines], first_lines)
            server.announce("hello")
            self.assertEqual(list(follow), ["Announce -> 200"])
            with self.assertRaises(ValueError):
                next(server.log_follow(interval=0.01))


if __name__ == "__main__":
    unittest.main()
