'use strict';
// The Node.js package against loopback endpoints started by the tests themselves.
for (const name of Object.keys(process.env)) {
  if (name.toLowerCase().endsWith('_proxy')) delete process.env[name];
}
process.env.no_proxy = process.env.NO_PROXY = '*';
delete process.env.KESTROW_URL;
delete process.env.KESTROW_PASSWORD;

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const kestrow = require('..');
const { startMock } = require('../testing/mock.js');

const { Client } = kestrow;
const PACKAGE = path.join(__dirname, '..');
const REPOSITORY = path.join(PACKAGE, '..', '..');
const OPERATIONS = JSON.parse(fs.readFileSync(path.join(REPOSITORY, 'src', 'requests', 'operations.json'), 'utf8')).operations;

// Name lookups stay on the machine only where tests/support/loopback-only.sh runs the tests; it
// says so in KESTROW_HERMETIC_LOOKUPS, and where it could not, why in KESTROW_HERMETIC_REASON.
const notHermetic = process.env.KESTROW_HERMETIC_LOOKUPS === '1' ? false
  : `name lookups would reach this machine's resolver: ${
    process.env.KESTROW_HERMETIC_REASON || 'the tests were not run through tests/support/loopback-only.sh'}`;

// An endpoint that records every request body and answers with `reply` (a text, or a function
// of the request body). `hold`, when set to a promise, keeps each answer back until it settles;
// `mostAtOnce` counts the requests it held at the same time.
async function recordingServer({ reply = '{}', status = 200, tls } = {}) {
  const state = { bodies: [], reply, status, hold: null, arrivals: 0, running: 0, mostAtOnce: 0, onArrival: () => {} };
  const handler = (request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', async () => {
      const body = Buffer.concat(chunks).toString('utf8');
      state.bodies.push(body);
      state.arrivals += 1;
      state.running += 1;
      state.mostAtOnce = Math.max(state.mostAtOnce, state.running);
      state.onArrival();
      if (state.hold) await state.hold;
      state.running -= 1;
      response.writeHead(state.status, { 'Content-Type': 'application/json' });
      response.end(typeof state.reply === 'function' ? state.reply(body) : state.reply);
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

async function closedUrl() {
  const closed = await recordingServer();
  await closed.close();
  return closed.url;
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
    [() => c.configGet(), '{"Password":"pw","RequestType":"ConfigSync"}'],
    [() => c.disconnectAll(), '{"Password":"pw","RequestType":"DisconnectAll"}'],
    [() => c.nextGame(), '{"Password":"pw","RequestType":"LoadNextGame"}'],
    [() => c.restart(), '{"Password":"pw","RequestType":"Restart"}'],
    [() => c.announce('Hello "all"'), '{"Announcement":"Hello \\"all\\"","Password":"pw","RequestType":"Announce"}'],
    [() => c.say('hi ✓'), '{"Message":"hi ✓","Password":"pw","RequestType":"ServerChat"}'],
    [() => c.state('2'), '{"NewState":"2","Password":"pw","RequestType":"StateChange"}'],
    [() => c.logGet('a.log'), '{"LogFileName":"a.log","Password":"pw","RequestType":"GetLogFile"}'],
    [() => c.logDelete('a.log'), '{"LogFileName":"a.log","Password":"pw","RequestType":"DeleteLogFile"}'],
    [() => c.logLive(-5), '{"Password":"pw","RequestType":"LiveLogSync","StartIndex":-5}'],
    [() => c.kick(['1', '2']), '{"Password":"pw","PlayerIDs":["1","2"],"RequestType":"KickPlayer"}'],
    [() => c.kick(76561198000000002n), '{"Password":"pw","PlayerIDs":["76561198000000002"],"RequestType":"KickPlayer"}'],
    [() => c.ban('7'), '{"Password":"pw","PlayerIDs":["7"],"RequestType":"BlacklistPlayer"}'],
    [() => c.unban([]), '{"Password":"pw","RequestType":"UnBlacklistPlayer"}'],
    [() => c.configPush([{ Key: 'A', Value: 1 }, 'x', 76561198000000002n]),
      '{"Password":"pw","RequestType":"ConfigSync","config_items":{"items":[{"Key":"A","Value":1},"x",76561198000000002]}}'],
    [() => c.configPush({ config_items: { items: [{ Key: 'B' }] } }),
      '{"Password":"pw","RequestType":"ConfigSync","config_items":{"items":[{"Key":"B"}]}}'],
    [() => c.players({ password: Buffer.from('other') }), '{"Password":"other","RequestType":"PlayerSync"}'],
  ];
  for (const [call, body] of cases) {
    assert.deepEqual(await call(), { a: [true, null], b: 1 }, body);
    assert.equal(server.bodies.at(-1), body);
  }
  assert.equal(server.bodies.length, cases.length);
});

test('src/requests/operations.json names every method, and every method is in it', () => {
  const named = new Set();
  for (const operation of OPERATIONS) {
    const [first, ...older] = operation.node;
    assert.equal(typeof Client.prototype[first], 'function', first);
    for (const name of older) assert.equal(Client.prototype[name], Client.prototype[first], name);
    operation.node.forEach((name) => named.add(name));
  }
  const methods = Object.getOwnPropertyNames(Client.prototype).filter((name) => !['constructor', 'close'].includes(name));
  assert.deepEqual(methods.sort(), [...named].sort());
});

// One call of each operation of the table, by its name in this package.
const ARGUMENTS = { '': [], 'ID...': ['1'], TEXT: ['x'], NAME: ['a.log'], NEW: ['2'], START: [0], ITEMS: [[1]] };

async function callOperation(client, operation) {
  const method = operation.node[0];
  const args = ARGUMENTS[operation.arguments.join(' ')];
  if (method === 'logFollow') {
    const lines = [];
    for await (const line of client.logFollow(...args, { polls: 1 })) lines.push(line);
    return lines;
  }
  return client[method](...args);
}

test('every operation is sent once, and a reply larger than the buffer comes back whole', async (t) => {
  // Reads and writes alike: a reply that does not fit is copied out of the library, never
  // fetched by sending the request again.
  const big = { Lines: Array(50).fill('x'.repeat(1000)), NextIndex: 50 };
  const server = await recordingServer({ reply: JSON.stringify(big) });
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw', bufferSize: 256 });
  t.after(() => c.close());
  for (const operation of OPERATIONS) {
    const before = server.bodies.length;
    const result = await callOperation(c, operation);
    assert.deepEqual(result, operation.node[0] === 'logFollow' ? big.Lines : big, operation.tool);
    assert.equal(server.bodies.length - before, 1, `${operation.tool}: sent more than once`);
  }
});

test('after a large reply, a say (which reports no length) reads only its own reply', async (t) => {
  // ServerChat tells no length: the package keeps its buffer zero after every reply, also after
  // one for which it took a fresh buffer.
  const big = JSON.stringify({ Lines: Array(3000).fill('y'.repeat(1000)) });
  const server = await recordingServer({ reply: big });
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw' });
  t.after(() => c.close());
  assert.deepEqual(await c.logGet('big.log'), JSON.parse(big));
  server.reply = '{"Sent": true}';
  assert.deepEqual(await c.say('hi'), { Sent: true });
  server.reply = big;
  assert.deepEqual(await c.players(), JSON.parse(big));
  assert.equal(server.bodies.length, 3);
});

test('integers a Number cannot hold come back exactly, as BigInt', async (t) => {
  const server = await recordingServer({
    reply: '{"ID":76561198000000002,"Small":42,"Negative":-9007199254740993,"Real":1.5e300,"Text":"76561198000000002",'
      + '"Safe":9007199254740991,"List":[18446744073709551615]}',
  });
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw' });
  t.after(() => c.close());
  const reply = await c.players();
  assert.deepEqual(reply, {
    ID: 76561198000000002n, Small: 42, Negative: -9007199254740993n, Real: 1.5e300, Text: '76561198000000002',
    Safe: 9007199254740991, List: [18446744073709551615n],
  });
  await c.kick(reply.ID);
  assert.equal(JSON.parse(server.bodies.at(-1)).PlayerIDs[0], '76561198000000002');
  // What configGet gives, configPush takes back, digits and all.
  server.reply = '{"config_items":{"items":[{"Key":"Owner","Value":76561198000000002}]}}';
  await c.configPush(await c.configGet());
  assert.equal(server.bodies.at(-1),
    '{"Password":"pw","RequestType":"ConfigSync","config_items":{"items":[{"Key":"Owner","Value":76561198000000002}]}}');
});

test('values that cannot be sent are refused with ArgumentError before anything is sent', async (t) => {
  const server = await recordingServer();
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw' });
  t.after(() => c.close());
  const circular = [];
  circular.push(circular);
  const refused = [
    () => c.announce('a\u0000b'),
    () => c.raw(Buffer.from([0x7b, 0, 0x7d])),
    () => c.players({ password: 'p\u0000w' }),
    () => c.players({ pasword: 'typo' }),
    () => c.kick(['1', '2\u0000']),
    () => c.kick(2 ** 60),
    () => c.kick({}),
    () => c.announce('\ud800'),
    () => c.configPush([{ Value: NaN }]),
    () => c.configPush([Infinity]),
    () => c.configPush([undefined]),
    () => c.configPush([() => 1]),
    () => c.configPush(circular),
    () => c.configPush({ Key: 'A' }),
    () => c.configPush('items'),
    () => c.logLive(2 ** 31),
    () => c.logLive(2n ** 40n),
    () => c.logLive('3'),
    () => c.logFollow(0, { intervalMs: 10 }).next(),
    () => c.logFollow(0, { polls: -1 }).next(),
    async () => new Client(server.url, { timeoutMs: -1 }),
    async () => new Client(server.url, { bufferSize: 0 }),
    async () => new Client(server.url, { timeout: 5 }),
    async () => new Client(`${server.url}\u0000x`),
    async () => new Client(),
    async () => new Client(server.url).players(),
  ];
  for (const call of refused) {
    const error = await call().then(() => assert.fail(`${call}: resolved`), (e) => e);
    assert.ok(error instanceof kestrow.ArgumentError, `${call}: ${error}`);
    assert.equal(error.code, 'KESTROW_ARGUMENT');
  }
  assert.equal(server.bodies.length, 0);
  // 0 means the library's default of one second, as for the tool.
  const zero = new Client(server.url, { timeoutMs: 0 });
  assert.deepEqual(await zero.ping(), {});
  await zero.close();
});

test('every integer in range is taken as a Number and as a BigInt, and one past either end is refused', async (t) => {
  const server = await recordingServer({ reply: '{"Lines":["one"]}' });
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw' });
  t.after(() => c.close());
  const made = [];
  t.after(() => Promise.all(made.map((client) => client.close())));
  const withClient = (options) => { made.push(new Client(server.url, options)); };
  // what takes the integer, its two ends, and the call that gives it
  const takers = [
    ['logLive start index', -2147483648, 2147483647, (n) => c.logLive(n)],
    ['logFollow start index', -2147483648, 2147483647, (n) => c.logFollow(n, { polls: 1 }).next()],
    ['logFollow polls', 0, 2147483647, (n) => c.logFollow(0, { polls: n }).next()],
    ['timeoutMs', 0, 2147483647, async (n) => withClient({ timeoutMs: n })],
    ['bufferSize', 1, 2147483647, async (n) => withClient({ bufferSize: n })],
  ];
  for (const [what, low, high, call] of takers) {
    const values = [low, high, ...(low < -1 && -1 <= high ? [-1] : [])];
    for (const value of values.flatMap((v) => [v, BigInt(v)])) {
      await call(value).catch((error) => assert.fail(`${what} ${typeof value} ${value}: ${error}`));
    }
    for (const value of [low - 1, high + 1].flatMap((v) => [v, BigInt(v)])) {
      const error = await call(value).then(() => assert.fail(`${what} ${typeof value} ${value}: taken`), (e) => e);
      assert.ok(error instanceof kestrow.ArgumentError, `${what} ${typeof value} ${value}: ${error}`);
    }
  }
  // The start index reached the server as the integer given, both ends and -1.
  const starts = server.bodies.map((body) => JSON.parse(body).StartIndex);
  for (const value of [-2147483648, 2147483647, -1]) {
    assert.ok(starts.filter((start) => start === value).length >= 4, `StartIndex ${value}: ${starts}`);
  }
});

test('logFollow moves on by the lines a reply brought when it tells no NextIndex', async (t) => {
  const log = ['one', 'two', 'three', 'four'];
  let extra = {};
  // The lines from the poll's start index on, two at a time, and what the case adds beside them.
  const server = await recordingServer({
    reply: (body) => {
      const start = JSON.parse(body).StartIndex;
      return JSON.stringify({ Lines: log.slice(start, start + 2), ...extra });
    },
  });
  t.after(server.close);
  const c = new Client(server.url, { password: 'pw' });
  t.after(() => c.close());
  for (const beside of [{}, { NextIndex: null }, { NextIndex: true }, { NextIndex: '2' }, { NextIndex: 1.5 }]) {
    extra = beside;
    server.bodies.length = 0;
    const lines = [];
    for await (const line of c.logFollow(0, { intervalMs: 100, polls: 4 })) lines.push(line);
    assert.deepEqual(lines, log, JSON.stringify(beside));
    assert.deepEqual(server.bodies.map((body) => JSON.parse(body).StartIndex), [0, 2, 4, 4], JSON.stringify(beside));
  }
});

test('200 calls in flight at once each get their own reply', async (t) => {
  const count = 200;
  const server = await recordingServer({ reply: (body) => body }); // each call's reply is its own request
  t.after(server.close);
  let release;
  server.hold = new Promise((resolve) => { release = resolve; });
  // Every call is at the server before any is answered: they all end at once.
  server.onArrival = () => { if (server.arrivals === count) release(); };
  const clients = Array.from({ length: count }, () => new Client(server.url, { timeoutMs: 60000, bufferSize: 4096 }));
  t.after(() => Promise.all(clients.map((client) => client.close())));
  const replies = await Promise.all(clients.map((client, i) => client.raw(JSON.stringify({ call: i }))));
  assert.deepEqual(replies, Array.from({ length: count }, (_, i) => ({ call: i })));
});

test('a name that does not resolve rejects with NameNotResolved', { skip: notHermetic }, async () => {
  const c = new Client('http://kestrow-test.invalid/', { password: 'pw', timeoutMs: 20000 });
  const error = await c.ping().then(() => assert.fail('resolved'), (e) => e);
  await c.close();
  assert.ok(error instanceof kestrow.NameNotResolved, String(error));
  assert.ok(error instanceof kestrow.Unreachable);
  assert.equal(error.code, 'KESTROW_RESOLVE');
  assert.equal(error.failure, 3);
  assert.equal(error.httpStatus, 0);
  assert.match(error.message, /resolve/);
});

test('each cause rejects with its own class, code, and a message that explains it', async (t) => {
  const ok = await recordingServer({ reply: '{"pong": true}' });
  const notJson = await recordingServer({ reply: '<html>é' });
  const silent = await recordingServer();
  silent.hold = new Promise(() => {});
  const refusedUrl = await closedUrl();
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrow-node-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', path.join(scratch, 'key.pem'), '-out', path.join(scratch, 'cert.pem')],
  { stdio: 'ignore' });
  const untrusted = await recordingServer({
    tls: { key: fs.readFileSync(path.join(scratch, 'key.pem')), cert: fs.readFileSync(path.join(scratch, 'cert.pem')) },
  });
  t.after(async () => {
    fs.rmSync(scratch, { recursive: true, force: true });
    for (const s of [ok, notJson, silent, untrusted]) await s.close();
  });
  const cases = [
    ['times out', silent.url, (c) => c.ping(), kestrow.Timeout, 'KESTROW_TIMEOUT', 1, 0, /[Tt]imeout|timed out/],
    ['refused', refusedUrl, (c) => c.ping(), kestrow.ConnectFailed, 'KESTROW_CONNECT', 2, 0, /connect/],
    ['untrusted certificate', untrusted.url, (c) => c.ping(), kestrow.TlsFailed, 'KESTROW_TLS', 4, 0, /certificate/i],
    ['unusable URL', 'gopher0://127.0.0.1/', (c) => c.ping(), kestrow.TransferFailed, 'KESTROW_TRANSFER', 5, 0, /gopher0/],
    ['not JSON', notJson.url, (c) => c.ping(), kestrow.BadReply, 'KESTROW_BAD_REPLY', 6, 200, /not JSON \(8 bytes\): <html>/],
    ['password not UTF-8', ok.url, (c) => c.players({ password: Buffer.from([0xff]) }), kestrow.BadRequest,
      'KESTROW_BAD_REQUEST', 7, 0, /Invalid UTF-8/],
  ];
  for (const [name, url, call, type, code, failure, httpStatus, detail] of cases) {
    const c = new Client(url, { password: 'pw', timeoutMs: type === kestrow.Timeout ? 500 : 20000 });
    const error = await call(c).then(() => assert.fail(`${name}: resolved`), (e) => e);
    await c.close();
    assert.ok(error instanceof type, `${name}: ${error}`);
    assert.ok(error instanceof kestrow.KestrowError, name);
    assert.equal(error.code, code, name);
    assert.equal(error.failure, failure, name);
    assert.equal(error.cause, undefined, `${name}: cause is for a chained error, not a number`);
    assert.equal(error.httpStatus, httpStatus, name);
    assert.ok(error.message.startsWith(`${error.operation} ${url}: `), `${name}: ${error.message}`);
    assert.match(error.message, detail, name);
    assert.equal(error.url, url);
    if (failure <= 4) assert.ok(error instanceof kestrow.Unreachable, name);
  }
  // With the server's certificate as the CA file, the same server is trusted.
  const trusting = new Client(untrusted.url, { caFile: path.join(scratch, 'cert.pem') });
  assert.deepEqual(await trusting.ping(), {});
  await trusting.close();
});

test('HTTP errors, a refused password, and the URL shown without its password', async (t) => {
  for (const [status, type, code] of [[400, kestrow.HttpError, 'KESTROW_HTTP'], [401, kestrow.WrongPassword, 'KESTROW_WRONG_PASSWORD'],
    [403, kestrow.WrongPassword, 'KESTROW_WRONG_PASSWORD']]) {
    const server = await recordingServer({ reply: '{"Error": "no"}', status });
    const c = new Client(server.url, { password: 'pw' });
    const error = await c.players().catch((e) => e);
    await c.close();
    await server.close();
    assert.ok(error instanceof type, `${status}: ${error}`);
    assert.ok(error instanceof kestrow.HttpError);
    assert.equal(error.code, code);
    assert.deepEqual([error.httpStatus, error.reply], [status, { Error: 'no' }]);
    assert.match(error.message, new RegExp(`HTTP ${status}`));
  }
  const url = await closedUrl();
  const c = new Client(url.replace('http://', 'http://admin:secret@'));
  const error = await c.ping().catch((e) => e);
  await c.close();
  assert.ok(!error.message.includes('secret'), error.message);
  assert.ok(error.message.includes(url), error.message);
});

test('a rejection shows its caller in the stack, and a forgotten one is not marked handled', async () => {
  const url = await closedUrl();
  async function theCallersOwnFunction(c) {
    await c.ping();
  }
  const c = new Client(url);
  const error = await theCallersOwnFunction(c).catch((e) => e);
  assert.match(error.stack, /theCallersOwnFunction/);
  // A promise nobody handles reaches 'unhandledRejection', as Node expects by default.
  const script = `const { Client } = require('.');
process.on('unhandledRejection', (reason) => { console.log('unhandled', reason.code); process.exit(0); });
new Client(${JSON.stringify(url)}).ping();
setTimeout(() => { console.log('no unhandledRejection'); process.exit(1); }, 20000);`;
  const run = spawnSync(process.execPath, ['-e', script], { cwd: PACKAGE, encoding: 'utf8' });
  assert.equal(run.stdout.trim(), 'unhandled KESTROW_CONNECT', run.stderr);
  await c.close();
  const closed = await c.ping().catch((e) => e);
  assert.ok(closed instanceof kestrow.ClientClosed && closed instanceof kestrow.KestrowError, String(closed));
  assert.equal(closed.code, 'KESTROW_CLOSED');
});

test('close() frees the client only after the calls already made, queued ones included', async (t) => {
  const server = await recordingServer({ reply: '["late"]' });
  t.after(server.close);
  let release;
  server.hold = new Promise((resolve) => { release = resolve; });
  const c = new Client(server.url, { password: 'pw', timeoutMs: 20000 });
  const running = c.players();
  const queued = c.announce('queued');
  const arrived = new Promise((resolve) => { server.onArrival = resolve; });
  await arrived;
  let freed = false;
  const closing = c.close().then(() => { freed = true; });
  const afterClose = await c.ping().catch((e) => e);
  assert.ok(afterClose instanceof kestrow.ClientClosed);
  await new Promise((resolve) => { setTimeout(resolve, 50); });
  assert.equal(freed, false, 'freed while calls were running and queued');
  release();
  assert.deepEqual(await running, ['late']);
  assert.deepEqual(await queued, ['late']);
  await closing;
  assert.equal(freed, true);
  assert.deepEqual(server.bodies.map((b) => JSON.parse(b).RequestType), ['PlayerSync', 'Announce']);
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
  const parallel = 32; // all at once on the library's engine: libuv's pool (four threads) is not used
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
  server.mostAtOnce = 0;
  const one = clients[0];
  const order = [];
  await Promise.all(['first', 'second', 'third'].map((word) => one.announce(word).then(() => order.push(word))));
  assert.deepEqual(order, ['first', 'second', 'third']);
  assert.deepEqual(server.bodies.slice(-3).map((b) => JSON.parse(b).Announcement), ['first', 'second', 'third']);
  assert.equal(server.mostAtOnce, 1);
});

test('file reads are not held up by calls waiting for their server', async (t) => {
  const server = await recordingServer();
  t.after(server.close);
  let release;
  server.hold = new Promise((resolve) => { release = resolve; });
  let arrived;
  const allArrived = new Promise((resolve) => { arrived = resolve; });
  server.onArrival = () => { if (server.arrivals === 8) arrived(); };
  const clients = Array.from({ length: 8 }, () => new Client(server.url, { password: 'pw', timeoutMs: 20000 }));
  t.after(() => clients.forEach((c) => c.close()));
  const calls = Promise.all(clients.map((c) => c.players()));
  let settled = false;
  calls.finally(() => { settled = true; }).catch(() => {});
  await allArrived;
  // libuv's pool reads the file: were the calls on it, the read would wait until they had
  // ended (by their time-out, since the server answers none of them before the read).
  const text = await fs.promises.readFile(__filename, 'utf8');
  assert.equal(settled, false, 'the file was read only after the calls had ended');
  assert.match(text, /file reads are not held up/);
  release();
  assert.deepEqual(await calls, Array(8).fill({}));
});

test('an AbortSignal cancels a call in flight, and one aborted before sends nothing', async (t) => {
  const server = await recordingServer({ reply: '["late"]' });
  t.after(server.close);
  let release;
  server.hold = new Promise((resolve) => { release = resolve; });
  let arrived;
  const atServer = new Promise((resolve) => { arrived = resolve; });
  server.onArrival = arrived;
  const c = new Client(server.url, { password: 'pw', timeoutMs: 20000 });
  t.after(() => c.close());
  const controller = new AbortController();
  const call = c.players({ signal: controller.signal });
  await atServer;
  controller.abort();
  await assert.rejects(call, { name: 'AbortError' });
  assert.equal(server.running, 1, 'the call ended only when the server answered');
  await assert.rejects(c.ping({ signal: AbortSignal.abort() }), { name: 'AbortError' });
  assert.equal(server.arrivals, 1, 'a call aborted before it started was sent');
  release();
  server.hold = null;
  assert.deepEqual(await c.ping(), ['late']);
  await assert.rejects(c.ping({ signal: 'no' }), kestrow.ArgumentError);
});

test('URL and password come from the environment, as for the tool', async (t) => {
  const server = await recordingServer();
  t.after(server.close);
  process.env.KESTROW_URL = server.url;
  process.env.KESTROW_PASSWORD = 'from-env';
  t.after(() => { delete process.env.KESTROW_URL; delete process.env.KESTROW_PASSWORD; });
  const c = new Client();
  await c.players();
  await c.close();
  assert.equal(server.bodies.at(-1), '{"Password":"from-env","RequestType":"PlayerSync"}');
});

test('the library is found only where the package says, and a missing one names every place tried', () => {
  const missing = path.join(os.tmpdir(), 'nonexistent', 'libkestrow.so');
  assert.throws(() => new Client('http://127.0.0.1:9/', { library: missing }), (error) => {
    assert.ok(error instanceof kestrow.LibraryNotFound && error instanceof kestrow.KestrowError);
    assert.ok(error.message.includes(`${missing} (the path given)`), error.message);
    return true;
  });
  const script = "const { Client } = require('.'); new Client('http://127.0.0.1:9/')";
  const failed = spawnSync(process.execPath, ['-e', script], { cwd: PACKAGE, env: { ...process.env, KESTROW_LIBRARY: missing }, encoding: 'utf8' });
  assert.match(failed.stderr, /LibraryNotFound/);
  for (const place of ['\\(KESTROW_LIBRARY\\): no such file', 'the copy bundled with the package', "the system's search"]) {
    assert.match(failed.stderr, new RegExp(place));
  }
  assert.doesNotMatch(failed.stderr, /build/, 'looked in a folder of the project around the package');
});

test('one version, one licence, and declarations that match the module', async () => {
  const pkg = JSON.parse(fs.readFileSync(path.join(PACKAGE, 'package.json'), 'utf8'));
  const header = fs.readFileSync(path.join(REPOSITORY, 'include', 'kestrow.h'), 'utf8');
  const headerVersion = ['MAJOR', 'MINOR', 'PATCH'].map((part) => header.match(new RegExp(`#define KESTROW_VERSION_${part} (\\d+)`))[1]).join('.');
  assert.equal(kestrow.version, pkg.version);
  assert.equal(kestrow.version, headerVersion);
  assert.equal(require('kestrow/package.json').version, pkg.version);
  assert.equal(fs.readFileSync(path.join(PACKAGE, 'LICENSE'), 'utf8'), fs.readFileSync(path.join(REPOSITORY, 'LICENSE'), 'utf8'));
  assert.equal(pkg.license, 'MIT');
  const declarations = fs.readFileSync(path.join(PACKAGE, 'index.d.ts'), 'utf8');
  assert.doesNotMatch(declarations, /export default/);
  const declared = [...declarations.matchAll(/^export (?:class|const) (\w+)/gm)].map((m) => m[1]).sort();
  assert.deepEqual(declared, Object.keys(kestrow).sort());
  const esm = await import('../index.mjs');
  assert.deepEqual(Object.keys(esm).sort(), Object.keys(kestrow).sort());
  assert.equal(esm.Client, Client);
  for (const name of Object.getOwnPropertyNames(Client.prototype).filter((n) => n !== 'constructor')) {
    assert.match(declarations, new RegExp(`^  ${name}\\(`, 'm'), `index.d.ts declares no ${name}()`);
  }
});

test('an administration session against the mock endpoint, with the tool\'s names', async (t) => {
  const mock = await startMock('mock-pw');
  const server = new Client(mock.url, { password: 'mock-pw' });
  t.after(async () => {
    await server.close(); // first: the mock waits for open connections when it stops
    await mock.stop();
  });
  assert.equal((await server.ping()).Status, 'OK');
  const first = (await server.players()).Players[0].ID;
  assert.deepEqual((await server.kick(first)).Kicked, [first]);
  await server.configPush([{ Key: 'A', Value: 1 }]);
  assert.deepEqual((await server.configGet()).config_items.items, [{ Key: 'A', Value: 1 }]);
  assert.deepEqual(await server.configPush(await server.configGet()), { Accepted: 1 });
  const name = (await server.logs()).LogFiles[0];
  assert.equal((await server.logGet(name)).LogFileName, name);
  assert.deepEqual((await server.logLive(1)).Lines, (await server.logLive(0)).Lines.slice(1));
  assert.ok('Deleted' in (await server.logDelete(name)));
  const firstLines = (await server.logLive(0)).Lines;
  const followed = [];
  for await (const line of server.logFollow(0, { intervalMs: 100, polls: 2 })) {
    followed.push(line);
    if (followed.length === firstLines.length) await server.announce('hello');
  }
  assert.deepEqual(followed, [...firstLines, 'Announce -> 200']);
  const refused = new Client(mock.url, { password: 'wrong' });
  const wrong = await refused.players().catch((e) => e);
  await refused.close();
  assert.ok(wrong instanceof kestrow.WrongPassword);
  assert.equal(wrong.httpStatus, 401);
});
