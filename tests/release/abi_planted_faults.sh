#!/usr/bin/env bash
# Shows that tests/release/abi.sh catches what breaks hosts and lets pass what does not: builds
# the committed library (git archive HEAD, with this tree's abi/ and tests/release/) in a scratch
# folder, plants one change at a time in its sources, rebuilds and runs the check.
#   tests/release/abi_planted_faults.sh [BUILD_DIR]
# Each planted fault must fail the check; each harmless change must pass it. The ctest
# release_abi_planted_faults runs it alone: it rebuilds the library once per change (about a
# minute in all on 15 cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build=${1:-$scratch/build}
src=$scratch/src
mkdir -p "$src"
git -C "$root" archive HEAD | tar -x -C "$src"
rm -rf "$src/abi" "$src/tests/release"
cp -r "$root/abi" "$src/abi"
cp -r "$root/tests/release" "$src/tests/release"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROW_BUILD_TESTS=OFF -DKESTROW_BUILD_TOOLS=OFF >/dev/null

failures=0
# try NAME EXPECTED(fail|pass) FILE PYTHON-REPLACEMENT...: plants, rebuilds, checks, restores.
try() {
  local name=$1 expected=$2
  shift 2
  local files=() file
  while [ $# -gt 0 ]; do
    file=$1 old=$2 new=$3
    shift 3
    cp "$src/$file" "$src/$file.orig"
    files+=("$file")
    OLD=$old NEW=$new python3 -c '
import os, sys
p = sys.argv[1]; s = open(p).read(); old = os.environ["OLD"]
if old not in s: sys.exit(p + ": nothing to plant: " + old)
open(p, "w").write(s.replace(old, os.environ["NEW"], 1))' "$src/$file"
  done
  cmake --build "$build" -j"$(nproc)" --target kestrow >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log"; echo "FAILED TO BUILD: $name"; exit 1; }
  local got=pass
  "$src/tests/release/abi.sh" check "$build/src/libkestrow.so" >"$scratch/check.log" 2>&1 || got=fail
  if [ "$got" = "$expected" ]; then
    echo "ok: $name: the check said $got"
  else
    echo "WRONG: $name: the check said $got, expected $expected"
    failures=$((failures + 1))
  fi
  grep -E '^\s+\[[DCA]\]|abidiff exit|changed:|from value|type changed|parameter|size' "$scratch/check.log" | head -n 8 | sed 's/^/    /' || true
  for file in "${files[@]}"; do mv "$src/$file.orig" "$src/$file"; done
}

try "the library as committed" pass
try "an export removed (PingServer)" fail \
  src/exports/kestrow.map "RawRequest; PingServer; SyncChat;" "RawRequest; SyncChat;"
try "an enumerator's value changed (KESTROW_CONNECT 2 -> 7)" fail \
  include/kestrow.h "KESTROW_CONNECT = 2," "KESTROW_CONNECT = 7,"
try "a parameter's type changed (SetTimeout's int -> long long)" fail \
  include/kestrow.h "void SetTimeout(kestrow_client* client, int milliseconds)" "void SetTimeout(kestrow_client* client, long long milliseconds)" \
  src/exports/client_exports.cpp "void SetTimeout(kestrow_client* client, int milliseconds)" "void SetTimeout(kestrow_client* client, long long milliseconds)"
try "a handle's type changed (FreeClient takes a kestrow_pool*)" fail \
  include/kestrow.h "KESTROW_API void FreeClient(kestrow_client* client);" "KESTROW_API void FreeClient(struct kestrow_pool* client);" \
  src/exports/client_exports.cpp "KESTROW_API void FreeClient(kestrow_client* client) { delete client; }" "KESTROW_API void FreeClient(kestrow_pool* client) { delete reinterpret_cast<kestrow_client*>(client); }"
try "a public struct's member changed (kestrow_completion.result int -> long long)" fail \
  include/kestrow.h "  int result;             /* what" "  long long result;       /* what"
try "a return type changed (LastFailure int -> long)" fail \
  include/kestrow.h "KESTROW_API int LastFailure(const kestrow_client* client);" "KESTROW_API long LastFailure(const kestrow_client* client);" \
  src/exports/client_exports.cpp "KESTROW_API int LastFailure(const kestrow_client* client)" "KESTROW_API long LastFailure(const kestrow_client* client)"
try "an enumerator added at the end" pass \
  include/kestrow.h "KESTROW_CANCELLED = 13" "KESTROW_CANCELLED = 13, KESTROW_PLANTED_ADDITION_ = 14"
try "a member added to the opaque client (kestrow_client)" pass \
  src/client/client.h "  using kestrow::Client::Client;" "  using kestrow::Client::Client;
  long plantedMember_ = 0;"
echo "$failures wrong"
[ "$failures" -eq 0 ]
