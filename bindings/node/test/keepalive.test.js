'use strict';
// A long-lived Client behind nginx with a one-second keep-alive time-out: every call after an
// idle gap around that time-out succeeds, and every change reaches the server exactly once.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Client } = require('..');
const { holdingServer, startNginx } = require('../testing/servers.js');

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

test('sixty calls after idle gaps around nginx\'s keep-alive time-out all succeed, each change once', async (t) => {
  const upstream = await holdingServer({ delayMs: 0, reply: '{"ok": true}' });
  t.after(upstream.close);
  const nginx = await startNginx(`
    keepalive_timeout 1s;
    location / {
      proxy_pass http://127.0.0.1:${upstream.port};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }`);
  t.after(nginx.stop);
  const client = new Client(nginx.url('/admin'), { password: 'pw', timeoutMs: 20000 });
  t.after(() => client.close());
  const failures = [];
  for (let call = 0; call < 60; call += 1) {
    if (call > 0) await sleep(800 + ((call * 211) % 601)); // gaps over 0.8-1.4 s
    try {
      const reply = call % 2 === 0 ? await client.players() : await client.announce(`note ${call}`);
      assert.deepEqual(reply, { ok: true });
    } catch (error) {
      failures.push(`call ${call}: ${error.message}`);
    }
  }
  assert.deepEqual(failures, []);
  for (let call = 1; call < 60; call += 2) {
    const arrived = upstream.bodies.filter((body) => body.includes(`"note ${call}"`)).length;
    assert.equal(arrived, 1, `announcement ${call} reached the server ${arrived} times`);
  }
});
