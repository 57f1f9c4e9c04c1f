#!/usr/bin/env bash
# Packs the package with `npm pack` (which bundles the built library and koffi), installs the
# tarball offline into a fresh folder with an npm cache of its own that has never seen anything,
# and runs a first session from there with nothing else set: no KESTROW_LIBRARY, no checkout
# beside it. Then again as on a machine without libcurlpp, where PLAIN_LIBRARY (a library that
# needs it) must fail to load, to show that libcurlpp was hidden indeed. Given a TARBALL (a
# release's), that one is checked instead of a new pack.
#   check-pack.sh PLAIN_LIBRARY [TARBALL]     (KESTROW_LIBRARY: the library to bundle)
set -euo pipefail
plain_library=$1
package_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export npm_config_cache="$scratch/npm-cache" npm_config_offline=true npm_config_audit=false npm_config_fund=false

if [ -n "${2:-}" ]; then
  tarball=$(basename "$2")
  cp "$2" "$scratch/$tarball"
else
  [ -d "$package_dir/node_modules/koffi" ] || { echo "no node_modules/koffi: run npm ci in $package_dir" >&2; exit 1; }
  # Packed from a copy, so that the checkout keeps no bundled library.
  mkdir "$scratch/source"
  cp -r "$package_dir"/{package.json,package-lock.json,index.js,index.mjs,index.d.ts,index.d.mts,README.md,LICENSE,lib,scripts,node_modules} \
    "$scratch/source/"
  tarball=$(cd "$scratch/source" && npm pack --silent --pack-destination "$scratch")
fi
listing=$(tar -tzf "$scratch/$tarball")
for expected in "package/native/$(node -p 'process.platform + "-" + process.arch')/" package/node_modules/koffi/package.json \
    package/LICENSE; do
  grep -q "^$expected" <<<"$listing" || { echo "the tarball holds no $expected" >&2; exit 1; }
done

mkdir "$scratch/app"
cd "$scratch/app"
npm init -y >/dev/null
npm install --cache "$scratch/app-cache" --offline --no-audit --no-fund --silent "$scratch/$tarball"
[ ! -e "$scratch/app-cache/_cacache/index-v5" ] || ! grep -rqs koffi "$scratch/app-cache/_cacache/index-v5" ||
  { echo "the install fetched koffi instead of taking the bundled copy" >&2; exit 1; }
cp "$package_dir/testing/first-session.mjs" .
run() { env -u KESTROW_LIBRARY -u KESTROW_URL -u KESTROW_PASSWORD no_proxy='*' NO_PROXY='*' "$@"; }
run node first-session.mjs
run "$package_dir/../without-curlpp.sh" sh -c '
  if python3 -c "import ctypes, sys; ctypes.CDLL(sys.argv[1])" "$1" 2>/dev/null; then
    echo "libcurlpp was not hidden: $1 loaded" >&2; exit 1
  fi
  node first-session.mjs' sh "$plain_library"
echo "npm pack: $tarball installs offline with an empty npm cache and works, without libcurlpp too"
