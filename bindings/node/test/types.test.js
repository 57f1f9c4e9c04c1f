'use strict';
// index.d.ts describes what index.js gives: a TypeScript program using the package compiles
// under --strict as an ES module and as CommonJS, and a default import (which index.js has
// not) is refused rather than compiled into a run-time failure.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const PACKAGE = path.join(__dirname, '..');
const TSC = path.join(PACKAGE, 'node_modules', 'typescript', 'bin', 'tsc');

const PROGRAM = `import { Client, KestrowError, HttpError, WrongPassword, ArgumentError, CAUSES, version } from 'kestrow';

async function main(): Promise<void> {
  const server = new Client('http://127.0.0.1:8080/admin', { password: 'secret', timeoutMs: 0, bufferSize: 1 << 20 });
  try {
    const reply = await server.players();
    const id: bigint | string = reply.Players[0].ID;
    await server.kick([id, 42]);
    await server.configPush(await server.configGet());
    for await (const line of server.logFollow(0, { intervalMs: 100, polls: 1 })) console.log(line);
    await server.logDelete('old.log');
  } catch (error) {
    if (error instanceof WrongPassword) console.log(error.httpStatus, error.reply);
    else if (error instanceof HttpError) console.log(error.code, error.reply);
    else if (error instanceof KestrowError) console.log(error.code, error.failure, error.text, error.operation, error.url);
    else if (error instanceof ArgumentError) console.log(error.message);
  } finally {
    await server.close();
  }
  const failure: number = CAUSES.REPLY_LIMIT;
  const text: string = version;
  console.log(failure, text);
}
main();
`;

function compile(scratch, source, options) {
  const file = path.join(scratch, 'program.ts');
  fs.writeFileSync(file, source);
  return spawnSync(process.execPath, [TSC, '--strict', '--noEmit',
    ...options, file], { cwd: scratch, encoding: 'utf8' });
}

test('index.d.ts compiles with a program that uses the package, and refuses a default import', (t) => {
  assert.ok(fs.existsSync(TSC), 'typescript is a devDependency: run npm ci');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrow-types-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  fs.mkdirSync(path.join(scratch, 'node_modules'));
  fs.symlinkSync(PACKAGE, path.join(scratch, 'node_modules', 'kestrow'));
  for (const options of [['--module', 'nodenext', '--moduleResolution', 'nodenext', '--target', 'es2022'],
    ['--module', 'commonjs', '--moduleResolution', 'node10', '--target', 'es2022']]) {
    const run = compile(scratch, PROGRAM, options);
    assert.equal(run.status, 0, `${options.join(' ')}:\n${run.stdout}${run.stderr}`);
  }
  const defaultImport = compile(scratch, "import kestrow from 'kestrow';\nconsole.log(kestrow);\n",
    ['--module', 'commonjs', '--moduleResolution', 'node10']);
  assert.notEqual(defaultImport.status, 0, 'a default import compiled, and would fail at run time');
  assert.match(defaultImport.stdout, /has no default export/);
});
