#!/usr/bin/env bash
# The library's ABI against the baselines in abi/.
#   abi.sh dump LIBRARY OUT_PREFIX [INCLUDE_DIR]
#       writes LIBRARY's ABI (abidw's XML) to OUT_PREFIX.so.abi and that of the types kestrow.h
#       defines to OUT_PREFIX.h.abi (INCLUDE_DIR: the header's folder, this tree's by default)
#   abi.sh check LIBRARY
#       compares LIBRARY and this tree's kestrow.h with every baseline in abi/
# The check fails on any export removed, any function, variable or type of the interface changed
# and any enumerator whose value changed or that is gone. Additions pass: new exports, new
# enumerators.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
for tool in abidw abidiff readelf cc; do
  command -v "$tool" >/dev/null || { echo "abi.sh: no $tool (scripts/install-dependencies.sh installs abigail-tools and binutils)" >&2; exit 1; }
done

dump() {
  local library=$1 out=$2 include_dir=${3:-$root/include} types
  # Without debug information abidw sees the symbols alone, and no change of a parameter's type.
  readelf -S --wide "$library" | grep -q ' \.debug_info ' ||
    { echo "abi.sh: $library has no debug information: build with -g (RelWithDebInfo or Debug)" >&2; exit 1; }
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
    --headers-dir "$include_dir" --drop-private-types \
    --suppressions "$root/abi/public-types.suppr" --out-file "$out.so.abi" "$library"
  # The enums, through a small object holding one variable of each type kestrow.h defines.
  types=$(mktemp -d)
  cc -std=c11 -g -O0 -shared -fPIC -I"$include_dir" "$root/tests/release/header_types.c" -o "$types/libkestrow-types.so"
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash \
    --out-file "$out.h.abi" "$types/libkestrow-types.so"
  rm -rf "$types"
  # A dump that lost the interface would compare as equal to nothing at all.
  grep -q "elf-symbol name='MakeClient'" "$out.so.abi" && grep -q "<enum-decl name='kestrow_failure'" "$out.h.abi" ||
    { echo "abi.sh: the ABI of $library names no MakeClient, or its header no enum kestrow_failure" >&2; exit 1; }
}

check() {
  local library=$1 scratch status=0 bits baseline
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' RETURN
  dump "$library" "$scratch/build"
  shopt -s nullglob
  local baselines=("$root"/abi/*.abi)
  [ ${#baselines[@]} -gt 0 ] || { echo "abi.sh: no baseline in $root/abi" >&2; exit 1; }
  for baseline in "${baselines[@]}"; do
    bits=0
    # A baseline of the library (libkestrow.so.1.X.Y.abi) against the build's library, one of the
    # header's types (kestrow.h.1.X.Y.abi) against this tree's header.
    local build=$scratch/build.so.abi
    case $(basename "$baseline") in kestrow.h.*) build=$scratch/build.h.abi ;; esac
    abidiff --no-added-syms "$baseline" "$build" >"$scratch/report" 2>&1 || bits=$?
    # abidiff's exit bits: 1 error, 2 usage, 4 a change, 8 an incompatible change. Additions set
    # none of them; any bit set fails.
    if [ "$bits" -ne 0 ]; then
      echo "ABI of $library differs from $(basename "$baseline") (abidiff exit $bits:$( ((bits & 1)) && echo ' error')$( ((bits & 2)) && echo ' usage')$( ((bits & 4)) && echo ' change')$( ((bits & 8)) && echo ' incompatible change')):"
      cat "$scratch/report"
      status=1
    else
      echo "ABI of $library keeps $(basename "$baseline")"
    fi
  done
  return $status
}

case ${1:-} in
  dump) [ $# -ge 3 ] || { echo "usage: abi.sh dump LIBRARY OUT_PREFIX [INCLUDE_DIR]" >&2; exit 2; }; dump "$2" "$3" ${4:+"$4"} ;;
  check) [ $# -eq 2 ] || { echo "usage: abi.sh check LIBRARY" >&2; exit 2; }; check "$2" ;;
  *) echo "usage: abi.sh dump LIBRARY OUT_PREFIX [INCLUDE_DIR] | abi.sh check LIBRARY" >&2; exit 2 ;;
esac
