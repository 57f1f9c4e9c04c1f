"""Tests of kestrow.AsyncClient: the same replies and requests as Client, the loop left free
while calls are in flight, many clients at once, and cancelling. KESTROW_LIBRARY names the
library under test."""

import asyncio
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_client import ARGUMENTS, OPERATIONS, served  # noqa: E402  (also puts the package on the path)

import kestrow  # noqa: E402


async def call_async(client, operation, name=None):
    method = getattr(client, name or operation["python"][0])
    arguments = ARGUMENTS[tuple(operation["arguments"])]
    if operation["tool"] == "log follow":
        return [line async for line in method(*arguments, polls=1)]
    return await method(*arguments)


def call_sync(client, operation, name=None):
    method = getattr(client, name or operation["python"][0])
    arguments = ARGUMENTS[tuple(operation["arguments"])]
    if operation["tool"] == "log follow":
        return list(method(*arguments, polls=1))
    return method(*arguments)


class AsyncClientGivesWhatClientGives(unittest.TestCase):
    def test_every_operation_by_every_name_posts_the_same_body_and_returns_the_same_reply(self):
        server = served(self, reply=b'{"b": 1, "a": ["x", 2], "Lines": ["one", "two"]}')

        async def run():
            async with kestrow.AsyncClient(server.url, password="pw") as client:
                with kestrow.Client(server.url, password="pw") as blocking:
                    for operation in OPERATIONS:
                        for name in operation["python"]:
                            expected = call_sync(blocking, operation, name)
                            body = server.bodies[-1]
                            self.assertEqual(await call_async(client, operation, name), expected, name)
                            self.assertEqual(server.bodies[-1], body, name)

        asyncio.run(run())

    def test_failures_raise_the_same_errors(self):
        refused = served(self)
        url = refused.url
        refused.stop()
        not_json = served(self, reply=b"<html>")
        wrong = served(self, reply=b'{"error": "no"}', status=403)

        async def run():
            for target, kind in ((url, kestrow.ConnectFailed), (not_json.url, kestrow.BadReply),
                                 (wrong.url, kestrow.WrongPassword)):
                async with kestrow.AsyncClient(target, password="pw") as client:
                    with self.assertRaises(kind) as raised:
                        await client.players()
                    with kestrow.Client(target, password="pw") as blocking:
                        with self.assertRaises(kind) as expected:
                            blocking.players()
                    self.assertEqual(raised.exception.cause, expected.exception.cause)
                    self.assertEqual(raised.exception.http_status, expected.exception.http_status)
                    self.assertEqual(type(raised.exception), type(expected.exception))
            closed = kestrow.AsyncClient(not_json.url, password="pw")
            await closed.aclose()
            with self.assertRaises(kestrow.ClientClosed):
                await closed.ping()

        asyncio.run(run())

    def test_a_reply_larger_than_the_buffer_comes_back_whole(self):
        reply = b'["' + b"x" * 100000 + b'"]'
        server = served(self, reply=reply)

        async def run():
            async with kestrow.AsyncClient(server.url, buffer_size=1000) as client:
                return await client.ping()

        self.assertEqual(asyncio.run(run()), ["x" * 100000])


class TheLoopStaysFree(unittest.TestCase):
    def test_32_clients_are_in_flight_at_once_while_a_timer_keeps_firing(self):
        server = served(self, reply=b"[1]")
        server.httpd.hold = threading.Event()

        async def run():
            clients = [kestrow.AsyncClient(server.url, password="pw", timeout=60) for _ in range(32)]
            ticks = 0

            async def timer():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.001)
                    ticks += 1

            ticking = asyncio.ensure_future(timer())
            calls = asyncio.gather(*(client.players() for client in clients))
            while server.httpd.running < 32:  # every call is at the server, none answered yet
                await asyncio.sleep(0.005)
            ticks_while_waiting = ticks
            server.httpd.hold.set()
            replies = await calls
            ticking.cancel()
            for client in clients:
                await client.aclose()
            return replies, ticks_while_waiting

        replies, ticks = asyncio.run(run())
        self.assertEqual(replies, [[1]] * 32)
        self.assertEqual(server.httpd.most_at_once, 32)
        self.assertGreater(ticks, 0, "the timer never fired while the calls were in flight")

    def test_cancelling_the_task_cancels_the_call_and_the_client_works_after(self):
        held = served(self, reply=b"[1]")
        held.httpd.hold = threading.Event()

        async def run():
            async with kestrow.AsyncClient(held.url, password="pw", timeout=60) as client:
                task = asyncio.ensure_future(client.players())
                while held.httpd.running < 1:
                    await asyncio.sleep(0.005)
                task.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await task
                answered_before_cancel = held.httpd.hold.is_set()
                held.httpd.hold.set()
                return answered_before_cancel, await client.players()

        answered, reply = asyncio.run(run())
        self.assertFalse(answered, "the call ended only when the server answered")
        self.assertEqual(reply, [1])


if __name__ == "__main__":
    unittest.main()
