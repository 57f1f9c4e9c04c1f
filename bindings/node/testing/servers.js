'use strict';
// Loopback endpoints for the package's tests: one that holds its replies (a slow or silent
// server), run in this process or in a child of its own (so that its work is not counted as the
// package's), and nginx from Debian in front of one.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

// Answers every request after `delayMs` (never, for Infinity; a function gives each its own) with `reply` (a text, or a function
// of the request body and the request), with `status`. `arrivals` counts the requests come in.
async function holdingServer({ delayMs = Infinity, reply = '{}', status = 200, headers = {} } = {}) {
  const state = { arrivals: 0, bodies: [], delayMs, reply, status, onArrival: () => {} };
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      state.bodies.push(body);
      state.arrivals += 1;
      state.onArrival(body);
      const answer = () => {
        if (response.destroyed) return;
        response.writeHead(state.status, { 'Content-Type': 'application/json', ...headers });
        response.end(typeof state.reply === 'function' ? state.reply(body, request) : state.reply);
      };
      const delay = typeof state.delayMs === 'function' ? state.delayMs() : state.delayMs;
      if (Number.isFinite(delay)) setTimeout(answer, delay);
    });
  });
  await new Promise((resolve) => { server.listen(0, '127.0.0.1', resolve); });
  state.port = server.address().port;
  state.url = `http://127.0.0.1:${state.port}/admin`;
  state.close = () => {
    server.closeAllConnections();
    return new Promise((resolve) => { server.close(resolve); });
  };
  return state;
}

// The same server in a child process of its own: { url, stop() }.
async function holdingServerProcess({ delayMs = Infinity, reply = '{}' } = {}) {
  const script = `
    const { holdingServer } = require(${JSON.stringify(__filename)});
    holdingServer({ delayMs: ${Number.isFinite(delayMs) ? delayMs : 'Infinity'}, reply: ${JSON.stringify(reply)} })
      .then((s) => console.log(s.url));`;
  const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      if (seen.includes('\n')) resolve(seen.trim());
    });
    child.on('exit', (code) => reject(new Error(`the server ended (${code})`)));
  });
  const ended = new Promise((resolve) => { child.on('exit', resolve); });
  return { url, stop: async () => { child.kill('SIGTERM'); await ended; } };
}

async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => { probe.listen(0, '127.0.0.1', resolve); });
  const { port } = probe.address();
  await new Promise((resolve) => { probe.close(resolve); });
  return port;
}

function findNginx() {
  for (const candidate of ['/usr/sbin/nginx', '/usr/bin/nginx']) if (fs.existsSync(candidate)) return candidate;
  const found = spawnSync('sh', ['-c', 'command -v nginx'], { encoding: 'utf8' });
  return found.status === 0 ? found.stdout.trim() : null;
}

// nginx on a free loopback port, with `locations` (nginx text inside `server { }`), started in
// the foreground and stopped by its pid. { url(path), stop() }.
async function startNginx(locations) {
  const program = findNginx();
  if (!program) throw new Error('nginx is not installed: install the Debian package nginx (scripts/install-dependencies.sh does)');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrow-nginx-'));
  fs.chmodSync(folder, 0o755);
  const port = await freePort();
  const user = process.getuid && process.getuid() === 0 ? 'user root;\n' : '';
  const configuration = `${user}worker_processes 1;
pid ${folder}/nginx.pid;
error_log ${folder}/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${folder}/client_body;
  proxy_temp_path ${folder}/proxy;
  fastcgi_temp_path ${folder}/fastcgi;
  uwsgi_temp_path ${folder}/uwsgi;
  scgi_temp_path ${folder}/scgi;
  server {
    listen 127.0.0.1:${port};
${locations}
  }
}
`;
  fs.writeFileSync(path.join(folder, 'nginx.conf'), configuration);
  const child = spawn(program, ['-p', `${folder}/`, '-c', path.join(folder, 'nginx.conf'), '-e', path.join(folder, 'error.log'),
    '-g', 'daemon off;'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const ended = new Promise((resolve) => { child.on('exit', resolve); });
  // Ready once it accepts a connection.
  for (let tries = 0; ; tries += 1) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (up) break;
    if (child.exitCode !== null || tries > 200) throw new Error(`nginx did not start: ${stderr}`);
    await new Promise((resolve) => { setTimeout(resolve, 25); });
  }
  return {
    url: (where) => `http://127.0.0.1:${port}${where}`,
    stop: async () => {
      process.kill(child.pid, 'SIGTERM');
      await ended;
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

module.exports = { holdingServer, holdingServerProcess, startNginx, freePort };
