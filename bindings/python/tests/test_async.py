"""Tests of kestrow.AsyncClient: the same replies and requests as Client, the loop left free
while calls are in flight, many clients at once, and cancelling. KESTROW_LIBRARY names the
library under test."""

import asyncio
import json
import os
import sys
import threading
import time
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


class AsyncClientRefusesWhatClientRefuses(unittest.TestCase):
    def test_true_and_false_are_not_integers_and_nothing_is_sent(self):
        server = served(self)

        async def first_line(lines):
            return await lines.__anext__()

        async def run():
            async with kestrow.AsyncClient(server.url, password="pw") as client:
                calls = [
                    ("log_live(True)", lambda: client.log_live(True)),
                    ("log_live(False)", lambda: client.log_live(False)),
                    ("log_follow(True)", lambda: first_line(client.log_follow(True, polls=1))),
                    ("log_follow(polls=True)", lambda: first_line(client.log_follow(polls=True))),
                    ("kick(True)", lambda: client.kick(True)),
                ]
                for name, call in calls:
                    with self.subTest(name):
                        with self.assertRaises(kestrow.ArgumentTypeError):
                            await call()

        asyncio.run(run())
        self.assertEqual(server.bodies, [])


class ManyCallsAtOnce(unittest.TestCase):
    def test_200_calls_in_flight_each_get_their_own_reply(self):
        # More calls than the package takes from the engine in one batch end at once: each reply
        # must reach the call that asked for it.
        count = 200
        server = served(self, reply=lambda body: body)  # each call's reply is its own request
        server.httpd.hold = threading.Event()

        async def run():
            clients = [kestrow.AsyncClient(server.url, timeout=60, buffer_size=4096) for _ in range(count)]
            calls = asyncio.gather(*(client.raw(json.dumps({"call": i})) for i, client in enumerate(clients)))
            while server.httpd.running < count:  # every call at the server before any is answered
                await asyncio.sleep(0.005)
            server.httpd.hold.set()
            replies = await calls
            for client in clients:
                await client.aclose()
            return replies

        self.assertEqual(asyncio.run(run()), [{"call": i} for i in range(count)])

    def test_two_calls_at_once_on_one_client_both_succeed_the_second_waiting(self):
        server = served(self, reply=lambda body: body, delay=0.2)

        async def run():
            async with kestrow.AsyncClient(server.url, password="pw", timeout=20) as client:
                return await asyncio.gather(client.raw('{"call": "first"}'), client.raw('{"call": "second"}'))

        self.assertEqual(asyncio.run(run()), [{"call": "first"}, {"call": "second"}])
        self.assertEqual(server.httpd.most_at_once, 1, "the second call did not wait for the first")


class LogFollow(unittest.TestCase):
    def test_replies_without_a_next_index_move_on_by_the_lines_they_brought(self):
        log = ["one", "two", "three", "four"]

        def from_start(body):  # the lines from the poll's start index on, and nothing else
            start = json.loads(body)["StartIndex"]
            return json.dumps({"Lines": log[start:start + 2], **self.extra}).encode()

        server = served(self, reply=from_start)
        # what the reply carries beside its lines
        for extra in ({}, {"NextIndex": None}, {"NextIndex": True}, {"NextIndex": "2"}):
            with self.subTest(extra=extra):
                self.extra = extra
                server.bodies.clear()

                async def run():
                    async with kestrow.AsyncClient(server.url, password="pw") as client:
                        return [line async for line in client.log_follow(0, interval=0.1, polls=4)]

                with kestrow.Client(server.url, password="pw") as blocking:
                    followed = list(blocking.log_follow(0, interval=0.1, polls=4))
                self.assertEqual(followed, log)
                self.assertEqual(asyncio.run(run()), log)
                starts = [json.loads(body)["StartIndex"] for body in server.bodies]
                self.assertEqual(starts, [0, 2, 4, 4] * 2)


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
                cancelled = time.monotonic()
                task.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await task
                took = time.monotonic() - cancelled
                answered_before_cancel = held.httpd.hold.is_set()
                held.httpd.hold.set()
                return took, answered_before_cancel, await client.players()

        took, answered, reply = asyncio.run(run())
        # The server holds the call for 30 s and its own limit is 60 s: a generous bound shows
        # that the cancel ended it, not the server or the time-out.
        self.assertLess(took, 10, "the call ended only when the server answered")
        self.assertFalse(answered, "the call ended only when the server answered")
        self.assertEqual(reply, [1])


if __name__ == "__main__":
    unittest.main()
