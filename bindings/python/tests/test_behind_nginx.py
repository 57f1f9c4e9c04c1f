"""Both clients behind nginx (Debian's /usr/sbin/nginx, started by the tests on loopback): its own
error pages are HTTP errors, not bad replies, and a long-lived client survives nginx closing idle
keep-alive connections. Also: no password or URL credential shows in an error message, even when
the server's page quotes the request."""

import asyncio
import html
import json
import os
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from test_client import kestrow, served

NGINX = "/usr/sbin/nginx"
PASSWORD = "s3cr3t-pw!"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    """nginx on a free loopback port, its configuration, pid, logs and temp files in a folder of
    its own; `locations` are nginx lines inside the server block. Stopped by its pid."""

    def __init__(self, test, locations, keepalive_timeout="75s"):
        if not os.access(NGINX, os.X_OK):
            raise AssertionError(f"{NGINX} is missing: scripts/install-dependencies.sh installs nginx")
        self.folder = tempfile.mkdtemp(prefix="kestrow-nginx-")
        test.addCleanup(shutil.rmtree, self.folder, True)
        os.chmod(self.folder, 0o755)  # workers run as nobody when the tests run as root
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        configuration = os.path.join(self.folder, "nginx.conf")
        with open(configuration, "w") as file:
            file.write(self._configuration(locations, keepalive_timeout))
        self.process = subprocess.Popen(
            [NGINX, "-p", self.folder + "/", "-c", configuration, "-e", os.path.join(self.folder, "error.log"),
             "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        test.addCleanup(self.stop)
        self._wait_until_listening()

    def _configuration(self, locations, keepalive_timeout):
        d = self.folder
        return (f"worker_processes 1;\npid {d}/nginx.pid;\nerror_log {d}/error.log warn;\n"
                "events { worker_connections 256; }\n"
                f"http {{\n  access_log {d}/access.log;\n"
                f"  client_body_temp_path {d}/client_body;\n  proxy_temp_path {d}/proxy;\n"
                f"  fastcgi_temp_path {d}/fastcgi;\n  uwsgi_temp_path {d}/uwsgi;\n  scgi_temp_path {d}/scgi;\n"
                f"  keepalive_timeout {keepalive_timeout};\n  keepalive_requests 100000;\n"
                f"  server {{\n    listen 127.0.0.1:{self.port};\n{locations}\n  }}\n}}\n")

    def _wait_until_listening(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"nginx ended at once: {self.process.stderr.read().decode(errors='replace')}")
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError(f"nginx did not listen on 127.0.0.1:{self.port} within 20 s")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(20)
        self.process.stderr.close()


def proxied_to(port):
    return (f"      proxy_pass http://127.0.0.1:{port};\n      proxy_http_version 1.1;\n"
            "      proxy_set_header Connection \"\";\n")


def call(kind, url, operation="players", arguments=(), keywords=None, **settings):
    """One call on a new Client or AsyncClient; returns the reply or the error raised."""
    settings.setdefault("password", PASSWORD)
    keywords = keywords or {}
    if kind is kestrow.Client:
        with kestrow.Client(url, **settings) as client:
            try:
                return getattr(client, operation)(*arguments, **keywords)
            except kestrow.Error as error:
                return error

    async def run():
        async with kestrow.AsyncClient(url, **settings) as client:
            try:
                return await getattr(client, operation)(*arguments, **keywords)
            except kestrow.Error as error:
                return error
    return asyncio.run(run())


KINDS = (kestrow.Client, kestrow.AsyncClient)


class NginxErrorPagesAreHttpErrors(unittest.TestCase):
    def test_a_status_of_400_or_more_wins_over_a_body_that_is_not_json(self):
        down = free_port()  # nothing listens there: nginx answers with its own 502 page
        nginx = Nginx(self, f"    location /down {{\n{proxied_to(down)}    }}\n"
                            "    location /busy { return 503; }\n"
                            "    location /slow-down { return 429; }\n"
                            "    location /fine { return 200 '<html>fine</html>'; }\n")
        pages = {"/down": (502, "502 Bad Gateway"), "/busy": (503, "503 Service Temporarily Unavailable"),
                 "/slow-down": (429, "429 Too Many Requests")}
        for kind in KINDS:
            for path, (status, title) in pages.items():
                with self.subTest(kind=kind.__name__, page=path):
                    error = call(kind, nginx.url + path)
                    self.assertIs(type(error), kestrow.HttpError, repr(error))
                    self.assertEqual((error.http_status, error.cause, error.reply), (status, 6, None))
                    self.assertIn(f"players {nginx.url}{path}: HTTP {status}: the reply was not JSON (", str(error))
                    self.assertIn(title, str(error))
            with self.subTest(kind=kind.__name__, page="/fine"):
                error = call(kind, nginx.url + "/fine")
                self.assertIs(type(error), kestrow.BadReply, repr(error))
                self.assertEqual(error.http_status, 200)
                self.assertIn("<html>fine</html>", str(error))

    def test_a_long_page_is_cut_as_the_librarys_excerpt_is(self):
        page = "<html>" + "x" * 500 + "</html>"
        nginx = Nginx(self, f"    location / {{ return 503 '{page}'; }}\n")
        for kind in KINDS:
            with self.subTest(kind=kind.__name__):
                error = call(kind, nginx.url + "/admin")
                self.assertIsInstance(error, kestrow.HttpError)
                self.assertIn(f"HTTP 503: the reply was not JSON ({len(page)} bytes): <html>xxx", str(error))
                self.assertTrue(str(error).endswith("x..."), str(error))
                self.assertLess(len(str(error)), 200)


class LongLivedClientsBehindKeepAlive(unittest.TestCase):
    CALLS = 60

    def test_calls_after_idle_gaps_around_nginxs_keepalive_timeout_all_succeed(self):
        upstream = served(self, b'{"ok": true}')
        nginx = Nginx(self, f"    location / {{\n{proxied_to(upstream.httpd.server_address[1])}    }}\n",
                      keepalive_timeout="1s")
        failures = {kind.__name__: [] for kind in KINDS}
        announced = {kind.__name__: f"from {kind.__name__}" for kind in KINDS}
        runs = [threading.Thread(target=self._session, args=(kind, nginx.url + "/admin", announced[kind.__name__],
                                                             failures[kind.__name__])) for kind in KINDS]
        for run in runs:
            run.start()
        for run in runs:
            run.join(300)
        self.assertEqual(failures, {kind.__name__: [] for kind in KINDS})
        for kind in KINDS:
            sent = [body for body in upstream.bodies if announced[kind.__name__].encode() in body]
            self.assertEqual(len(sent), self.CALLS // 2, f"{kind.__name__}: each change is sent once")

    def _session(self, kind, url, text, failures):
        """CALLS calls on one client, a read and a change by turns, each after an idle gap that
        may end before or after nginx closes the connection."""
        gaps = random.Random(kind.__name__).choices([0.8 + 0.6 * i / 100 for i in range(101)], k=self.CALLS)

        def outcome(index, reply):
            if reply != {"ok": True}:
                failures.append((index, repr(reply)))

        if kind is kestrow.Client:
            with kestrow.Client(url, password=PASSWORD, timeout=5) as client:
                for index, gap in enumerate(gaps):
                    time.sleep(gap)
                    try:
                        outcome(index, client.players() if index % 2 else client.announce(text))
                    except kestrow.Error as error:
                        outcome(index, error)
            return

        async def run():
            async with kestrow.AsyncClient(url, password=PASSWORD, timeout=5) as client:
                for index, gap in enumerate(gaps):
                    await asyncio.sleep(gap)
                    try:
                        outcome(index, await (client.players() if index % 2 else client.announce(text)))
                    except kestrow.Error as error:
                        outcome(index, error)
        asyncio.run(run())


def quoting(as_json):
    """A reply that quotes the request body, as sent and URL-, form- and HTML-encoded: a JSON
    object, or an HTML page."""
    def reply(body):
        text = body.decode("utf-8", "replace")
        quoted = {"Request": text, "Form": urllib.parse.quote_plus(text), "Url": urllib.parse.quote(text, safe=""),
                  "Html": html.escape(text)}
        if as_json:
            return json.dumps(quoted).encode()
        return ("<pre>" + "\n".join(quoted.values()) + "</pre>").encode()
    return reply


class NoSecretInAnyMessage(unittest.TestCase):
    PAGES = {"HTTP 400, JSON": (400, True, kestrow.HttpError), "HTTP 403, JSON": (403, True, kestrow.WrongPassword),
             "HTTP 500, HTML": (500, False, kestrow.HttpError), "HTTP 200, HTML": (200, False, kestrow.BadReply),
             "HTTP 502, JSON": (502, True, kestrow.HttpError)}
    # How the secret reaches the request: the client's password, the call's, a raw request's, and
    # the URL's credentials.
    WAYS = {"the client's password": ({}, "players", (), {}),
            "the call's password": ({"password": "other"}, "kick", ("1",), {"password": PASSWORD}),
            "a raw request's": ({}, "raw", (json.dumps({"Password": PASSWORD, "RequestType": "GameSync"}),), {}),
            "the URL's credentials": ({"url_credentials": True}, "game", (), {})}

    def test_neither_the_password_nor_the_urls_credentials_show(self):
        for page, (status, as_json, error_class) in self.PAGES.items():
            server = served(self, quoting(as_json), status=status)
            for way, (settings, operation, arguments, keywords) in self.WAYS.items():
                settings = dict(settings)
                url = server.url
                if settings.pop("url_credentials", False):
                    url = url.replace("http://", f"http://operator:{urllib.parse.quote(PASSWORD)}@")
                for kind in KINDS:
                    with self.subTest(page=page, way=way, kind=kind.__name__):
                        error = call(kind, url, operation, arguments, keywords, **settings)
                        self.assertIs(type(error), error_class, repr(error))
                        self.assertIn(PASSWORD.encode(), server.bodies[-1])  # the page did quote it
                        shown = " ".join([str(error), error.text or "", error.url or "", repr(error.args)])
                        for spelling in (PASSWORD, urllib.parse.quote(PASSWORD), "operator"):
                            self.assertNotIn(spelling, shown)
                        self.assertIn("***", str(error))


if __name__ == "__main__":
    unittest.main()
