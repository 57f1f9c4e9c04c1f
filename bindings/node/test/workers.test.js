'use strict';
// Worker threads ended with calls in flight (worker.terminate(), or process.exit() inside the
// worker) leave the rest of the process running: the worker's pool is freed before its memory
// goes, and the process goes on making calls. Each way 20 times, in a child process of its own,
// so that an abort shows as its exit status.
for (const name of Object.keys(process.env)) {
  if (name.toLowerCase().endsWith('_proxy')) delete process.env[name];
}
process.env.no_proxy = process.env.NO_PROXY = '*';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');

const CHURN = path.join(__dirname, '..', 'testing', 'worker-churn.js');

function churn(mode, runs) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [CHURN, mode, String(runs)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

for (const mode of ['terminate', 'exit']) {
  test(`20 workers ended by ${mode === 'exit' ? 'process.exit() inside them' : 'worker.terminate()'} mid-call, and the process goes on`, async () => {
    const run = await churn(mode, 20);
    assert.equal(run.signal, null, `the process was killed by ${run.signal}:\n${run.stderr.slice(0, 4000)}`);
    assert.equal(run.code, 0, `the process ended with ${run.code}:\n${run.stderr.slice(0, 4000)}`);
    assert.equal(run.stdout.trim(), 'survived 2000', run.stderr);
  });
}
