#!/usr/bin/env bash
# Builds tests/release/old_host.c against the first release's header and runs it against this
# build's library and its mock endpoint.
#   old_host.sh LIBRARY MOCK_SERVER
set -euo pipefail
library=$1 mock=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
mock_pid=
cleanup() {
  [ -z "$mock_pid" ] || kill "$mock_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Built as a host of that time would be: strict C, only the old header on the include path, linked
# to the library by its SONAME through the link name.
mkdir "$scratch/lib"
ln -s "$(readlink -f "$library")" "$scratch/lib/libkestrow.so"
cc -std=c99 -pedantic-errors -Wall -Wextra -Werror -I"$here/kestrow-1.0.0" "$here/old_host.c" \
  -L"$scratch/lib" -lkestrow -o "$scratch/old_host"
soname=$(readelf -d "$scratch/old_host" | sed -n 's/.*Shared library: \[\(libkestrow[^]]*\)\].*/\1/p')
[ "$soname" = libkestrow.so.1 ] || { echo "the host needs '$soname', not libkestrow.so.1" >&2; exit 1; }

password=old-host-password
KESTROW_PASSWORD=$password "$mock" >"$scratch/mock.out" 2>"$scratch/mock.err" &
mock_pid=$!
for _ in $(seq 100); do
  url=$(sed -n 's/^listening on \(http:[^ ]*\)$/\1/p' "$scratch/mock.out")
  [ -n "$url" ] && break
  kill -0 "$mock_pid" 2>/dev/null || { cat "$scratch/mock.err" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "the mock endpoint did not start" >&2; exit 1; }
LD_LIBRARY_PATH=$(dirname "$(readlink -f "$library")") "$scratch/old_host" "$url" "$password"
