'use strict';
// The Node.js package against loopback endpoints started by the tests themselves.
for (const name of Object.keys(process.env)) {
  if (name.toLowerCase().endsWith('_proxy')) delete process.env[name];
}
process.env.no_proxy = process.env.NO_PROXY = '*';

const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const kestrow = require('..');

const { Client } = kestrow;

// Name lookups stay on the machine only where tests/support/loopback-only.sh runs the tests; it
// says so in KESTROW_HERMETIC_LOOKUPS, and where it could not, why in KESTROW_HERMETIC_REASON.
const notHermetic = process.env.KESTROW_HERMETIC_LOOKUPS === '1' ? false
  : `name lookups would reach this machine's resolver: ${
    process.env.KESTROW_HERMETIC_REASON || 'the tests were not run through tests/support/loopback-only.sh'}`;

// An endpoint that records every request body and answers with `reply`. `hold`, when set to a
// promise, keeps each answer back until it settles.
async function recordingServer({ reply = '{}', status = 200, tls } = {}) {
  const state = { bodies: [], reply, status, hold: null, arrivals: 0, onArrival: () => {} };
  const handler = (request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', async () => {
      state.bodies.push(Buffer.concat(chunks).toString('utf8'));
      state.arrivals += 1;
      state.onArrival();
      if (state.hold) await state.hold;
      response.writeHead(state.status, { 'Content-Type': 'application/json' });
      response.end(state.reply);
    });
  };
  const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  state.url = `${tls ? 'https' : 'http'}://127.0.0.1:${server.address().port}/admin`;
  state.close = () => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  };
  return state;
}

test('every method posts its exact request body and returns the parsed reply', async (t) => {
  const server = await recordingServer({ reply: '{"b": 1, "a": [true, null]}' });
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw' });
  t.after(() => c.close());
  const cases = [
    [() => c.ping(), '{"RequestType":"PingServer"}'],
    [() => c.raw('not json'), 'not json'],
    [() => c.chat(), '{"RequestType":"ChatSync", "Password":"pw"}'],
    [() => c.players(), '{"Password":"pw","RequestType":"PlayerSync"}'],
    [() => c.game(), '{"Password":"pw","RequestType":"GameSync"}'],
    [() => c.logs(), '{"Password":"pw","RequestType":"ListLogFiles"}'],
    [() => c.mods(), '{"Password":"pw","RequestType":"GetModList"}'],
    [() => c.config(), '{"Password":"pw","RequestType":"ConfigSync"}'],
    [() => c.disconnectAll(), '{"Password":"pw","RequestType":"DisconnectAll"}'],
    [() => c.nextGame(), '{"Password":"pw","RequestType":"LoadNextGame"}'],
    [() => c.restart(), '{"Password":"pw","RequestType":"Restart"}'],
    [() => c.announce('Hello "all"'), '{"Announcement":"Hello \\"all\\"","Password":"pw","RequestType":"Announce"}'],
    [() => c.say('hi ✓'), '{"Message":"hi ✓","Password":"pw","RequestType":"ServerChat"}'],
    [() => c.state('2'), '{"NewState":"2","Password":"pw","RequestType":"StateChange"}'],
    [() => c.log('a.log'), '{"LogFileName":"a.log","Password":"pw","RequestType":"GetLogFile"}'],
    [() => c.deleteLog('a.log'), '{"LogFileName":"a.log","Password":"pw","RequestType":"DeleteLogFile"}'],
    [() => c.liveLog(-5), '{"Password":"pw","RequestType":"LiveLogSync","StartIndex":-5}'],
    [() => c.kick(['1', '2']), '{"Password":"pw","PlayerIDs":["1","2"],"RequestType":"KickPlayer"}'],
    [() => c.blacklist('7'), '{"Password":"pw","PlayerIDs":["7"],"RequestType":"BlacklistPlayer"}'],
    [() => c.unblacklist([]), '{"Password":"pw","RequestType":"UnBlacklistPlayer"}'],
    [() => c.ban(['8']), '{"Password":"pw","PlayerIDs":["8"],"RequestType":"BlacklistPlayer"}'],
    [() => c.unban('8'), '{"Password":"pw","PlayerIDs":["8"],"RequestType":"UnBlacklistPlayer"}'],
    [() => c.pushConfig([{ Key: 'A', Value: 1 }, 'x']),
      '{"Password":"pw","RequestType":"ConfigSync","config_items":{"items":[{"Key":"A","Value":1},"x"]}}'],
    [() => c.players({ password: Buffer.from('other') }), '{"Password":"other","RequestType":"PlayerSync"}'],
  ];
  for (const [call, body] of cases) {
    assert.deepEqual(await call(), { a: [true, null], b: 1 }, body);
    assert.equal(server.bodies.at(-1), body);
  }
  assert.equal(server.bodies.length, cases.length);
});

test('arguments the library cannot take are refused before anything is sent', async (t) => {
  const server = await recordingServer();
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw' });
  t.after(() => c.close());
  assert.throws(() => c.liveLog(2 ** 31), RangeError);
  assert.throws(() => c.liveLog('3'), TypeError);
  assert.throws(() => c.pushConfig({ Key: 'A' }), TypeError);
  assert.throws(() => c.pushConfig('items'), TypeError);
  assert.throws(() => c.kick(42), TypeError);
  assert.throws(() => new Client(server.url).players(), /no password/);
  assert.throws(() => new Client(server.url, { timeoutMs: 0 }), RangeError);
  assert.equal(server.bodies.length, 0);
});

test('a name that does not resolve rejects with NameNotResolved', { skip: notHermetic }, async () => {
  const c = new Client('http://kestrow-test.invalid/', { password: 'pw', timeoutMs: 20000 });
  const error = await c.ping().then(() => assert.fail('resolved'), (e) => e);
  c.close();
  assert.ok(error instanceof kestrow.NameNotResolved, String(error));
  assert.ok(error instanceof kestrow.Unreachable);
  assert.equal(error.cause, 3);
  assert.equal(error.httpStatus, 0);
});

test('each cause rejects with its own error class, with cause and httpStatus', async (t) => {
  const ok = await recordingServer({ reply: '{"pong": true}' });
  const notJson = await recordingServer({ reply: '<html>' });
  const refusing = await recordingServer({ reply: '{"error": "wrong password"}', status: 401 });
  const silent = await recordingServer();
  silent.hold = new Promise(() => {});
  const closed = await recordingServer();
  await closed.close();
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrow-node-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-keyout', path.join(scratch, 'key.pem'), '-out', path.join(scratch, 'cert.pem')], { stdio: 'ignore' });
  const untrusted = await recordingServer({
    tls: { key: fs.readFileSync(path.join(scratch, 'key.pem')), cert: fs.readFileSync(path.join(scratch, 'cert.pem')) },
  });
  t.after(async () => {
    fs.rmSync(scratch, { recursive: true, force: true });
    for (const s of [ok, notJson, refusing, silent, untrusted]) await s.close();
  });
  const cases = [
    ['times out', silent.url, (c) => c.ping(), kestrow.Timeout, 1, 0],
    ['refused', closed.url, (c) => c.ping(), kestrow.ConnectFailed, 2, 0],
    ['untrusted certificate', untrusted.url, (c) => c.ping(), kestrow.TlsFailed, 4, 0],
    ['unusable URL', 'gopher0://127.0.0.1/', (c) => c.ping(), kestrow.TransferFailed, 5, 0],
    ['not JSON', notJson.url, (c) => c.ping(), kestrow.BadReply, 6, 200],
    ['password not UTF-8', ok.url, (c) => c.players({ password: Buffer.from([0xff]) }), kestrow.BadRequest, 7, 0],
    ['HTTP 401', refusing.url, (c) => c.players(), kestrow.HttpError, 0, 401],
  ];
  for (const [name, url, call, type, cause, httpStatus] of cases) {
    const c = new Client(url, { password: 'pw', timeoutMs: type === kestrow.Timeout ? 1000 : 20000 });
    const error = await call(c).then(() => assert.fail(`${name}: resolved`), (e) => e);
    c.close();
    assert.ok(error instanceof type, `${name}: ${error}`);
    assert.ok(error instanceof kestrow.KestrowError, name);
    assert.equal(error.cause, cause, name);
    assert.equal(error.httpStatus, httpStatus, name);
    if (cause >= 1 && cause <= 4) assert.ok(error instanceof kestrow.Unreachable, name);
  }
});

test('a read is retried once with a larger buffer; a write is never sent twice', async (t) => {
  const big = JSON.stringify({ Lines: ['x'.repeat(5000)] });
  const server = await recordingServer({ reply: big });
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw', bufferSize: 100 });
  t.after(() => c.close());
  assert.deepEqual(await c.log('big.log'), JSON.parse(big));
  assert.equal(server.bodies.length, 2);
  const error = await c.kick('1').catch((e) => e);
  assert.ok(error instanceof kestrow.ReplyTooLarge);
  assert.equal(error.text, 'Response too large');
  assert.equal(server.bodies.length, 3, 'a request that changes state was sent twice');
  assert.deepEqual(await c.ping(), JSON.parse(big), 'the client keeps working');
});

test('the event loop keeps running while a call waits for the server', async (t) => {
  const server = await recordingServer({ reply: '["late"]' });
  t.after(server.close);
  let ticks = 0;
  let release;
  // The server answers only once a timer of this process has fired three times during the
  // call: a call that blocked the event loop would stop both, and time out.
  server.hold = new Promise((resolve) => { release = resolve; });
  const timer = setInterval(() => {
    ticks += 1;
    if (ticks === 3) release();
  }, 10);
  t.after(() => clearInterval(timer));
  const c = new Client(server.url, { password: 'pw', timeoutMs: 20000 });
  t.after(() => c.close());
  assert.deepEqual(await c.ping(), ['late']);
  assert.ok(ticks >= 3);
});

test('many clients run their calls at once; one client runs its calls one after another', async (t) => {
  const server = await recordingServer();
  t.after(server.close);
  const parallel = 4;  // libuv's thread pool holds four threads unless UV_THREADPOOL_SIZE says more
  let release;
  server.hold = new Promise((resolve) => { release = resolve; });
  // Nothing is answered until every client's request has arrived: calls that ran one at a time
  // would wait for each other until they timed out.
  server.onArrival = () => { if (server.arrivals === parallel) release(); };
  const clients = Array.from({ length: parallel }, () => new Client(server.url, { password: 'pw', timeoutMs: 20000 }));
  t.after(() => clients.forEach((c) => c.close()));
  const replies = await Promise.all(clients.map((c) => c.players()));
  assert.deepEqual(replies, Array(parallel).fill({}));

  server.hold = null;
  const one = clients[0];
  const order = [];
  await Promise.all([
    one.announce('first').then(() => order.push('first')),
    one.announce('second').then(() => order.push('second')),
    one.announce('third').then(() => order.push('third')),
  ]);
  assert.deepEqual(order, ['first', 'second', 'third']);
  assert.deepEqual(server.bodies.slice(-3).map((b) => JSON.parse(b).Announcement), ['first', 'second', 'third']);
});

test('the library is found where the package says, and a missing one names every place tried', () => {
  const missing = path.join(os.tmpdir(), 'nonexistent', 'libkestrow.so');
  assert.throws(() => new Client('http://127.0.0.1:9/', { library: missing }), (error) => {
    assert.ok(error instanceof kestrow.LibraryNotFound);
    assert.match(error.message, new RegExp(`${missing.replace(/[.\\/]/g, '\\$&')} \\(the path given\\)`));
    return true;
  });
  // A copy of the package outside the checkout, so that no build tree is found beside it.
  const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrow-node-copy-'));
  for (const entry of ['index.js', 'package.json', 'lib']) {
    fs.cpSync(path.join(__dirname, '..', entry), path.join(copy, entry), { recursive: true });
  }
  fs.symlinkSync(path.join(__dirname, '..', 'node_modules'), path.join(copy, 'node_modules'));
  try {
    const script = "const { Client } = require('.'); new Client('http://127.0.0.1:9/')";
    const run = (env) => spawnSync(process.execPath, ['-e', script], { cwd: copy, env: { ...process.env, ...env }, encoding: 'utf8' });
    assert.equal(run({}).status, 0, 'found through KESTROW_LIBRARY');
    const failed = run({ KESTROW_LIBRARY: missing });
    assert.match(failed.stderr, /LibraryNotFound/);
    for (const place of ['\\(KESTROW_LIBRARY\\): no such file', 'the copy bundled with the package', 'the build tree',
      "the system's search"]) {
      assert.match(failed.stderr, new RegExp(place));
    }
  } finally {
    fs.rmSync(copy, { recursive: true, force: true });
  }
});

test('the package loads as an ES module too', async () => {
  const module = await import('../index.mjs');
  assert.equal(module.Client, Client);
  assert.equal(module.default.HttpError, kestrow.HttpError);
});

test('an administration session against the mock endpoint', { skip: !process.env.KESTROW_MOCK }, async (t) => {
  const mock = spawn(process.env.KESTROW_MOCK, [], {
    env: { ...process.env, KESTROW_PASSWORD: 'mock-pw' }, stdio: ['ignore', 'pipe', 'ignore'],
  });
  t.after(() => mock.kill('SIGTERM'));
  const firstLine = await new Promise((resolve, reject) => {
    let seen = '';
    mock.stdout.on('data', (chunk) => {
      seen += chunk;
      if (seen.includes('\n')) resolve(seen.split('\n')[0]);
    });
    mock.on('exit', () => reject(new Error(`the mock ended: ${seen}`)));
  });
  const url = firstLine.split(' ')[2];
  const server = new Client(url, { password: 'mock-pw' });
  t.after(() => server.close());
  assert.equal((await server.ping()).Status, 'OK');
  const first = (await server.players()).Players[0].ID;
  assert.deepEqual((await server.kick(first)).Kicked, [first]);
  await server.pushConfig([{ Key: 'A', Value: 1 }]);
  assert.ok('Lines' in (await server.liveLog(0)));
  const wrong = await new Client(url, { password: 'wrong' }).players().catch((e) => e);
  assert.ok(wrong instanceof kestrow.HttpError);
  assert.equal(wrong.httpStatus, 401);
});
