#!/bin/sh
# Runs a Windows program of a cross build under Wine: wine-run.sh PREFIX WINE PROGRAM [ARGS...]
# PREFIX is the build tree's own Wine prefix, made once (under a lock, so that tests started in
# parallel do not make it twice); WINE is Wine's 64- or 32-bit loader.
set -eu
prefix=$1 wine=$2
shift 2
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH
case "$wine" in *64) WINEARCH=win64 ;; *) WINEARCH=win32 ;; esac
mkdir -p "$(dirname "$prefix")"
if [ ! -f "$prefix/system.reg" ]; then
  flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || "$1" wineboot -i >/dev/null 2>&1' sh "$wine"
fi
exec "$wine" "$@"
