#!/usr/bin/env bash
# Installs what is missing, builds, starts the mock admin endpoint on a free loopback port and
# runs a short administration session against it through the kestrow tool.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kestrow_cli kestrow_mock_server >/dev/null

# Everything below talks to the mock on loopback only, whatever proxy the environment names.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy='*' NO_PROXY='*'

# A fresh password for this session only, handed over in the environment, never on a command line.
KESTROW_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
export KESTROW_PASSWORD

mock_log=$(mktemp)
build/tools/kestrow-mock-server --port 0 >"$mock_log.out" 2>"$mock_log" &
mock_pid=$!
trap 'kill "$mock_pid" 2>/dev/null; wait "$mock_pid" 2>/dev/null; rm -f "$mock_log" "$mock_log.out"' EXIT
for _ in $(seq 100); do
  grep -q '^listening on ' "$mock_log.out" 2>/dev/null && break
  sleep 0.05
done
KESTROW_URL=$(awk '/^listening on /{print $3; exit}' "$mock_log.out")
[ -n "$KESTROW_URL" ] || { echo "the mock endpoint did not start" >&2; cat "$mock_log" >&2; exit 1; }
export KESTROW_URL
echo "mock endpoint at $KESTROW_URL"

run() {
  echo
  echo "\$ kestrow $*"
  local status=0
  build/tools/kestrow "$@" || status=$?
  echo "(exit status $status)"
}

run ping
run players --pretty
run kick 76561198000000002
run announce "Server restarts in 5 minutes"
run state Warmup
run logs
run log get 2026-12-20.log --pretty
echo '[{"Key":"ServerName","Value":"demo"},{"Key":"MaxPlayers","Value":24}]' >"$mock_log.items"
run config push "$mock_log.items"
rm -f "$mock_log.items"
run config get --pretty
echo
echo "# a wrong password: the server answers HTTP 401, the tool exits with 8"
KESTROW_PASSWORD=not-the-password run players
echo
echo "# a server that is not there: the tool exits with 3"
run --url http://127.0.0.1:9/ ping
echo
echo "requests the mock endpoint saw:"
sed 's/^/  /' "$mock_log"
