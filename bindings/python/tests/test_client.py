"""Tests of the Python package against a recording server and the mock endpoint, both on
loopback. KESTROW_LIBRARY names the library under test; KESTROW_MOCK the mock endpoint."""

import copy
import http.server
import json
import math
import os
import pickle
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# Every request of these tests goes to loopback, whatever proxy the environment names.
for _name in [n for n in os.environ if n.lower().endswith("_proxy")]:
    del os.environ[_name]
os.environ["no_proxy"] = os.environ["NO_PROXY"] = "*"
for _name in ("KESTROW_URL", "KESTROW_PASSWORD"):
    os.environ.pop(_name, None)

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.dirname(HERE)
REPOSITORY = os.path.dirname(os.path.dirname(PACKAGE))
sys.path.insert(0, PACKAGE)
import kestrow  # noqa: E402

OPERATIONS = json.load(open(os.path.join(REPOSITORY, "src", "requests", "operations.json")))["operations"]


def mock_path():
    path = os.environ.get("KESTROW_MOCK")
    if not path:
        raise AssertionError("KESTROW_MOCK must name the mock endpoint (ctest sets it)")
    return path
# Name lookups stay on the machine only where tests/support/loopback-only.sh runs the tests; it
# says so in KESTROW_HERMETIC_LOOKUPS, and where it could not, why in KESTROW_HERMETIC_REASON.
HERMETIC_LOOKUPS = os.environ.get("KESTROW_HERMETIC_LOOKUPS") == "1"
NOT_HERMETIC_REASON = "name lookups would reach this machine's resolver: " + os.environ.get(
    "KESTROW_HERMETIC_REASON", "the tests were not run through tests/support/loopback-only.sh")


class Recorder(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        server = self.server
        with server.guard:
            server.bodies.append(body)
            server.running += 1
            server.most_at_once = max(server.most_at_once, server.running)
        server.arrived.set()
        if server.hold is not None:
            server.hold.wait(30)
        time.sleep(server.delay)
        with server.guard:
            server.running -= 1
        reply = server.reply(body) if callable(server.reply) else server.reply
        try:
            self.send_response(server.status)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
        except OSError:
            pass

    def log_message(self, *args):
        pass


class Endpoint(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # hundreds of calls may connect at once


class RecordingServer:
    """Records every request body; answers with `reply` (bytes, or a function of the request
    body); `hold`, when set to an Event, keeps each answer back until it is set; `most_at_once`
    counts the requests it held at the same time."""

    def __init__(self, reply=b"{}", status=200, delay=0.0):
        self.httpd = Endpoint(("127.0.0.1", 0), Recorder)
        self.httpd.bodies, self.httpd.reply = [], reply
        self.httpd.status, self.httpd.delay = status, delay
        self.httpd.guard, self.httpd.running, self.httpd.most_at_once = threading.Lock(), 0, 0
        self.httpd.arrived, self.httpd.hold = threading.Event(), None
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/admin"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    @property
    def bodies(self):
        return self.httpd.bodies

    def stop(self):
        if self.httpd.hold is not None:
            self.httpd.hold.set()
        self.httpd.shutdown()
        self.httpd.server_close()


def start_mock(test, password="mock-pw"):
    """Starts the mock endpoint on a free loopback port; returns its URL."""
    env = dict(os.environ, KESTROW_PASSWORD=password)
    mock = subprocess.Popen([mock_path()], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    test.addCleanup(mock.wait)
    test.addCleanup(mock.send_signal, signal.SIGTERM)
    test.addCleanup(mock.stdout.close)
    return mock.stdout.readline().split()[2]


def served(test, *args, **kwargs):
    server = RecordingServer(*args, **kwargs)
    test.addCleanup(server.stop)
    return server


# One call of each operation of the table, by its name in this package.
ARGUMENTS = {(): (), ("ID...",): ("1",), ("TEXT",): ("x",), ("NAME",): ("a.log",), ("NEW",): ("2",), ("START",): (0,),
             ("ITEMS",): ([1],)}


def call_operation(client, operation, name=None):
    method = getattr(client, name or operation["python"][0])
    arguments = ARGUMENTS[tuple(operation["arguments"])]
    if operation["tool"] == "log follow":
        return list(method(*arguments, polls=1))
    return method(*arguments)


class RequestsReachTheServerAsTheLibraryBuildsThem(unittest.TestCase):
    def setUp(self):
        self.server = served(self, b'{"ok": true, "ID": 76561198000000002}')
        self.client = kestrow.Client(self.server.url, password="pw")
        self.addCleanup(self.client.close)

    def test_every_method(self):
        c = self.client
        reply = {"ok": True, "ID": 76561198000000002}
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
            (c.config_get, b'{"Password":"pw","RequestType":"ConfigSync"}'),
            (lambda: c.announce("hi"), b'{"Announcement":"hi","Password":"pw","RequestType":"Announce"}'),
            (lambda: c.say("yo"), b'{"Message":"yo","Password":"pw","RequestType":"ServerChat"}'),
            (lambda: c.state("3"), b'{"NewState":"3","Password":"pw","RequestType":"StateChange"}'),
            (lambda: c.log_get("a.log"), b'{"LogFileName":"a.log","Password":"pw","RequestType":"GetLogFile"}'),
            (lambda: c.log_delete("a.log"),
             b'{"LogFileName":"a.log","Password":"pw","RequestType":"DeleteLogFile"}'),
            (lambda: c.log_live(-5), b'{"Password":"pw","RequestType":"LiveLogSync","StartIndex":-5}'),
            (lambda: c.kick("1", "2"), b'{"Password":"pw","PlayerIDs":["1","2"],"RequestType":"KickPlayer"}'),
            (lambda: c.kick(76561198000000002),
             b'{"Password":"pw","PlayerIDs":["76561198000000002"],"RequestType":"KickPlayer"}'),
            (lambda: c.ban("7"), b'{"Password":"pw","PlayerIDs":["7"],"RequestType":"BlacklistPlayer"}'),
            (lambda: c.unban(), b'{"Password":"pw","RequestType":"UnBlacklistPlayer"}'),
            (lambda: c.config_push([{"b": 1, "a": "\u00e9"}, None, 2.5, 76561198000000002]),
             '{"Password":"pw","RequestType":"ConfigSync","config_items":{"items":[{"a":"\u00e9","b":1},null,2.5,'
             '76561198000000002]}}'.encode()),
            (lambda: c.config_push({"config_items": {"items": [{"Key": "A"}]}}),
             b'{"Password":"pw","RequestType":"ConfigSync","config_items":{"items":[{"Key":"A"}]}}'),
            (lambda: c.config_push([]),
             b'{"Password":"pw","RequestType":"ConfigSync","config_items":{"items":null}}'),
        ]
        for call, body in cases:
            with self.subTest(body=body):
                self.assertEqual(call(), reply)
                self.assertEqual(self.server.bodies[-1], body)
        self.assertEqual(len(self.server.bodies), len(cases))

    def test_str_and_bytes_passwords(self):
        self.client.players(password="p\u00e4ss")
        self.assertEqual(self.server.bodies[-1], '{"Password":"p\u00e4ss","RequestType":"PlayerSync"}'.encode())
        self.client.chat(password=b"\xff")
        self.assertEqual(self.server.bodies[-1], b'{"RequestType":"ChatSync", "Password":"\xff"}')
        with self.assertRaises(kestrow.BadRequest) as caught:
            self.client.players(password=b"\xff")
        self.assertEqual(caught.exception.text, "Invalid UTF-8 in request text")
        self.assertEqual(caught.exception.http_status, 0)
        with self.assertRaises(kestrow.ArgumentTypeError):
            kestrow.Client(self.server.url).players()


class TheOneTableOfOperations(unittest.TestCase):
    """src/requests/operations.json names every operation in this package."""

    def test_every_name_of_the_table_is_a_method_and_later_names_are_the_first(self):
        for operation in OPERATIONS:
            first, *older = operation["python"]
            with self.subTest(operation=operation["tool"]):
                self.assertTrue(callable(getattr(kestrow.Client, first, None)), first)
                for name in older:
                    self.assertIs(getattr(kestrow.Client, name), getattr(kestrow.Client, first), name)

    def test_the_client_has_no_operation_the_table_lacks(self):
        named = {name for operation in OPERATIONS for name in operation["python"]}
        public = {name for name in vars(kestrow.Client) if not name.startswith("_") and callable(vars(kestrow.Client)[name])}
        self.assertEqual(public - {"close"}, named)

    def test_every_operation_is_sent_once_and_a_reply_larger_than_the_buffer_comes_back_whole(self):
        # Reads and writes alike: a reply that does not fit is copied out of the library, never
        # fetched by sending the request again.
        big = {"Lines": ["x" * 1000] * 50, "NextIndex": 50}
        server = served(self, json.dumps(big).encode())
        with kestrow.Client(server.url, password="pw", buffer_size=256) as client:
            for operation in OPERATIONS:
                with self.subTest(operation=operation["tool"]):
                    before = len(server.bodies)
                    result = call_operation(client, operation)
                    self.assertEqual(result, big["Lines"] if operation["tool"] == "log follow" else big)
                    self.assertEqual(len(server.bodies) - before, 1, "sent more than once")


class LargeReplies(unittest.TestCase):
    def test_after_a_large_reply_a_say_which_reports_no_length_reads_only_its_own(self):
        # ServerChat tells no length: the package keeps its buffer zero after every reply, also
        # after one whose pages it gave back to the system.
        big = {"Lines": ["y" * 1000] * 3000}
        server = served(self, json.dumps(big).encode())
        with kestrow.Client(server.url, password="pw") as client:
            self.assertEqual(client.log_get("big.log"), big)
            server.httpd.reply = b'{"Sent": true}'
            self.assertEqual(client.say("hi"), {"Sent": True})
            server.httpd.reply = json.dumps(big).encode()
            self.assertEqual(client.players(), big)
            self.assertEqual(len(server.bodies), 3)


class Failures(unittest.TestCase):
    def expect(self, error, call, url, timeout=0.5):
        with kestrow.Client(url, password="pw", timeout=timeout) as client:
            with self.assertRaises(error) as caught:
                call(client)
        return caught.exception

    def test_each_cause_raises_its_class_with_a_message_that_explains_it(self):
        slow, html = served(self, delay=2), served(self, b"<html>\xc3\xa9")
        closed = RecordingServer()
        closed.stop()
        cases = [
            (kestrow.Timeout, kestrow.Client.ping, slow.url, "Connection Timed Out", r"[Tt]imeout|timed out"),
            (kestrow.ConnectFailed, kestrow.Client.ping, closed.url, "Connection Timed Out", r"connect"),
            (kestrow.TransferFailed, kestrow.Client.ping, "gopher0://127.0.0.1/", "Connection Timed Out", r"gopher0"),
            (kestrow.BadReply, kestrow.Client.ping, html.url, "Json parse failed, invalid server response",
             r"not JSON \(8 bytes\): <html>"),
            (kestrow.BadRequest, lambda c: c.players(password=b"\xff"), html.url, "Invalid UTF-8 in request text",
             r"Invalid UTF-8"),
        ]
        for kind, call, url, text, detail in cases:
            with self.subTest(kind=kind.__name__):
                error = self.expect(kind, call, url)
                self.assertEqual(error.text, text)
                self.assertEqual(error.url, url)
                self.assertTrue(str(error).startswith(f"{error.operation} {url}: "), str(error))
                self.assertRegex(str(error), detail)
                self.assertIsInstance(error, kestrow.Error)
                again = pickle.loads(pickle.dumps(error))
                self.assertIs(type(again), kind)
                self.assertEqual((str(again), again.text, again.cause, again.url), (str(error), text, error.cause, url))

    def test_an_untrusted_certificate_fails_and_a_ca_file_trusts_it(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        key, cert = os.path.join(scratch, "key.pem"), os.path.join(scratch, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert], check=True,
                       capture_output=True)
        server = served(self, b'{"secure": true}')
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.httpd.socket = context.wrap_socket(server.httpd.socket, server_side=True)
        url = server.url.replace("http://", "https://")
        error = self.expect(kestrow.TlsFailed, kestrow.Client.ping, url, timeout=20)
        self.assertRegex(str(error), r"certificate")
        with kestrow.Client(url, ca_file=cert, timeout=20) as client:
            self.assertEqual(client.ping(), {"secure": True})

    @unittest.skipUnless(HERMETIC_LOOKUPS, NOT_HERMETIC_REASON)
    def test_a_name_that_does_not_resolve(self):
        error = self.expect(kestrow.NameNotResolved, kestrow.Client.ping, "http://kestrow-test.invalid/")
        self.assertIsInstance(error, kestrow.Unreachable)
        self.assertEqual((error.text, error.http_status), ("Connection Timed Out", 0))
        self.assertRegex(str(error), r"resolve")

    def test_the_url_in_a_message_leaves_its_password_out(self):
        closed = RecordingServer()
        closed.stop()
        url = closed.url.replace("http://", "http://admin:secret@")
        error = self.expect(kestrow.ConnectFailed, kestrow.Client.ping, url)
        self.assertNotIn("secret", str(error))
        with kestrow.Client(url) as client:
            self.assertEqual(repr(client), f"<kestrow.Client {closed.url} open>")
        self.assertIn(closed.url, str(error))

    def test_http_errors_and_a_refused_password(self):
        for status, kind in ((400, kestrow.HttpError), (401, kestrow.WrongPassword), (403, kestrow.WrongPassword)):
            server = served(self, b'{"Error": "no"}', status=status)
            error = self.expect(kind, kestrow.Client.players, server.url)
            self.assertEqual((error.http_status, error.reply), (status, {"Error": "no"}))
            self.assertIn(f"HTTP {status}", str(error))
            self.assertIsInstance(pickle.loads(pickle.dumps(error)), kind)
            self.assertEqual(pickle.loads(pickle.dumps(error)).reply, {"Error": "no"})

    def test_a_call_after_close_raises_client_closed(self):
        client = kestrow.Client("http://127.0.0.1:9/")
        client.close()
        client.close()
        with self.assertRaises(kestrow.ClientClosed) as caught:
            client.ping()
        self.assertIsInstance(caught.exception, kestrow.Error)


class SharingAndLifetime(unittest.TestCase):
    def test_close_waits_for_the_call_in_flight(self):
        # Closing from another thread while a call runs used to free the handle under it.
        for _ in range(5):
            server = served(self, b'{"late": 1}')
            server.httpd.hold = threading.Event()
            client = kestrow.Client(server.url, timeout=20)
            results = []
            caller = threading.Thread(target=lambda: results.append(client.ping()))
            caller.start()
            self.assertTrue(server.httpd.arrived.wait(20))
            closer = threading.Thread(target=client.close)
            closer.start()
            closer.join(0.1)
            self.assertTrue(closer.is_alive(), "close() returned while a call was running")
            server.httpd.hold.set()
            caller.join(20)
            closer.join(20)
            self.assertEqual(results, [{"late": 1}])
            with self.assertRaises(kestrow.ClientClosed):
                client.ping()

    def test_threads_sharing_a_client_take_turns(self):
        server = served(self, b"[1]", delay=0.02)
        client = kestrow.Client(server.url, password="pw", timeout=20)
        self.addCleanup(client.close)
        results, errors = [], []

        def work():
            try:
                for _ in range(5):
                    results.append(client.players())
            except Exception as error:  # reported below
                errors.append(error)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        self.assertEqual(errors, [])
        self.assertEqual(results, [[1]] * 20)
        self.assertEqual(server.httpd.most_at_once, 1)

    @unittest.skipUnless(hasattr(os, "fork"), "no os.fork on this platform")
    def test_a_child_forked_while_another_thread_calls_does_not_hang_on_the_client(self):
        # The thread that held the Client's lock does not exist in the child: waiting for it
        # would hang the child for ever. The child's call gets a reply, or the library's own
        # answer for a handle that was in a call when the process was copied (ClientBusy).
        server = served(self, b'{"child": true}')
        held = server.httpd.hold = threading.Event()
        client = kestrow.Client(server.url, timeout=20)
        self.addCleanup(client.close)
        caller = threading.Thread(target=client.ping)
        caller.start()
        self.assertTrue(server.httpd.arrived.wait(20))
        server.httpd.hold = None  # the child's request is answered at once
        read, write = os.pipe()
        child = os.fork()
        if child == 0:
            try:
                try:
                    os.write(write, json.dumps(client.ping()).encode())
                except BaseException as error:
                    os.write(write, json.dumps(repr(error)).encode())
            finally:
                os._exit(0)
        os.close(write)
        deadline = time.monotonic() + 30
        while os.waitpid(child, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
                self.fail("the child hung on the Client's lock")
            time.sleep(0.01)
        with os.fdopen(read) as pipe:
            outcome = json.loads(pipe.read() or "null")
        self.assertTrue(outcome == {"child": True} or str(outcome).startswith("ClientBusy("), outcome)
        held.set()
        caller.join(20)

    def test_a_client_cannot_be_copied_or_pickled(self):
        client = kestrow.Client("http://127.0.0.1:9/")
        self.addCleanup(client.close)
        for duplicate in (copy.copy, copy.deepcopy, pickle.dumps):
            with self.subTest(duplicate.__name__):
                with self.assertRaises(kestrow.NotCopyable):
                    duplicate(client)

    def test_ctrl_c_and_a_sigterm_handler_take_effect_during_a_call(self):
        server = served(self)
        server.httpd.hold = threading.Event()
        code = ("import signal, sys, time, kestrow\n"
                "def stop(*_):\n    raise SystemExit('terminated')\n"
                "signal.signal(signal.SIGTERM, stop)\n"
                "c = kestrow.Client(sys.argv[1], timeout=60)\n"
                "try:\n    c.ping()\n"
                "except KeyboardInterrupt:\n    print('interrupted', flush=True)\n"
                "except SystemExit as e:\n    print(e, flush=True)\n")
        env = dict(os.environ, PYTHONPATH=PACKAGE)
        for sent, expected in ((signal.SIGINT, "interrupted"), (signal.SIGTERM, "terminated")):
            with self.subTest(signal=sent.name):
                server.httpd.arrived.clear()
                process = subprocess.Popen([sys.executable, "-c", code, server.url], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, env=env, text=True)
                self.addCleanup(process.kill)
                self.assertTrue(server.httpd.arrived.wait(30), "the call never reached the server")
                started = time.monotonic()
                process.send_signal(sent)
                line = process.stdout.readline().strip()
                elapsed = time.monotonic() - started
                self.assertEqual(line, expected, process.stderr.read() if not line else "")
                # The call's own limit is 60 s: a generous bound shows the signal did not wait for it.
                self.assertLess(elapsed, 10)
                process.communicate(timeout=30)


class ValuesThatCannotBeSent(unittest.TestCase):
    def test_are_refused_with_the_packages_own_error_before_anything_is_sent(self):
        server = served(self)
        client = kestrow.Client(server.url, password="pw")
        self.addCleanup(client.close)
        cases = [
            (kestrow.ArgumentValueError, lambda: client.announce("a\0b")),
            (kestrow.ArgumentValueError, lambda: client.raw(b"{}\0")),
            (kestrow.ArgumentValueError, lambda: client.players(password="p\0w")),
            (kestrow.ArgumentValueError, lambda: client.kick("1", "2\x00")),
            (kestrow.ArgumentValueError, lambda: kestrow.Client("http://127.0.0.1/\0x")),
            (kestrow.ArgumentValueError, lambda: client.config_push([{"Value": float("nan")}])),
            (kestrow.ArgumentValueError, lambda: client.config_push([math.inf])),
            (kestrow.ArgumentValueError, lambda: client.config_push(["\udc80"])),
            (kestrow.ArgumentTypeError, lambda: client.config_push([object()])),
            (kestrow.ArgumentTypeError, lambda: client.config_push({"Key": "A"})),
            (kestrow.ArgumentTypeError, lambda: client.config_push("items")),
            (kestrow.ArgumentTypeError, lambda: client.kick(1.5)),
            (kestrow.ArgumentTypeError, lambda: client.kick(True)),
            (kestrow.ArgumentTypeError, lambda: client.kick("1", False)),
            (kestrow.ArgumentTypeError, lambda: client.log_live(True)),
            (kestrow.ArgumentTypeError, lambda: client.log_live(False)),
            (kestrow.ArgumentTypeError, lambda: client.log_follow(True)),
            (kestrow.ArgumentTypeError, lambda: client.log_follow(polls=True)),
            (kestrow.ArgumentTypeError, lambda: kestrow.Client(server.url, buffer_size=True)),
            (kestrow.ArgumentTypeError, lambda: kestrow.Client(server.url, timeout=True)),
            (kestrow.ArgumentTypeError, lambda: client.log_live("3")),
            (kestrow.ArgumentRangeError, lambda: client.log_live(1 << 31)),
            (kestrow.ArgumentRangeError, lambda: client.log_live(-(1 << 31) - 1)),
            (kestrow.ArgumentValueError, lambda: client.log_follow(interval=0.01)),
            (kestrow.ArgumentRangeError, lambda: client.log_follow(polls=-1)),
            (kestrow.ArgumentRangeError, lambda: kestrow.Client(server.url, buffer_size=0)),
            (kestrow.ArgumentRangeError, lambda: kestrow.Client(server.url, buffer_size=1 << 40)),
            (kestrow.ArgumentValueError, lambda: kestrow.Client(server.url, timeout=-1)),
            (kestrow.ArgumentValueError, lambda: kestrow.Client(server.url, timeout=float("nan"))),
            (kestrow.ArgumentRangeError, lambda: kestrow.Client(server.url, timeout=math.inf)),
        ]
        for kind, call in cases:
            with self.subTest(kind=kind.__name__):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertIsInstance(caught.exception, kestrow.Error)
        self.assertEqual(server.bodies, [])

    def test_a_timeout_of_zero_means_the_default_as_for_the_tool(self):
        server = served(self)
        with kestrow.Client(server.url, timeout=0) as client:
            self.assertEqual(client.ping(), {})


class Environment(unittest.TestCase):
    def test_url_and_password_come_from_the_environment_as_for_the_tool(self):
        server = served(self)
        self.addCleanup(lambda: [os.environ.pop(n, None) for n in ("KESTROW_URL", "KESTROW_PASSWORD")])
        os.environ["KESTROW_URL"], os.environ["KESTROW_PASSWORD"] = server.url, "from-env"
        with kestrow.Client() as client:
            client.players()
        self.assertEqual(server.bodies[-1], b'{"Password":"from-env","RequestType":"PlayerSync"}')
        del os.environ["KESTROW_URL"]
        with self.assertRaises(kestrow.ArgumentTypeError):
            kestrow.Client()

    def test_one_version_for_the_package_its_metadata_and_the_library(self):
        pyproject = open(os.path.join(PACKAGE, "pyproject.toml"), encoding="utf-8").read()
        self.assertEqual(re.search(r'^version = "([^"]+)"', pyproject, re.M).group(1), kestrow.__version__)
        self.assertEqual(kestrow.library_version(), kestrow.__version__)
        header = open(os.path.join(REPOSITORY, "include", "kestrow.h"), encoding="utf-8").read()
        numbers = [re.search(rf"#define KESTROW_VERSION_{part} (\d+)", header).group(1)
                   for part in ("MAJOR", "MINOR", "PATCH")]
        self.assertEqual(".".join(numbers), kestrow.__version__)

    def test_the_package_carries_the_repositorys_licence(self):
        licence = open(os.path.join(REPOSITORY, "LICENSE"), encoding="utf-8").read()
        self.assertEqual(open(os.path.join(PACKAGE, "LICENSE"), encoding="utf-8").read(), licence)
        self.assertTrue(licence.startswith("MIT License"))
        self.assertIn('license = {text = "MIT"}', open(os.path.join(PACKAGE, "pyproject.toml")).read())

    def test_the_library_is_loaded_once(self):
        from kestrow import _library
        first = kestrow.Client("http://127.0.0.1:9/")
        second = kestrow.Client("http://127.0.0.1:9/")
        self.assertIs(first._lib, second._lib)
        self.assertIs(_library.load(), first._lib)
        first.close()
        second.close()

    def test_a_library_that_cannot_be_loaded_names_what_was_tried(self):
        env = dict(os.environ, KESTROW_LIBRARY="/nonexistent/libkestrow.so")
        result = subprocess.run([sys.executable, "-c", "import kestrow; kestrow.Client('http://127.0.0.1:9/')"],
                                capture_output=True, text=True, env=env, cwd=PACKAGE)
        self.assertIn("LibraryNotFound", result.stderr)
        self.assertIn("/nonexistent/libkestrow.so (KESTROW_LIBRARY)", result.stderr)
        with self.assertRaises(kestrow.LibraryNotFound):
            kestrow.Client("http://127.0.0.1:9/", library="/nonexistent/other.so")


class AgainstTheMockEndpoint(unittest.TestCase):
    def test_an_administration_session_with_the_tools_names(self):
        url = start_mock(self)
        with kestrow.Client(url, password="mock-pw") as server:
            self.assertEqual(server.ping()["Status"], "OK")
            first = server.players()["Players"][0]["ID"]
            self.assertEqual(server.kick(first)["Kicked"], [first])
            server.config_push([{"Key": "A", "Value": 1}])
            self.assertEqual(server.config_get()["config_items"]["items"], [{"Key": "A", "Value": 1}])
            self.assertEqual(server.config_push(server.config_get()), {"Accepted": 1})
            name = server.logs()["LogFiles"][0]
            self.assertEqual(server.log_get(name)["LogFileName"], name)
            self.assertEqual(server.log_live(1)["Lines"], server.log_live(0)["Lines"][1:])
            self.assertIn("Deleted", server.log_delete(name))
            follow = server.log_follow(interval=0.1, polls=2)
            first_lines = server.log_live(0)["Lines"]
            self.assertEqual([next(follow) for _ in first_lines], first_lines)
            server.announce("hello")
            self.assertEqual(list(follow), ["Announce -> 200"])
            with self.assertRaises(kestrow.WrongPassword) as caught:
                server.players(password="wrong")
            self.assertEqual(caught.exception.http_status, 401)


if __name__ == "__main__":
    unittest.main()
