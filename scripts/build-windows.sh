#!/usr/bin/env bash
# Cross-builds kestrow.dll for Windows hosts with Debian's mingw-w64, and packs it with its import
# libraries (kestrow.lib for MSVC, libkestrow.dll.a for MinGW), kestrow.h and kestrow.def into
# dist/windows-ARCH/.
#   scripts/build-windows.sh [x64|x86|all]           (default: x64)
#   KESTROW_WINDOWS_TESTS=1 scripts/build-windows.sh  also runs the test suite under Wine
#
# libcurl (with Windows's own TLS, Schannel) and curlpp are built from Debian's source packages
# of the versions the Linux build uses, fetched with apt-get through a private apt configuration.
# They are built once per machine into the cache folder (KESTROW_WINDOWS_CACHE, by default
# ~/.cache/kestrow/windows) and reused by later runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

case "${1:-x64}" in
  x64 | x86) architectures=("${1:-x64}") ;;
  all) architectures=(x64 x86) ;;
  *) echo "usage: $0 [x64|x86|all]" >&2; exit 2 ;;
esac

scripts/install-dependencies.sh windows

cache=${KESTROW_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrow/windows}
jobs=$(nproc)
toolchain=$root/cmake/toolchains/mingw-w64.cmake
triplet() { [ "$1" = x86 ] && echo i686-w64-mingw32 || echo x86_64-w64-mingw32; }
dlltool_machine() { [ "$1" = x86 ] && echo i386 || echo i386:x86-64; }
version_of() { dpkg-query -W -f='${Version}' "$1"; }
curl_version=$(version_of libcurl4-openssl-dev)
curlpp_version=$(version_of libcurlpp-dev)
httplib_version=$(version_of libcpp-httplib-dev)
sources=$cache/sources/curl-$curl_version+curlpp-$curlpp_version+httplib-$httplib_version

# deb-src lines for the Debian archives the machine's apt configuration names, in either format.
debian_source_entries() {
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
    awk -v key="$keyring" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/) break;
                           if ($i ~ /debian/) print "deb-src [signed-by=" key "] " $i " " $(i + 1) " main" }'
  { cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } |
    awk -v key="$keyring" 'function flush() { if (uri ~ /debian/) for (i = 0; i < n; i++)
                             print "deb-src [signed-by=" key "] " uri " " suites[i] " main"; n = 0; uri = "" }
                           /^URIs:/ { uri = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) suites[n++] = $i }
                           /^[[:space:]]*$/ { flush() } END { flush() }'
}

# Source packages, through an apt configuration of our own with deb-src entries for the archive
# the machine already uses; the machine's own apt configuration is left alone.
fetch_sources() {
  [ -f "$sources/.complete" ] && return
  local apt=$cache/apt
  rm -rf "$sources" && mkdir -p "$sources" "$apt/parts" "$apt/lists/partial" "$apt/archives/partial"
  debian_source_entries >"$apt/sources.list"
  sort -u -o "$apt/sources.list" "$apt/sources.list"
  local options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts"
                 -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt" -o "APT::Sandbox::User=root")
  apt-get "${options[@]}" update -qq
  (cd "$sources" &&
    apt-get "${options[@]}" source -qq "curl=$curl_version" "cpp-httplib=$httplib_version" &&
    # curlpp's Debian patch tarball is missing from the archive; its upstream tarball is there.
    # Build from that, once it matches the checksum its .dsc gives.
    { apt-get "${options[@]}" source -qq --download-only "curlpp=$curlpp_version" || true; } &&
    local tarball && tarball=$(ls curlpp_*.orig.tar.gz) &&
    grep -q "$(sha256sum "$tarball" | cut -d' ' -f1) [0-9]* $tarball" curlpp_*.dsc &&
    mkdir curlpp && tar -xzf "$tarball" -C curlpp --strip-components=1)
  touch "$sources/.complete"
}

# Runs a step of a dependency's build with its output in LOG, shown only when the step fails.
logged() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "failed: $* (whole log: $log)" >&2; return 1; }
}

# libcurl, curlpp, GoogleTest, and the header-only libraries, installed into one prefix per
# architecture.
build_dependencies() {
  local arch=$1 prefix=$2 work=$cache/work-$1
  [ -f "$prefix/.complete" ] && return
  echo "== building libcurl, curlpp and GoogleTest for windows-$arch (once per machine)"
  rm -rf "$prefix" "$work" && mkdir -p "$prefix/include" "$prefix/share/cmake" "$work"
  local cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKESTROW_WINDOWS_ARCH="$arch"
               -DKESTROW_WINDOWS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix"
               -DCMAKE_BUILD_TYPE=Release)
  logged "$work/curl.log" cmake -S "$(ls -d "$sources"/curl-*/)" -B "$work/curl" "${cross[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_MANUAL=OFF
  logged "$work/curl.log" cmake --build "$work/curl" -j"$jobs"
  logged "$work/curl.log" cmake --install "$work/curl"

  # curlpp's own CMake file builds a static archive beside its shared library; only the
  # archive is wanted.
  logged "$work/curlpp.log" cmake -S "$sources/curlpp" -B "$work/curlpp" "${cross[@]}" \
    -DCURL_NO_CURL_CMAKE=ON -DCMAKE_CXX_FLAGS=-DCURL_STATICLIB
  logged "$work/curlpp.log" cmake --build "$work/curlpp" -j"$jobs" --target curlpp_static
  mkdir -p "$prefix/lib" && cp "$work/curlpp/libcurlpp.a" "$prefix/lib/"
  cp -r "$sources/curlpp/include/curlpp" "$sources/curlpp/include/utilspp" "$prefix/include/"

  logged "$work/googletest.log" cmake -S /usr/src/googletest -B "$work/googletest" "${cross[@]}" \
    -DBUILD_GMOCK=OFF
  logged "$work/googletest.log" cmake --build "$work/googletest" -j"$jobs"
  logged "$work/googletest.log" cmake --install "$work/googletest"

  cp "$(ls -d "$sources"/cpp-httplib-*/)httplib.h" "$prefix/include/"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  rm -rf "$work"
  touch "$prefix/.complete"
}

build_library() {
  local arch=$1 prefix=$2 build=$root/build-windows-$1 dist=$root/dist/windows-$1
  echo "== building kestrow.dll for windows-$arch"
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKESTROW_WINDOWS_ARCH="$arch" \
    -DKESTROW_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DKESTROW_BUILD_TOOLS=OFF \
    -DKESTROW_BUILD_TESTS="${KESTROW_WINDOWS_TESTS:-0}" -DKESTROW_WERROR="${KESTROW_WERROR:-OFF}" \
    >/dev/null
  cmake --build "$build" -j"$jobs"
  rm -rf "$dist" && mkdir -p "$dist"
  cp "$build/src/libkestrow.dll.a" include/kestrow.h "$dist/"
  "$(triplet "$arch")-strip" --strip-unneeded -o "$dist/kestrow.dll" "$build/bin/kestrow.dll"
  # The module definition file without the library's internal names, and the import library
  # MSVC's linker takes (kestrow.lib), made from it; MinGW's linker takes libkestrow.dll.a.
  sed 's/ = [A-Za-z_0-9]*//' "$build/kestrow.def" >"$dist/kestrow.def"
  llvm-dlltool -m "$(dlltool_machine "$arch")" -d "$dist/kestrow.def" -l "$dist/kestrow.lib"
  echo "packed $dist:" && ls "$dist"
  if [ "${KESTROW_WINDOWS_TESTS:-0}" = 1 ]; then
    echo "== tests for windows-$arch under Wine"
    # The whole run in one private network namespace (Wine's server, shared by the tests, opens
    # their sockets), where name lookups stay on the machine.
    tests/support/loopback-only.sh \
      ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" ${KESTROW_CTEST_ARGS:-}
  fi
}

fetch_sources
for arch in "${architectures[@]}"; do
  prefix=$cache/$arch-curl-$curl_version+curlpp-$curlpp_version
  build_dependencies "$arch" "$prefix"
  build_library "$arch" "$prefix"
done
