'use strict';
// Run by `npm pack` (prepack): copies the kestrow library into native/PLATFORM-ARCH/, so that
// the tarball works on the platform it was packed on with nothing else installed. The library
// is taken from $KESTROW_LIBRARY, else from the build tree of this checkout: the bundled build
// (build/src/bundled/, curlpp and the C++ runtime linked in), which is built first when it is
// not there yet, so that `npm pack` works in a fresh checkout.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { LIBRARY_FILE } = require('../lib/library.js');

const packageDir = path.join(__dirname, '..');
const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
if (!manifest.os.includes(process.platform) || !manifest.cpu.includes(process.arch)) {
  console.error(`bundle-library: package.json declares os ${manifest.os} and cpu ${manifest.cpu}; `
    + `this is ${process.platform}-${process.arch}`);
  process.exit(1);
}
const checkout = path.join(packageDir, '..', '..');
const buildTree = path.join(checkout, 'build');
const source = process.env.KESTROW_LIBRARY || path.join(buildTree, 'src', 'bundled', LIBRARY_FILE);
if (!process.env.KESTROW_LIBRARY && !fs.existsSync(source) && fs.existsSync(path.join(checkout, 'CMakeLists.txt'))) {
  console.error(`bundle-library: building the library in ${buildTree}`);
  const jobs = String(Math.min(6, os.cpus().length));
  if (!fs.existsSync(path.join(buildTree, 'CMakeCache.txt'))) {
    execFileSync('cmake', ['-S', checkout, '-B', buildTree, '-DCMAKE_BUILD_TYPE=RelWithDebInfo'], { stdio: ['ignore', 2, 2] });
  }
  execFileSync('cmake', ['--build', buildTree, '--target', 'kestrow_bundled', '-j', jobs], { stdio: ['ignore', 2, 2] });
}
if (!fs.existsSync(source)) {
  console.error(`bundle-library: no ${LIBRARY_FILE} at ${source}; build the library first `
    + '(cmake -S . -B build && cmake --build build) or set KESTROW_LIBRARY');
  process.exit(1);
}
const target = path.join(packageDir, 'native', `${process.platform}-${process.arch}`);
fs.rmSync(path.join(packageDir, 'native'), { recursive: true, force: true });
fs.mkdirSync(target, { recursive: true });
// The real file, not the symbolic link a build tree holds.
fs.copyFileSync(fs.realpathSync(source), path.join(target, LIBRARY_FILE));
console.error(`bundle-library: ${fs.realpathSync(source)} -> ${path.join(target, LIBRARY_FILE)}`);
