'use strict';
// Run by `npm pack` (prepack): copies the kestrow library into native/PLATFORM-ARCH/, so that
// the tarball works on the platform it was packed on with nothing else installed. The library
// is taken from $KESTROW_LIBRARY, else from the build tree of this checkout: the bundled build
// (build/src/bundled/, curlpp and the C++ runtime linked in), made by `cmake --build build`.
const fs = require('node:fs');
const path = require('node:path');
const { LIBRARY_FILE } = require('../lib/library.js');

const packageDir = path.join(__dirname, '..');
const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
if (!manifest.os.includes(process.platform) || !manifest.cpu.includes(process.arch)) {
  console.error(`bundle-library: package.json declares os ${manifest.os} and cpu ${manifest.cpu}; `
    + `this is ${process.platform}-${process.arch}`);
  process.exit(1);
}
const source = process.env.KESTROW_LIBRARY || path.join(packageDir, '..', '..', 'build', 'src', 'bundled', LIBRARY_FILE);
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
