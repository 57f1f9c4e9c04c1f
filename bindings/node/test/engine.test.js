'use strict';
// The package inside an application: a waiting call costs no CPU, a Client costs no buffer until
// it calls, an AbortSignal ends a call at once wherever it is (queued, in flight, or a logFollow
// between polls) with the signal's reason, and close({ cancel: true }) ends what is in flight.
for (const name of Object.keys(process.env)) {
  if (name.toLowerCase().endsWith('_proxy')) delete process.env[name];
}
process.env.no_proxy = process.env.NO_PROXY = '*';
delete process.env.KESTROW_URL;
delete process.env.KESTROW_PASSWORD;

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');
const kestrow = require('..');
const { holdingServer } = require('../testing/servers.js');

const { Client } = kestrow;
const PACKAGE = path.join(__dirname, '..');
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

async function settledIn(promise) {
  const started = performance.now();
  const outcome = await promise.then((value) => ({ value }), (error) => ({ error }));
  return { ...outcome, ms: performance.now() - started };
}

test('calls waiting for a silent server wake no timer', async (t) => {
  const server = await holdingServer();
  t.after(server.close);
  const clients = Array.from({ length: 100 }, () => new Client(server.url, { password: 'pw', timeoutMs: 30000 }));
  t.after(() => Promise.all(clients.map((c) => c.close({ cancel: true }))));
  const timersBefore = process.getActiveResourcesInfo().filter((kind) => kind === 'Timeout').length;
  const calls = clients.map((c) => c.players().catch((e) => e));
  while (server.arrivals < clients.length) await sleep(5);
  const timersDuring = process.getActiveResourcesInfo().filter((kind) => kind === 'Timeout').length;
  assert.equal(timersDuring, timersBefore, 'a timer runs while the calls wait');
  // What the waiting costs a core is measured by bench/node_idle.js, beside Node's own http.
  await Promise.all(clients.map((c) => c.close({ cancel: true })));
  for (const outcome of await Promise.all(calls)) assert.ok(outcome instanceof kestrow.ClientClosed, String(outcome));
});

test('a process whose only work is a call in flight stays up for its reply, and ends after it', () => {
  const script = `
    const { holdingServer } = require('./testing/servers.js');
    const { Client } = require('.');
    holdingServer({ delayMs: 300, reply: '{"late":true}' }).then(async (server) => {
      const reply = await new Client(server.url, { timeoutMs: 5000 }).ping();
      console.log(JSON.stringify(reply));
      server.close();
    });`;
  const run = spawnSync(process.execPath, ['-e', script], { cwd: PACKAGE, encoding: 'utf8', timeout: 30000 });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), '{"late":true}');
});

test('a Client holds no reply buffer: thousands cost next to nothing until they call', async (t) => {
  new Client('http://127.0.0.1:9/').close(); // the library loaded
  const before = process.memoryUsage().arrayBuffers;
  const clients = Array.from({ length: 3000 }, () => new Client('http://127.0.0.1:9/admin', { password: 'pw' }));
  const grown = process.memoryUsage().arrayBuffers - before;
  t.after(() => Promise.all(clients.map((c) => c.close())));
  // 64 MiB each before: 3,000 Clients took 190 GiB of (lazily zeroed) buffers and seconds.
  assert.ok(grown < 16 << 20, `3,000 Clients took ${(grown / 1048576).toFixed(1)} MiB of buffers`);
});

test('a reply larger than the call\'s buffer, and one far larger after a small one, come back whole, sent once', async (t) => {
  const big = JSON.stringify({ Lines: Array.from({ length: 20000 }, (_, i) => `line ${i} ${'z'.repeat(40)}`) });
  const server = await holdingServer({ delayMs: 0, reply: big });
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw' });
  t.after(() => c.close());
  for (const reply of [big, '{"Small":1}', big, big, '{"Small":2}']) {
    server.reply = reply;
    const before = server.arrivals;
    assert.deepEqual(await c.logGet('a.log'), JSON.parse(reply));
    assert.equal(server.arrivals - before, 1, 'sent more than once');
  }
  server.reply = '{"Sent":true}';
  assert.deepEqual(await c.say('hi'), { Sent: true });
});

test('an AbortSignal.timeout on a call queued behind another ends it on time, with a TimeoutError', async (t) => {
  const server = await holdingServer();
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw', timeoutMs: 1000 });
  t.after(() => c.close({ cancel: true }));
  const running = c.players().catch((e) => e);
  while (server.arrivals < 1) await sleep(2);
  const queued = await settledIn(c.players({ signal: AbortSignal.timeout(100) }));
  assert.equal(queued.error && queued.error.name, 'TimeoutError', String(queued.error));
  assert.ok(queued.error instanceof DOMException);
  assert.ok(queued.ms < 400, `the queued call rejected after ${queued.ms.toFixed(0)} ms`);
  assert.equal(server.arrivals, 1, 'the aborted call was sent');
  // The queue goes on: the call behind the aborted one is sent once the first has ended (here by
  // its time-out).
  const after = c.ping().catch((e) => e);
  server.delayMs = 0;
  assert.ok((await running) instanceof kestrow.Timeout);
  assert.deepEqual(await after, {});
  assert.equal(server.arrivals, 2);
});

test('an abort ends a call in flight at once, with the reason given', async (t) => {
  const server = await holdingServer();
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw', timeoutMs: 10000 });
  t.after(() => c.close({ cancel: true }));
  const controller = new AbortController();
  const call = settledIn(c.players({ signal: controller.signal }));
  while (server.arrivals < 1) await sleep(2);
  const reason = new Error('the user went away');
  controller.abort(reason);
  const { error, ms } = await call;
  assert.equal(error, reason);
  assert.ok(ms < 500, `rejected ${ms.toFixed(0)} ms after`);
});

test('logFollow aborted between polls ends at once', async (t) => {
  const server = await holdingServer({ delayMs: 0, reply: '{"Lines":["one"],"NextIndex":1}' });
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw' });
  t.after(() => c.close());
  const controller = new AbortController();
  const lines = [];
  let abortedAt = 0;
  const outcome = await (async () => {
    for await (const line of c.logFollow(0, { intervalMs: 5000, signal: controller.signal })) {
      lines.push(line);
      setTimeout(() => { abortedAt = performance.now(); controller.abort(); }, 50);
    }
  })().then(() => 'ended', (error) => error);
  const late = performance.now() - abortedAt;
  assert.equal(outcome.name, 'AbortError', String(outcome));
  assert.deepEqual(lines, ['one']);
  assert.ok(late < 300, `ended ${late.toFixed(0)} ms after the abort`);
  assert.equal(server.arrivals, 1);
});

test('one signal shared by 50 calls, in flight and queued, adds one listener and warns of nothing', async (t) => {
  const warnings = [];
  const onWarning = (warning) => warnings.push(warning);
  process.on('warning', onWarning);
  t.after(() => process.off('warning', onWarning));
  const server = await holdingServer({ delayMs: 20, reply: '{}' });
  t.after(server.close);
  const controller = new AbortController();
  const { signal } = controller;
  const clients = Array.from({ length: 25 }, () => new Client(server.url, { password: 'pw' }));
  t.after(() => Promise.all(clients.map((c) => c.close())));
  const calls = clients.flatMap((c) => [c.players({ signal }), c.game({ signal })]);
  assert.deepEqual(await Promise.all(calls), Array(50).fill({}));
  // A signal kept for long holds nothing of the calls that ended.
  const { getEventListeners } = require('node:events');
  assert.equal(getEventListeners(signal, 'abort').length, 0);
  await sleep(10);
  assert.deepEqual(warnings.map(String), []);
});

test('close({ cancel: true }) ends the call in flight on a silent server and the queued ones, at once', async (t) => {
  const server = await holdingServer();
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw', timeoutMs: 10000 });
  const running = c.players().catch((e) => e);
  const queued = c.announce('never sent').catch((e) => e);
  while (server.arrivals < 1) await sleep(2);
  const closing = await settledIn(c.close({ cancel: true }));
  assert.ok(closing.ms < 1000, `close took ${closing.ms.toFixed(0)} ms`);
  for (const error of [await running, await queued]) {
    assert.ok(error instanceof kestrow.ClientClosed, String(error));
    assert.equal(error.code, 'KESTROW_CLOSED');
    assert.equal(error.failure, kestrow.CAUSES.CANCELLED);
  }
  assert.equal(server.arrivals, 1, 'the queued call was sent');
  assert.ok((await c.ping().catch((e) => e)) instanceof kestrow.ClientClosed);
  await assert.rejects(new Client(server.url).close({ cancel: 'yes' }), kestrow.ArgumentError);
});
