#!/usr/bin/env bash
# Installs, from Debian's packages, everything the project needs to build, test and run its demo.
#   scripts/install-dependencies.sh            the Linux build, its tests, tools and benchmarks
#   scripts/install-dependencies.sh windows    also the Windows cross build and Wine
# Does nothing when all of it is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config python3 python3-venv openssl
  util-linux iproute2  # the tests' private network namespace (tests/support/loopback-only.sh)
  libcurlpp-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libedit-dev  # line editing for the tool's console (BSD licence)
  rapidjson-dev libsimdjson-dev  # peers of the reply normaliser in the benchmarks
  zlib1g-dev  # the tests and benchmarks serve replies gzip-encoded
  clang libclang-rt-14-dev valgrind
  zsh  # only to check the tool's zsh completion
  abigail-tools  # the ABI check against abi/ (tests/release/abi.sh)
  dpkg-dev file lintian mmdebstrap  # the Debian packages: made by CPack, checked in a clean root
  nginx squid haproxy lighttpd  # real servers and proxies the library is tested behind
  python3-uvloop  # an event loop the Python package is tested in
  python3-mypy  # the type checker the Python package's types are checked with
)
# Node.js and npm for the Node.js package: Debian's, unless the machine has them already.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
if [ "${1:-}" = windows ]; then
  # Wine for 32-bit programs comes from the i386 architecture.
  packages+=(mingw-w64 dpkg-dev wine64 wine32:i386 util-linux)
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
echo "installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
