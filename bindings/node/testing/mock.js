'use strict';
// Starts the mock endpoint ($KESTROW_MOCK, which ctest sets) on a free loopback port.
const { spawn } = require('node:child_process');

async function startMock(password) {
  const program = process.env.KESTROW_MOCK;
  if (!program) throw new Error('KESTROW_MOCK must name the mock endpoint (ctest sets it)');
  const mock = spawn(program, [], { env: { ...process.env, KESTROW_PASSWORD: password }, stdio: ['ignore', 'pipe', 'ignore'] });
  const firstLine = await new Promise((resolve, reject) => {
    let seen = '';
    mock.stdout.on('data', (chunk) => {
      seen += chunk;
      if (seen.includes('\n')) resolve(seen.split('\n')[0]);
    });
    mock.on('exit', () => reject(new Error(`the mock ended: ${seen}`)));
  });
  const ended = new Promise((resolve) => { mock.on('exit', resolve); });
  return {
    url: firstLine.split(' ')[2],
    stop: async () => { mock.kill('SIGTERM'); await ended; },
  };
}

module.exports = { startMock };
