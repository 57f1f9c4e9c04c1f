'use strict';
// Every JavaScript snippet of the package's README runs as written, against the mock endpoint
// named by $KESTROW_URL and $KESTROW_PASSWORD, as a reader's would: one that uses require() as
// a CommonJS file, any other as an ES module, importing 'kestrow' by name.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { startMock } = require('../testing/mock.js');

const PACKAGE = path.join(__dirname, '..');
const README = fs.readFileSync(path.join(PACKAGE, 'README.md'), 'utf8');
const SNIPPETS = [...README.matchAll(/^```js\n(.*?)^```/gms)].map((m) => m[1]);

test('every JavaScript snippet of the README runs as written', async (t) => {
  assert.ok(SNIPPETS.length > 0);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrow-readme-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  fs.mkdirSync(path.join(scratch, 'node_modules'));
  fs.symlinkSync(PACKAGE, path.join(scratch, 'node_modules', 'kestrow'));
  for (const [index, snippet] of SNIPPETS.entries()) {
    const file = path.join(scratch, `snippet-${index + 1}.${snippet.includes('require(') ? 'cjs' : 'mjs'}`);
    fs.writeFileSync(file, snippet);
    const mock = await startMock('secret');
    const run = spawnSync(process.execPath, [file], {
      cwd: scratch, encoding: 'utf8', timeout: 120000,
      env: { ...process.env, KESTROW_URL: mock.url, KESTROW_PASSWORD: 'secret' },
    });
    await mock.stop();
    assert.equal(run.status, 0, `snippet ${index + 1}:\n${snippet}\n${run.stderr}`);
    assert.notEqual(run.stdout, '', `snippet ${index + 1} printed nothing`);
  }
});
