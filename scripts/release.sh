#!/usr/bin/env bash
# Makes release VERSION into dist/ from the committed tree (git archive HEAD: a clean checkout,
# whatever the working tree holds):
#   dist/libkestrow1_VERSION-1_ARCH.deb, dist/libkestrow-dev_VERSION-1_ARCH.deb,
#   dist/kestrow_VERSION-1_ARCH.deb      Debian packages (CPack, packaging/)
#   dist/kestrow-VERSION-py3-none-PLATFORM.whl, dist/kestrow-VERSION.tar.gz   the Python package
#   dist/kestrow-VERSION.tgz             the npm package
#   dist/kestrow-VERSION-windows-x64.zip, dist/kestrow-VERSION-windows-x86.zip   the DLL, the tool
#                                        and the mock for Windows (scripts/build-windows.sh)
#   dist/SHA256SUMS
# Refuses a VERSION that is not the header's (include/kestrow.h), one that CHANGELOG.md does not
# name, packages whose versions differ, and a library that breaks an ABI baseline in abi/.
#   scripts/release.sh VERSION
#   KESTROW_RELEASE_BUILD_DIR=DIR   build there (default: a scratch folder, removed at the end)
# tests/release/check_packages.sh dist checks the Debian packages in a clean Debian 12 root.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
version=${1:-}
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "usage: scripts/release.sh VERSION (as X.Y.Z)" >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
source_dir=$scratch/source
mkdir "$source_dir"
commit=$(git rev-parse HEAD)
git archive "$commit" | tar -x -C "$source_dir"
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "release.sh: the working tree has uncommitted changes; the release is made from $commit alone"

header_version=$(python3 - "$source_dir/include/kestrow.h" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
print(".".join(re.search(rf"^#define KESTROW_VERSION_{p} (\d+)$", text, re.M)[1] for p in ("MAJOR", "MINOR", "PATCH")))
EOF
)
[ "$version" = "$header_version" ] ||
  { echo "release.sh: $version is not the header's version ($header_version in include/kestrow.h)" >&2; exit 1; }
python3 "$source_dir/tests/release/changelog_check.py" --root "$source_dir" >/dev/null ||
  { python3 "$source_dir/tests/release/changelog_check.py" --root "$source_dir" >&2; exit 1; }
for file in bindings/python/pyproject.toml bindings/node/package.json; do
  grep -Eq "^\s*\"?version\"?\s*[=:]\s*\"$version\"" "$source_dir/$file" ||
    { echo "release.sh: $file does not say version $version" >&2; exit 1; }
done
echo "release $version from $commit"

build_dir=${KESTROW_RELEASE_BUILD_DIR:-$scratch/build}
# The packages' changelogs are dated by the release's commit, so that a rebuild makes the same.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DKESTROW_DEB_PACKAGES=ON -DKESTROW_INSTALL_RPATH=OFF -DKESTROW_BUILD_TESTS=OFF \
  -DKESTROW_WERROR="${KESTROW_WERROR:-OFF}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" >"$scratch/build.log" 2>&1 || { tail -n 60 "$scratch/build.log" >&2; exit 1; }
"$source_dir/tests/release/abi.sh" check "$build_dir/src/libkestrow.so"

rm -rf dist/release-staging
mkdir -p dist/release-staging
(cd "$build_dir" && cpack >/dev/null)
cp "$build_dir"/packages/*.deb dist/release-staging/

# The Python wheel and sdist, from the existing target.
cmake --build "$build_dir" --target python-wheel >/dev/null
cp "$build_dir"/python/kestrow-"$version"-*.whl "$build_dir/python/kestrow-$version.tar.gz" dist/release-staging/

# The npm tarball, packed from the release's sources with the bundled library; koffi, which it
# bundles, from the checkout's node_modules where `npm ci` put it, or from the lock file.
node_dir=$source_dir/bindings/node
if [ -d "$checkout/bindings/node/node_modules/koffi" ]; then
  cp -r "$checkout/bindings/node/node_modules" "$node_dir/"
else
  (cd "$node_dir" && npm ci --no-audit --no-fund --silent)
fi
tarball=$(cd "$node_dir" && KESTROW_LIBRARY=$build_dir/src/bundled/libkestrow.so npm pack --silent \
  --pack-destination "$checkout/dist/release-staging")
[ "$tarball" = "kestrow-$version.tgz" ] || { echo "release.sh: npm made $tarball, not kestrow-$version.tgz" >&2; exit 1; }

# The Windows zips, cross-built from the release's sources by their own scripts/build-windows.sh
# (libcurl and curlpp from the machine's cache of them), without the tests: CI runs those after.
KESTROW_WINDOWS_DIST=$scratch/windows KESTROW_WINDOWS_TESTS=0 "$source_dir/scripts/build-windows.sh" all \
  >"$scratch/windows.log" 2>&1 || { tail -n 60 "$scratch/windows.log" >&2; exit 1; }
cp "$scratch"/windows/kestrow-"$version"-windows-x64.zip "$scratch"/windows/kestrow-"$version"-windows-x86.zip \
  dist/release-staging/

# dist/ gets this release's files, and only those.
for old in dist/libkestrow1_*.deb dist/libkestrow-dev_*.deb dist/kestrow_*.deb dist/kestrow-*.whl \
    dist/kestrow-*.tar.gz dist/kestrow-*.tgz dist/kestrow-*-windows-*.zip dist/SHA256SUMS; do
  rm -f "$old"
done
mv dist/release-staging/* dist/
rmdir dist/release-staging
(cd dist && sha256sum libkestrow1_*.deb libkestrow-dev_*.deb kestrow_*.deb kestrow-"$version"* >SHA256SUMS)
echo "release $version in dist/:"
(cd dist && cat SHA256SUMS)
