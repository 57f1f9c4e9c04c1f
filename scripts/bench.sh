#!/usr/bin/env bash
# Builds the benchmarks in Release, runs them all in one run and prints the tables: every reply
# shape and size normalised by the library (alone and through the exports) beside simdjson (its
# DOM parser and its On-Demand reader), RapidJSON and parse-then-dump on the same bytes, with memcpy and a read-every-byte scan as the
# limit (MB/s, ratios, peak heap as a multiple of the reply); small round trips against plain
# libcurl (set and reset for each call, and set once as a host's own call would); request
# building; instructions and allocations per small call; page faults per whole call.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKESTROW_BUILD_BENCH=ON \
  -DKESTROW_BUILD_TESTS=OFF -DKESTROW_BUILD_TOOLS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target kestrow_bench >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
bench=build-bench/bench/kestrow_bench
# Interleaved: each repetition of every row runs in a random order among the others', so that a
# shared machine's slow spells fall on all rows alike rather than on one row's runs in a row.
"$bench" --benchmark_repetitions="${KESTROW_BENCH_REPETITIONS:-3}" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$scratch/report.json" --benchmark_out_format=json >/dev/null
python3 bench/report.py "$scratch/report.json" "$bench"
