'use strict';
// node worker-churn.js MODE RUNS: starts RUNS worker threads one after another, each making calls
// without end on 20 Clients against a loopback server that answers after up to 40 ms, and ends
// each (MODE terminate: worker.terminate(); exit: process.exit() inside it) once its calls are
// at the server, replies on their way in. Then makes a call itself and prints "survived N".
const { Worker } = require('node:worker_threads');
const path = require('node:path');
const { holdingServer } = require('./servers.js');

const [mode = 'terminate', runs = '20'] = process.argv.slice(2);
const PACKAGE = path.join(__dirname, '..');
const reply = JSON.stringify({ Players: Array.from({ length: 2000 }, (_, i) => ({ ID: `${i}`, Name: 'x'.repeat(50) })) });
const WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { Client } = require(workerData.package);
  const clients = Array.from({ length: 20 }, () => new Client(workerData.url, { password: 'pw', timeoutMs: 5000 }));
  for (const client of clients) (async () => { for (;;) await client.players().catch(() => {}); })();
  parentPort.postMessage('started');
  parentPort.on('message', (message) => { if (message === 'exit') process.exit(0); });
`;

(async () => {
  const server = await holdingServer({ delayMs: () => Math.random() * 40, reply });
  const { url } = server;
  for (let run = 0; run < Number(runs); run += 1) {
    const worker = new Worker(WORKER, { eval: true, workerData: { url, package: PACKAGE } });
    await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    const before = server.arrivals;
    while (server.arrivals < before + 30) await new Promise((resolve) => { setTimeout(resolve, 2); });
    const exited = new Promise((resolve) => { worker.once('exit', resolve); });
    if (mode === 'exit') worker.postMessage('exit');
    else await worker.terminate();
    await exited;
  }
  const { Client } = require(PACKAGE);
  const client = new Client(url, { password: 'pw' });
  const players = (await client.players()).Players.length;
  await client.close();
  await server.close();
  console.log(`survived ${players}`);
})();
