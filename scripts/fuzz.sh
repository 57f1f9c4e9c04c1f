#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UBSan) and runs each for a bounded time
# on a scratch copy of its corpus in fuzz/corpus/.
# fuzz_reply reads each input in every chunk width the machine has (bytes, SSE2, AVX2) and says
# which it ran and which it could not; those lines are shown after its run.
#   scripts/fuzz.sh [SECONDS [MAX_LEN]]   default 60 seconds a target, inputs up to 65536 bytes
#   KESTROW_FUZZ_BUILD_DIR                the build folder (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
max_len=${2:-65536}
build_dir=${KESTROW_FUZZ_BUILD_DIR:-build-fuzz}

scripts/install-dependencies.sh
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROW_BUILD_FUZZ=ON \
  -DKESTROW_BUILD_TESTS=OFF -DKESTROW_BUILD_TOOLS=OFF -DKESTROW_SANITIZE=address,undefined >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target fuzz_reply fuzz_config_items fuzz_request_texts >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in reply config_items request_texts; do
  mkdir -p "$scratch/$target"
  cp fuzz/corpus/"$target"/* "$scratch/$target/"
  echo "== fuzz_$target for ${seconds}s"
  "$build_dir"/fuzz/fuzz_$target -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$scratch/" -print_final_stats=1 "$scratch/$target" 2>"$scratch/$target.log" || {
    tail -n 40 "$scratch/$target.log"
    mkdir -p fuzz/crashes && cp "$scratch"/crash-* "$scratch"/timeout-* "$scratch"/oom-* fuzz/crashes/ 2>/dev/null || true
    echo "fuzz_$target failed; reproducer in fuzz/crashes/"
    exit 1
  }
  grep -E "^fuzz_$target: " "$scratch/$target.log" | awk '!seen[$0]++' | sed 's/^/  /' || true
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$scratch/$target.log" | sed 's/^/  /'
done
