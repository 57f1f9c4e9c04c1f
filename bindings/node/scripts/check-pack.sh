#!/usr/bin/env bash
# Packs the package with `npm pack` (which bundles the built library), installs the tarball
# offline into a fresh folder, and runs a first session from there with nothing else set: no
# KESTROW_LIBRARY, no checkout beside it.
set -euo pipefail
package_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Packed from a copy, so that the checkout keeps no bundled library.
mkdir "$scratch/source"
cp -r "$package_dir"/{package.json,package-lock.json,index.js,index.mjs,index.d.ts,README.md,lib,scripts} "$scratch/source/"
ln -s "$package_dir/node_modules" "$scratch/source/node_modules"
tarball=$(cd "$scratch/source" && npm pack --silent --pack-destination "$scratch")
tar -tzf "$scratch/$tarball" | grep -q "package/native/$(node -p 'process.platform + "-" + process.arch')/" ||
  { echo "the tarball holds no bundled library" >&2; exit 1; }

mkdir "$scratch/app"
cd "$scratch/app"
npm init -y >/dev/null
npm install --offline --no-audit --no-fund --silent "$scratch/$tarball"
cp "$package_dir/testing/first-session.mjs" .
env -u KESTROW_LIBRARY no_proxy='*' NO_PROXY='*' node first-session.mjs
echo "npm pack: $tarball installs offline and works"
