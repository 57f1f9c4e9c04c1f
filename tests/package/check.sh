#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds a host against it twice: as a
# CMake package and through pkg-config. Both hosts must run.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
libdir=$(find "$scratch/prefix" -name 'libkestrow.so' -printf '%h\n' | head -n 1)

# The installed tool finds the installed library by itself.
if [ -x "$scratch/prefix/bin/kestrow" ]; then
  env -u LD_LIBRARY_PATH "$scratch/prefix/bin/kestrow" --version | grep -q "^kestrow .* (library " ||
    { echo "the installed kestrow does not run without LD_LIBRARY_PATH" >&2; exit 1; }
  [ -s "$scratch/prefix/share/bash-completion/completions/kestrow" ] ||
    { echo "no bash completion installed" >&2; exit 1; }
  [ -s "$scratch/prefix/share/zsh/site-functions/_kestrow" ] ||
    { echo "no zsh completion installed" >&2; exit 1; }
  [ -s "$scratch/prefix/share/man/man1/kestrow.1" ] || { echo "no man page installed" >&2; exit 1; }
fi

cmake -S "$source_dir" -B "$scratch/cmake-host" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/cmake-host" >/dev/null
LD_LIBRARY_PATH=$libdir "$scratch/cmake-host/consumer"

export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c11 -pedantic-errors -Wall -Wextra -Werror "$source_dir/../c_consumer.c" \
  $(pkg-config --cflags --libs kestrow) -o "$scratch/pkg-config-host"
LD_LIBRARY_PATH=$libdir "$scratch/pkg-config-host"
echo "package consumers built and ran"
