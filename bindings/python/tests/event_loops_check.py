"""kestrow.AsyncClient inside real programs: many event loops one after another (asyncio.run in a
loop), loops in several threads at once, uvloop, and one AsyncClient used from a second loop.
KESTROW_LIBRARY names the library under test. Run by the interpreter Debian's python3-uvloop is
installed for (ctest's python_event_loops), not by the discovery of test_*.py."""

import asyncio
import http.server
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_client import served  # noqa: E402  (also puts the package on the path)

import kestrow  # noqa: E402
import uvloop  # noqa: E402  (python3-uvloop: a missing one fails the suite, as any dependency does)


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def echoing(test):
    """A loopback endpoint that answers each request with its own body."""
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    test.addCleanup(httpd.server_close)
    test.addCleanup(httpd.shutdown)
    return f"http://127.0.0.1:{httpd.server_address[1]}/admin"


def threads_and_descriptors():
    return threading.active_count(), len(os.listdir("/proc/self/fd")), _native_threads()


def _native_threads():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def native_threads_once_settled(bound):
    """The process's thread count once it is at most `bound`, or after 10 s. The test server runs a
    thread per connection, and the one for the last closed connection may still be on its way out
    when the last loop ends; a pool leaked per loop would leave hundreds, however long we wait."""
    deadline = time.monotonic() + 10
    while _native_threads() > bound and time.monotonic() < deadline:
        time.sleep(0.01)
    return _native_threads()


class EveryLoopLeavesNothingBehind(unittest.TestCase):
    def test_a_thousand_asyncio_runs_keep_threads_and_descriptors_flat(self):
        server = served(self, reply=b'{"pong": true}')

        async def one_call():
            async with kestrow.AsyncClient(server.url, password="pw") as client:
                return await client.ping()

        self.assertEqual(asyncio.run(one_call()), {"pong": True})  # the pool is made once
        before = threads_and_descriptors()
        for _ in range(1000):
            self.assertEqual(asyncio.run(one_call()), {"pong": True})
        _, descriptors_before, native_before = before
        self.assertLessEqual(native_threads_once_settled(native_before), native_before, "threads after 1,000 event loops")
        self.assertLessEqual(threads_and_descriptors()[1], descriptors_before + 2, "descriptors after 1,000 event loops")

    def test_loops_in_several_threads_at_once_each_get_their_own_replies(self):
        url = echoing(self)
        results, failures = {}, []

        async def calls(name):
            async with kestrow.AsyncClient(url, password="pw") as client:
                return [await client.raw('{"thread":"%s","call":%d}' % (name, i)) for i in range(20)]

        def run(name):
            try:
                results[name] = asyncio.run(calls(name))
            except Exception as error:  # reported below, with the thread's name
                failures.append((name, error))

        threads = [threading.Thread(target=run, args=(f"t{i}",)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        self.assertEqual(failures, [])
        for name, replies in results.items():
            self.assertEqual(replies, [{"thread": name, "call": i} for i in range(20)], name)
        self.assertEqual(len(results), 8)

    def test_uvloop_runs_calls_and_leaves_nothing_behind(self):
        server = served(self, reply=b'{"pong": true}')

        async def one_call():
            async with kestrow.AsyncClient(server.url, password="pw") as client:
                return await asyncio.wait_for(client.ping(), 10)

        def run_on_uvloop(coroutine):
            with asyncio.Runner(loop_factory=uvloop.new_event_loop) as runner:
                return runner.run(coroutine)

        self.assertEqual(run_on_uvloop(one_call()), {"pong": True})
        before = threads_and_descriptors()
        for _ in range(200):
            self.assertEqual(run_on_uvloop(one_call()), {"pong": True})
        self.assertLessEqual(native_threads_once_settled(before[2]), before[2])
        self.assertLessEqual(threads_and_descriptors()[1], before[1] + 2)


class OneClientFromTwoLoops(unittest.TestCase):
    def test_a_client_works_from_one_loop_after_another(self):
        server = served(self, reply=b'{"pong": true}')
        client = kestrow.AsyncClient(server.url, password="pw")
        for _ in range(3):
            self.assertEqual(asyncio.run(client.ping()), {"pong": True})
        asyncio.run(client.aclose())

    def test_a_call_from_a_second_loop_while_one_is_in_flight_is_refused_at_once(self):
        server = served(self, reply=b'{"slow": true}', delay=1.5)
        client = kestrow.AsyncClient(server.url, password="pw", timeout=10)
        started = threading.Event()

        async def slow_call():
            call = asyncio.ensure_future(client.players())
            await asyncio.sleep(0.2)
            started.set()
            return await call

        first = {}
        thread = threading.Thread(target=lambda: first.setdefault("reply", asyncio.run(slow_call())))
        thread.start()
        self.assertTrue(started.wait(10))
        with self.assertRaises(kestrow.ClientBusy) as refused:
            asyncio.run(client.ping())
        self.assertIn("another event loop", str(refused.exception))
        thread.join(20)
        self.assertEqual(first.get("reply"), {"slow": True})
        asyncio.run(client.aclose())


if __name__ == "__main__":
    unittest.main()
