'use strict';
// The declarations say what the module gives, read by TypeScript itself: the names index.d.ts
// and index.d.mts export are those of require('kestrow') and import('kestrow'), CAUSES has the
// same names and values, each class derives from the same one, and a program that tsc --strict
// compiles runs, while one it refuses (a default import in an ES module) would fail.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const PACKAGE = path.join(__dirname, '..');
const TSC = path.join(PACKAGE, 'node_modules', 'typescript', 'bin', 'tsc');
const ts = require(path.join(PACKAGE, 'node_modules', 'typescript'));
const kestrow = require('..');

// What the declarations that TypeScript resolves for `file` (importing 'kestrow') export.
function declared(scratch, file, source, options) {
  const full = path.join(scratch, file);
  fs.writeFileSync(full, source);
  const program = ts.createProgram([full], { strict: true, noEmit: true, ...options });
  const checker = program.getTypeChecker();
  const module = checker.getSymbolAtLocation(program.getSourceFile(full).statements[0].moduleSpecifier);
  const exports = checker.getExportsOfModule(module).filter((symbol) => symbol.flags & ts.SymbolFlags.Value);
  const names = exports.map((symbol) => symbol.name).sort();
  const causes = exports.find((symbol) => symbol.name === 'CAUSES');
  const causesType = checker.getTypeOfSymbol(causes);
  const values = Object.fromEntries(checker.getPropertiesOfType(causesType)
    .map((property) => [property.name, checker.getTypeOfSymbol(property).value]));
  const bases = {};
  for (const symbol of exports) {
    const target = symbol.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(symbol) : symbol;
    if (!(target.flags & ts.SymbolFlags.Class)) continue;
    const base = checker.getBaseTypes(checker.getDeclaredTypeOfSymbol(target))[0];
    bases[symbol.name] = base ? base.symbol.name : null;
  }
  return { names, values, bases };
}

test('index.d.ts and index.d.mts export the names, CAUSES and class hierarchy that the module has', async (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrow-declared-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  fs.mkdirSync(path.join(scratch, 'node_modules'));
  fs.symlinkSync(PACKAGE, path.join(scratch, 'node_modules', 'kestrow'));
  const esm = await import('kestrow');
  const runtimeBases = {};
  for (const [name, value] of Object.entries(kestrow)) {
    if (typeof value === 'function' && /^class /.test(Function.prototype.toString.call(value))) {
      const base = Object.getPrototypeOf(value);
      runtimeBases[name] = base === Function.prototype ? null : base.name;
    }
  }
  const nodenext = { module: ts.ModuleKind.NodeNext, moduleResolution: ts.ModuleResolutionKind.NodeNext };
  for (const [file, options, loaded] of [
    ['as-module.mts', nodenext, esm],
    ['as-commonjs.cts', nodenext, kestrow],
    ['as-node10.ts', { module: ts.ModuleKind.CommonJS, moduleResolution: ts.ModuleResolutionKind.Node10 }, kestrow],
  ]) {
    const { names, values, bases } = declared(scratch, file, "import * as k from 'kestrow';\nexport { k };\n", options);
    assert.deepEqual(names, Object.keys(loaded).filter((name) => name !== 'default').sort(), `${file}: names`);
    assert.deepEqual(values, { ...kestrow.CAUSES }, `${file}: CAUSES`);
    assert.deepEqual(bases, runtimeBases, `${file}: classes and what each derives from`);
  }
  assert.equal('default' in esm, false, 'index.mjs has a default export: declare it');
});

test('what tsc --strict compiles runs, and what it refuses would fail at run time', (t) => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrow-types-run-'));
  t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  fs.mkdirSync(path.join(scratch, 'node_modules'));
  fs.symlinkSync(PACKAGE, path.join(scratch, 'node_modules', 'kestrow'));
  const programs = {
    default: "import kestrow from 'kestrow';\nconsole.log(typeof kestrow.Client, kestrow.CAUSES.CANCELLED);\n",
    namespace: "import * as kestrow from 'kestrow';\nconsole.log(typeof kestrow.Client, kestrow.CAUSES.CANCELLED);\n",
    named: "import { Client, CAUSES } from 'kestrow';\nconsole.log(typeof Client, CAUSES.CANCELLED);\n",
  };
  const settings = [
    ['ES module, nodenext', 'mts', ['--module', 'nodenext', '--moduleResolution', 'nodenext']],
    ['CommonJS, nodenext', 'cts', ['--module', 'nodenext', '--moduleResolution', 'nodenext']],
    ['CommonJS, node10', 'ts', ['--module', 'commonjs', '--moduleResolution', 'node10']],
    ['CommonJS, node10, esModuleInterop', 'ts', ['--module', 'commonjs', '--moduleResolution', 'node10', '--esModuleInterop']],
  ];
  const verdicts = [];
  for (const [setting, extension, options] of settings) {
    for (const [kind, source] of Object.entries(programs)) {
      const folder = fs.mkdtempSync(path.join(scratch, 'program-'));
      const file = path.join(folder, `program.${extension}`);
      fs.writeFileSync(file, source);
      // tsc emits even a program it refuses: that one is run too, and must fail.
      const compiled = spawnSync(process.execPath, [TSC, '--strict', '--target', 'es2022', '--skipLibCheck', ...options, file],
        { cwd: scratch, encoding: 'utf8' });
      const emitted = file.replace(/\.(m|c)?ts$/, (_, m) => `.${m || ''}js`);
      assert.ok(fs.existsSync(emitted), `${setting} ${kind}: nothing emitted\n${compiled.stdout}`);
      const ran = spawnSync(process.execPath, [emitted], { cwd: folder, encoding: 'utf8' });
      const works = ran.status === 0 && ran.stdout.trim() === 'function 13';
      verdicts.push(`${setting}, ${kind} import: tsc ${compiled.status === 0 ? 'compiles' : 'refuses'}, runs ${works ? 'well' : 'badly'}`);
      assert.equal(compiled.status === 0, works,
        `${setting}, ${kind} import: tsc says ${compiled.status === 0 ? 'fine' : compiled.stdout}; run: ${ran.stdout}${ran.stderr}`);
    }
  }
  assert.ok(verdicts.some((verdict) => /ES module, nodenext, default import: tsc refuses/.test(verdict)), verdicts.join('\n'));
});
