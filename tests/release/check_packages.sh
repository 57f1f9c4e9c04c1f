#!/usr/bin/env bash
# The Debian packages as a user gets them: lintian finds no error in them, then they are installed
# with apt-get into a clean Debian 12 root (made by mmdebstrap in a user namespace; apt-get fetches
# their dependencies from the package registry the machine's apt sources name, and nothing else
# is reached), where
#   - a C host built with `pkg-config --cflags --libs kestrow` and one built by CMake with
#     find_package(kestrow) talk to the installed kestrow-mock-server,
#   - `kestrow ping` answers from it, and kestrow's man page opens,
#   - bash and zsh completion stand in their system folders,
# all of that in a network namespace holding only loopback; and `apt-get remove` leaves no file
# of the packages behind (nor `dpkg --purge` a record of them in dpkg's database).
#   check_packages.sh DIR    (DIR holds libkestrow1_*.deb, libkestrow-dev_*.deb, kestrow_*.deb)
# Must run as root (the chroot, the namespaces).
set -euo pipefail
dist=$(cd "${1:?usage: check_packages.sh DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for tool in lintian mmdebstrap unshare chroot ip; do
  command -v "$tool" >/dev/null || { echo "check_packages.sh: no $tool (scripts/install-dependencies.sh installs it)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "check_packages.sh: must run as root" >&2; exit 1; }
shopt -s nullglob
debs=("$dist"/libkestrow1_*.deb "$dist"/libkestrow-dev_*.deb "$dist"/kestrow_*.deb)
[ ${#debs[@]} -eq 3 ] || { echo "check_packages.sh: expected the three packages in $dist, found ${#debs[@]}" >&2; exit 1; }

started=$SECONDS
echo "-- lintian"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -v '^running with root privileges' || true
lintian --fail-on error "${debs[@]}" >/dev/null 2>&1 || { echo "lintian found errors" >&2; exit 1; }

scratch=$(mktemp -d)
cleanup() {
  # Whatever is still mounted in the root goes with the mount namespace; the tree itself here.
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
root=$scratch/root

echo "-- a clean Debian 12 root"
# The machine's own apt sources: the registry it already uses, named by no one here.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$file" ] && sources+=("$file")
done
[ ${#sources[@]} -gt 0 ] || { echo "check_packages.sh: no apt sources on this machine" >&2; exit 1; }
mmdebstrap --quiet --mode=unshare --variant=apt \
  --include=gcc,libc6-dev,pkg-config,cmake,make,man-db \
  --aptopt='Acquire::Check-Valid-Until "false"' --skip=cleanup/apt/lists \
  bookworm "$root" "${sources[@]}"
grep -q '^VERSION_CODENAME=bookworm$' "$root/etc/os-release" || { echo "the root is not Debian 12" >&2; exit 1; }

mkdir -p "$root/tmp/kestrow-check/debs"
cp "${debs[@]}" "$root/tmp/kestrow-check/debs/"
cp -r "$here/installed-host" "$root/tmp/kestrow-check/installed-host"
cp "$here/check_packages_inside.sh" "$root/tmp/kestrow-check/"

# in_root [--loopback] COMMAND...: runs in the root, in mount and PID namespaces of its own (its
# /proc and /dev), with only loopback under --loopback.
in_root() {
  local net=()
  if [ "$1" = --loopback ]; then
    net=(--net)
    shift
  fi
  KESTROW_LOOPBACK=${#net[@]} unshare --mount --pid --fork --kill-child "${net[@]}" -- /bin/sh -c '
    root=$1; shift
    [ "$KESTROW_LOOPBACK" = 0 ] || ip link set lo up
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"' sh "$root" "$@"
}

echo "-- install"
in_root /bin/sh /tmp/kestrow-check/check_packages_inside.sh before
in_root apt-get install -y -q --no-install-recommends $(for deb in "${debs[@]}"; do echo "/tmp/kestrow-check/debs/${deb##*/}"; done)
echo "-- use, with only loopback"
in_root --loopback /bin/sh /tmp/kestrow-check/check_packages_inside.sh use
echo "-- remove"
in_root /bin/sh /tmp/kestrow-check/check_packages_inside.sh listed
in_root apt-get remove -y -q libkestrow1 libkestrow-dev kestrow
in_root /bin/sh /tmp/kestrow-check/check_packages_inside.sh after
in_root dpkg --purge libkestrow1 libkestrow-dev kestrow
in_root /bin/sh /tmp/kestrow-check/check_packages_inside.sh purged
echo "the packages installed, worked and went in $((SECONDS - started)) s"
