#!/usr/bin/env bash
# Cross-builds kestrow.dll, the command-line tool kestrow.exe and the mock endpoint
# kestrow-mock-server.exe for Windows hosts with Debian's mingw-w64, and packs them with the DLL's
# import libraries (kestrow.lib for MSVC, libkestrow.dll.a for MinGW), kestrow.h, kestrow.def, a
# README.txt and the licences into dist/windows/windows-ARCH/, zipped as
# dist/windows/kestrow-VERSION-windows-ARCH.zip (packaging/windows/pack.py).
#   scripts/build-windows.sh [x64|x86|all]           (default: x64)
#   KESTROW_WINDOWS_TESTS=1 scripts/build-windows.sh  also runs the test suite under Wine, and the
#                                    zip's programs under Wine against the Linux ones
#   KESTROW_WINDOWS_DIST=DIR        pack into DIR instead of dist/windows (scripts/release.sh)
#
# The DLL and the programs are built in build-windows-ARCH; the test suite in
# build-windows-ARCH-tests (built without the tool, whose tests run the Linux programs), and the
# Linux tool and mock the zip's programs are tried against in build-windows-host.
#
# libcurl (with Windows's own TLS, Schannel) and curlpp are built from Debian's source packages
# of the versions the Linux build uses, fetched with apt-get through a private apt configuration.
# They are built once per machine into the cache folder (KESTROW_WINDOWS_CACHE, by default
# ~/.cache/kestrow/windows) and reused by later runs; the header-only libraries are copied into
# the cache's prefix on every run, so that a cache made before one was needed still serves.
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
out=${KESTROW_WINDOWS_DIST:-$root/dist/windows}
version=$(sed -n 's/^#define KESTROW_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' include/kestrow.h | paste -sd.)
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

# libcurl, curlpp and GoogleTest, built and installed into one prefix per architecture.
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

  rm -rf "$work"
  touch "$prefix/.complete"
}

# The header-only libraries (cpp-httplib of Debian's version, nlohmann json, CLI11), copied into
# the prefix on every run: a cache completed before one of them was needed gets it too.
install_header_libraries() {
  local prefix=$1
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp "$(ls -d "$sources"/cpp-httplib-*/)httplib.h" "$prefix/include/"
  for folder in /usr/include/nlohmann /usr/include/CLI /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11; do
    local target=$prefix/${folder#/usr/}
    rm -rf "$target" && cp -r "$folder" "$target"
  done
}

# The third-party licences of what the DLL and the programs link in, for the zip.
third_party_licences() {
  local into=$1
  mkdir -p "$into"
  cp "$(ls -d "$sources"/curl-*/)COPYING" "$into/libcurl.txt"
  cp "$sources/curlpp/doc/LICENSE" "$into/curlpp.txt"
  cp "$(ls -d "$sources"/cpp-httplib-*/)LICENSE" "$into/cpp-httplib.txt"
  cp /usr/share/doc/nlohmann-json3-dev/copyright "$into/nlohmann-json.txt"
  cp /usr/share/doc/libcli11-dev/copyright "$into/CLI11.txt"
  cp /usr/share/doc/mingw-w64-common/copyright "$into/mingw-w64.txt"
}

configure() {
  local arch=$1 prefix=$2 build=$3
  shift 3
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKESTROW_WINDOWS_ARCH="$arch" \
    -DKESTROW_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DKESTROW_WERROR="${KESTROW_WERROR:-OFF}" \
    "$@" >/dev/null
}

# The DLL and the programs, packed with the rest of the zip's files into $out/windows-ARCH/ and
# zipped.
build_and_pack() {
  local arch=$1 prefix=$2 build=$root/build-windows-$1 dist=$out/windows-$1
  echo "== building kestrow.dll, kestrow.exe and kestrow-mock-server.exe for windows-$arch"
  configure "$arch" "$prefix" "$build" -DKESTROW_BUILD_TOOLS=ON -DKESTROW_BUILD_TESTS=OFF
  cmake --build "$build" -j"$jobs"
  rm -rf "$dist" && mkdir -p "$dist"
  cp "$build/src/libkestrow.dll.a" include/kestrow.h LICENSE "$dist/"
  local file
  for file in kestrow.dll kestrow.exe kestrow-mock-server.exe; do
    "$(triplet "$arch")-strip" --strip-unneeded -o "$dist/$file" "$build/bin/$file"
  done
  # The module definition file without the library's internal names, and the import library
  # MSVC's linker takes (kestrow.lib), made from it; MinGW's linker takes libkestrow.dll.a.
  sed 's/ = [A-Za-z_0-9]*//' "$build/kestrow.def" >"$dist/kestrow.def"
  llvm-dlltool -m "$(dlltool_machine "$arch")" -d "$dist/kestrow.def" -l "$dist/kestrow.lib"
  third_party_licences "$dist/third-party"
  python3 packaging/windows/pack.py "$dist" "$version" "$arch" "$out/kestrow-$version-windows-$arch.zip"
  echo "packed $out/kestrow-$version-windows-$arch.zip"
}

# The Linux tool and mock the zip's programs are tried against.
build_host_programs() {
  local build=$root/build-windows-host
  echo "== building the Linux kestrow and kestrow-mock-server"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROW_BUILD_TESTS=OFF \
    -DKESTROW_WERROR="${KESTROW_WERROR:-OFF}" >/dev/null
  cmake --build "$build" -j"$jobs" --target kestrow_cli kestrow_mock_server
}

run_tests() {
  local arch=$1 prefix=$2 build=$root/build-windows-$1-tests
  echo "== the test suite for windows-$arch under Wine"
  configure "$arch" "$prefix" "$build" -DKESTROW_BUILD_TOOLS=OFF -DKESTROW_BUILD_TESTS=ON
  cmake --build "$build" -j"$jobs"
  # The whole run in one private network namespace (Wine's server, shared by the tests, opens
  # their sockets), where name lookups stay on the machine.
  tests/support/loopback-only.sh \
    ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$jobs" ${KESTROW_CTEST_ARGS:-}
  echo "== the windows-$arch zip's programs under Wine"
  tests/support/loopback-only.sh python3 tests/windows/release_zip_test.py \
    "$out/kestrow-$version-windows-$arch.zip" "$arch" "$version" \
    "$root/build-windows-host/tools/kestrow" "$root/build-windows-host/tools/kestrow-mock-server"
}

fetch_sources
testing=${KESTROW_WINDOWS_TESTS:-0}
[ "$testing" != 1 ] || build_host_programs
for arch in "${architectures[@]}"; do
  prefix=$cache/$arch-curl-$curl_version+curlpp-$curlpp_version
  build_dependencies "$arch" "$prefix"
  install_header_libraries "$prefix"
  build_and_pack "$arch" "$prefix"
  [ "$testing" != 1 ] || run_tests "$arch" "$prefix"
done
