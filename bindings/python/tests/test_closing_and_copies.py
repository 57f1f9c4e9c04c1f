"""Closing a client with a call in flight on a silent server, with and without cancel=True, and
copies of a client, which would share its connection."""

import asyncio
import copy
import pickle
import threading
import time
import unittest

from test_client import kestrow, served

# A call on a silent server would wait this long; a close that cancels ends long before.
SILENT_FOR = 20
# A generous bound on what a cancelling close may take: far below SILENT_FOR.
AT_ONCE = 5


def silent_server(test):
    """A loopback server that holds every request until the test ends."""
    server = served(test, b'{"late": 1}')
    server.httpd.hold = threading.Event()
    return server


class Copies(unittest.TestCase):
    def test_neither_client_can_be_copied_deep_copied_or_pickled(self):
        ways = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": pickle.dumps}
        for kind in (kestrow.Client, kestrow.AsyncClient):
            for way, duplicate in ways.items():
                with self.subTest(kind=kind.__name__, way=way):
                    client = kind("http://127.0.0.1:9/", password="pw")
                    self.addCleanup(client._client.close if kind is kestrow.AsyncClient else client.close)
                    with self.assertRaises(kestrow.NotCopyable) as caught:
                        duplicate(client)
                    self.assertIn(kind.__name__, str(caught.exception))
                    self.assertIsInstance(caught.exception, TypeError)


class ClientCloseWithCancel(unittest.TestCase):
    """The library cannot cut a blocking call short: close(cancel=True) returns at once, shuts
    out every later call and the calls waiting their turn, and the call in flight frees the
    client as it ends."""

    def test_close_returns_at_once_and_the_call_in_flight_frees_the_client_as_it_ends(self):
        for caller_thread in ("main", "another"):
            with self.subTest(caller=caller_thread):
                server = silent_server(self)
                client = kestrow.Client(server.url, password="pw", timeout=SILENT_FOR)
                outcomes, took = [], []

                def call():
                    try:
                        outcomes.append(client.players())
                    except kestrow.Error as error:
                        outcomes.append(error)

                def close_once_the_call_arrived():
                    self.assertTrue(server.httpd.arrived.wait(SILENT_FOR))
                    waiting = threading.Thread(target=call)  # a call waiting its turn
                    waiting.start()
                    time.sleep(0.1)
                    started = time.monotonic()
                    client.close(cancel=True)
                    took.append(time.monotonic() - started)
                    waiting.join(SILENT_FOR)
                    server.httpd.hold.set()  # the call in flight now gets its reply

                if caller_thread == "main":
                    closer = threading.Thread(target=close_once_the_call_arrived)
                    closer.start()
                    call()
                    closer.join(SILENT_FOR)
                else:
                    caller = threading.Thread(target=call)
                    caller.start()
                    close_once_the_call_arrived()
                    caller.join(SILENT_FOR)
                self.assertLess(took[0], AT_ONCE)
                closed = [o for o in outcomes if isinstance(o, kestrow.ClientClosed)]
                self.assertEqual((len(outcomes), len(closed)), (2, 1), outcomes)
                self.assertIn({"late": 1}, outcomes)
                self.assertEqual(repr(client), f"<kestrow.Client {server.url} closed>")
                with self.assertRaises(kestrow.ClientClosed):
                    client.ping()
                self.assertEqual(len(server.bodies), 1)

    def test_close_with_cancel_on_an_idle_client_frees_it(self):
        client = kestrow.Client("http://127.0.0.1:9/")
        client.close(cancel=True)
        client.close(cancel=True)
        self.assertIsNone(client._handle)
        with self.assertRaises(kestrow.ClientClosed):
            client.ping()


class AsyncCloseWithCancel(unittest.TestCase):
    def test_aclose_cancels_the_call_in_flight_and_frees_the_client_at_once(self):
        server = silent_server(self)

        async def scenario():
            client = kestrow.AsyncClient(server.url, password="pw", timeout=SILENT_FOR)
            in_flight = asyncio.ensure_future(client.players())
            waiting = asyncio.ensure_future(client.game())
            while not server.httpd.arrived.is_set():
                await asyncio.sleep(0.01)
            started = time.monotonic()
            await client.aclose(cancel=True)
            took = time.monotonic() - started
            outcomes = await asyncio.gather(in_flight, waiting, return_exceptions=True)
            return client, took, outcomes

        client, took, (in_flight, waiting) = asyncio.run(scenario())
        self.assertLess(took, AT_ONCE)
        self.assertIsInstance(in_flight, kestrow.Cancelled)
        self.assertEqual((in_flight.cause, in_flight.operation), (13, "players"))
        self.assertIn("cancelled", str(in_flight))
        self.assertIsInstance(waiting, kestrow.ClientClosed)
        self.assertEqual(repr(client), f"<kestrow.AsyncClient {server.url} closed>")
        self.assertEqual(len(server.bodies), 1)
        with self.assertRaises(kestrow.ClientClosed):
            asyncio.run(client.ping())

    def test_aclose_without_cancel_still_waits_for_the_call_in_flight(self):
        server = silent_server(self)

        async def scenario():
            client = kestrow.AsyncClient(server.url, password="pw", timeout=SILENT_FOR)
            in_flight = asyncio.ensure_future(client.players())
            while not server.httpd.arrived.is_set():
                await asyncio.sleep(0.01)
            closing = asyncio.ensure_future(client.aclose())
            await asyncio.sleep(0.2)
            still_open = not closing.done()
            server.httpd.hold.set()
            await closing
            return still_open, await in_flight

        self.assertEqual(asyncio.run(scenario()), (True, {"late": 1}))


if __name__ == "__main__":
    unittest.main()
