#!/usr/bin/env bash
# The scale bench in Release: N loopback endpoints answering after each delay, one ping each,
# through the engine, a thread per handle and plain libcurl multi on 8 threads, side by side.
# Not part of CI (it takes a while and opens thousands of sockets).
#   scripts/scale-bench.sh [--endpoints 1000,5000] [--delays 0,50] [--threads 8]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKESTROW_BUILD_BENCH=ON \
  -DKESTROW_BUILD_TESTS=OFF -DKESTROW_BUILD_TOOLS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target kestrow_scale_bench >/dev/null
build-bench/bench/kestrow_scale_bench "$@"
