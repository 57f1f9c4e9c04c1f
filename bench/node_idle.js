'use strict';
// The Node.js package's cost while its calls wait, run by hand (not in CI):
//   KESTROW_LIBRARY=build/src/libkestrow.so node bench/node_idle.js [SECONDS]
// For 1 and 500 calls waiting on a loopback server that never answers (a child process of its
// own, so that its work is not counted), the CPU this process uses, as a share of one core, with
// the package and with Node's own http making the same requests; and the time to make 3,000
// Clients (the first round with the code not yet compiled, as in a program that has just
// started). Prints one line for each figure.
for (const name of Object.keys(process.env)) {
  if (name.toLowerCase().endsWith('_proxy')) delete process.env[name];
}
process.env.no_proxy = process.env.NO_PROXY = '*';
const { spawnSync } = require('node:child_process');
const http = require('node:http');
const { holdingServerProcess } = require('../bindings/node/testing/servers.js');
const { Client } = require('../bindings/node');

let seconds = Number(process.argv[2] || 5);
const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

async function cpuWhile(start) {
  const stop = await start();
  await sleep(1500); // every request at the server, and what making them left collected
  const cpu = process.cpuUsage();
  const wall = performance.now();
  await sleep(seconds * 1000);
  const used = process.cpuUsage(cpu);
  const share = (used.user + used.system) / 1000 / (performance.now() - wall);
  await stop();
  return share;
}

function withPackage(url, count) {
  return async () => {
    const clients = Array.from({ length: count }, () => new Client(url, { password: 'pw', timeoutMs: 600000 }));
    const calls = clients.map((c) => c.players().catch(() => {}));
    return async () => {
      await Promise.all(clients.map((c) => c.close({ cancel: true })));
      await Promise.all(calls);
    };
  };
}

function withHttp(url, count) {
  return async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: Infinity });
    const body = '{"Password":"pw","RequestType":"PlayerSync"}';
    const requests = Array.from({ length: count }, () => {
      const request = http.request(url, { method: 'POST', agent, headers: { 'Content-Type': 'application/json' } });
      request.on('error', () => {});
      request.end(body);
      return request;
    });
    return async () => {
      requests.forEach((request) => request.destroy());
      agent.destroy();
    };
  };
}

// One figure, in a child process of its own (so that what one way left behind, a collection of
// garbage included, is not counted for the other): prints the share of a core.
async function one(way, count, url) {
  const share = await cpuWhile((way === 'kestrow' ? withPackage : withHttp)(url, count));
  console.log(JSON.stringify(share));
}

function measure(way, count, url) {
  const run = spawnSync(process.execPath, [__filename, '--one', way, String(count), url, String(seconds)], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(run.stderr);
  return JSON.parse(run.stdout);
}

if (process.argv[2] === '--one') {
  seconds = Number(process.argv[6]);
  one(process.argv[3], Number(process.argv[4]), process.argv[5]);
} else {
  (async () => {
    const server = await holdingServerProcess();
    try {
      for (const count of [1, 500]) {
        const mine = measure('kestrow', count, server.url);
        const theirs = measure('http', count, server.url);
        console.log(`${count} waiting for ${seconds} s: kestrow ${(mine * 100).toFixed(2)} % of a core, node http ${(theirs * 100).toFixed(2)} %`);
      }
    } finally {
      await server.stop();
    }
    new Client('http://127.0.0.1:9/').close(); // the library loaded
    for (const round of [1, 2, 3]) {
      const started = performance.now();
      const clients = Array.from({ length: 3000 }, () => new Client('http://127.0.0.1:9/admin', { password: 'pw' }));
      console.log(`3000 Clients made in ${(performance.now() - started).toFixed(1)} ms (round ${round})`);
      await Promise.all(clients.map((c) => c.close()));
    }
  })();
}
