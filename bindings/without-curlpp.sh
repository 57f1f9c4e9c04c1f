#!/usr/bin/env bash
# Runs COMMAND... as on a machine without libcurlpp: in a private mount namespace in which every
# libcurlpp shared object is hidden under an empty file. Root makes the namespace itself; anyone
# else gets one through a user namespace. Fails (never skips) when neither can be had.
#   bindings/without-curlpp.sh COMMAND [ARGUMENT...]
set -euo pipefail
if [ "${KESTROW_CURLPP_HIDDEN:-}" != 1 ]; then
  namespace=(--mount)
  [ "$(id -u)" -eq 0 ] || namespace+=(--map-root-user)
  exec env KESTROW_CURLPP_HIDDEN=1 unshare "${namespace[@]}" "$0" "$@"
fi
mount --make-rprivate /
empty=$(mktemp)
hidden=0
for library in /lib/*/libcurlpp.so* /usr/lib/*/libcurlpp.so* /usr/lib/libcurlpp.so* /usr/local/lib/libcurlpp.so*; do
  [ -e "$library" ] || continue
  mount --bind "$empty" "$(readlink -f "$library")"
  hidden=$((hidden + 1))
done
echo "without-curlpp: $hidden libcurlpp file(s) hidden" >&2
exec "$@"
