'use strict';
// Run by `npm pack` (prepack): copies the kestrow library into native/PLATFORM-ARCH/, so that
// the tarball works on the platform it was packed on with nothing else installed. The library
// is taken from $KESTROW_LIBRARY, else from the build tree of this checkout.
const fs = require('node:fs');
const path = require('node:path');
const { LIBRARY_FILE } = require('../lib/library.js');

const packageDir = path.join(__dirname, '..');
const source = process.env.KESTROW_LIBRARY || path.join(packageDir, '..', '..', 'build', 'src', LIBRARY_FILE);
if (!fs.existsSync(source)) {
  console.error(`bundle-library: no ${LIBRARY_FILE} at ${source}; build the library first or set KESTROW_LIBRARY`);
  process.exit(1);
}
const target = path.join(packageDir, 'native', `${process.platform}-${process.arch}`);
fs.rmSync(path.join(packageDir, 'native'), { recursive: true, force: true });
fs.mkdirSync(target, { recursive: true });
// The real file, not the symbolic link a build tree holds.
fs.copyFileSync(fs.realpathSync(source), path.join(target, LIBRARY_FILE));
console.error(`bundle-library: ${fs.realpathSync(source)} -> ${path.join(target, LIBRARY_FILE)}`);
