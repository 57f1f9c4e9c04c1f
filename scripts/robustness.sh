#!/usr/bin/env bash
# Every robustness check in one place: the fuzz targets for a bounded time, the thread tests
# under ThreadSanitizer, and the test suite under valgrind memcheck (no leak, no memory error).
#   scripts/robustness.sh [FUZZ_SECONDS]     default 60 seconds a fuzz target
# The AddressSanitizer and UBSan run of the whole suite is `KESTROW_SANITIZE=address,undefined
# scripts/test.sh`.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${1:-60}

scripts/install-dependencies.sh

echo "== fuzzing, ${fuzz_seconds}s a target"
scripts/fuzz.sh "$fuzz_seconds"

echo "== threads and handles under ThreadSanitizer"
KESTROW_SANITIZE=thread KESTROW_CMAKE_ARGS=-DKESTROW_BUILD_TOOLS=OFF \
  KESTROW_CTEST_ARGS="-R Concurrency|ClientHandle|ClientTest|HostileServer|Engine|LongRepliesReadAs" scripts/test.sh

echo "== the suite under valgrind memcheck"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kestrow_tests >/dev/null
# The longest runs (100,000 calls, 10,000 handles, a 100 MB reply) take minutes under valgrind;
# they run natively and under the sanitizers. A forked child (the fork tests) exits without
# freeing what its parent's threads hold, so only the parent is checked. Two kinds of test
# measure what valgrind changes, and run natively and under the sanitizers only: the process's
# own memory and address space (ReplyMemory), and a client made where a freed one was (valgrind
# holds freed memory back, so none is).
tests/support/loopback-only.sh \
  valgrind --quiet --child-silent-after-fork=yes --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=99 \
    build/tests/kestrow_tests --gtest_brief=1 \
    --gtest_filter='-*Soak*:*TenThousand*:*HundredMegabyte*:ReplyMemory.*:*WhereAFreedOneWas*'
echo "memcheck: no errors, no leaks"
