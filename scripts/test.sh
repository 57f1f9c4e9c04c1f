#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh                       plain build in build/
#   KESTROW_SANITIZE=address,undefined scripts/test.sh   sanitizer build in build-address-undefined/
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
# The Node.js package's dependencies, exactly as its lock file names them.
if [ ! -d bindings/node/node_modules/koffi ] || [ bindings/node/package-lock.json -nt bindings/node/node_modules ]; then
  (cd bindings/node && npm ci --no-audit --no-fund --silent)
fi

sanitize=${KESTROW_SANITIZE:-}
build_dir=build${sanitize:+-${sanitize//,/-}}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROW_WERROR="${KESTROW_WERROR:-OFF}" -DKESTROW_SANITIZE="$sanitize" ${KESTROW_CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# The HTTP server the tests run is a prebuilt library that ThreadSanitizer cannot see into.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:suppressions=$PWD/tests/tsan.supp}
# The tests run where nothing leaves the machine; this says at once when that cannot be had here
# (a failure in CI, a warning otherwise, after which the name lookup cases skip).
tests/support/loopback-only.sh true
# A run that finds no test (a filter matching nothing, tests not configured) is a failure.
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j"$(nproc)" ${KESTROW_CTEST_ARGS:-}
