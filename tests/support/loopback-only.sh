#!/bin/sh
# Runs a command so that nothing it sends can leave the machine, name lookups included:
#   tests/support/loopback-only.sh COMMAND [ARGS...]
# The command runs in a network namespace of its own that holds only loopback (brought up, since
# the tests start their own servers on 127.0.0.1), and in a mount namespace of its own whose
# /etc/resolv.conf names 127.0.0.1, where nothing answers on port 53, whose /etc/hosts knows only
# localhost and whose name service looks in those two files only. Every lookup of a name that is
# not localhost then fails at once as "not resolved", whatever resolver the machine has.
#
# The command sees KESTROW_HERMETIC_LOOKUPS=1 there. Where no such namespace can be made (no
# unshare, or neither root nor user namespaces), it runs as it is, with KESTROW_HERMETIC_LOOKUPS=0
# and the reason in KESTROW_HERMETIC_REASON: the tests that look up names then skip, giving that
# reason. With KESTROW_REQUIRE_HERMETIC=1 (as CI sets it) that is an error instead.
set -eu

if [ "${1:-}" = --inside ]; then
  # In the new namespaces, as (possibly mapped) root: the private network and name files. Never
  # in the caller's own namespaces, whose files these mounts would cover: the network namespace
  # must be a fresh one (its loopback still down) and the mount namespace not the caller's.
  shift
  if ip -o link show lo | grep -q '[<,]UP[,>]' ||
     [ "$(readlink /proc/self/ns/mnt)" = "${KESTROW_LOOPBACK_CALLER_MNT:-$(readlink /proc/self/ns/mnt)}" ]; then
    echo "loopback-only.sh: --inside is for the script itself, in namespaces of its own" >&2
    exit 2
  fi
  unset KESTROW_LOOPBACK_CALLER_MNT
  ip link set lo up
  files=$(mktemp -d)
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$files/resolv.conf"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$files/hosts"
  { grep -v '^[[:space:]]*hosts:' /etc/nsswitch.conf 2>/dev/null || true; echo 'hosts: files dns'; } \
    >"$files/nsswitch.conf"
  for name in resolv.conf hosts nsswitch.conf; do
    [ -e "/etc/$name" ] || continue  # none (or a dangling link): the built-in default is loopback
    mount --bind "$files/$name" "/etc/$name"
  done
  # A name service cache daemon outside would answer lookups from the machine's resolver.
  for folder in /run/nscd /var/run/nscd; do
    if [ -d "$folder" ]; then mount -t tmpfs none "$folder"; fi
  done
  rm -rf "$files"
  export KESTROW_HERMETIC_LOOKUPS=1
  unset KESTROW_HERMETIC_REASON
  if [ -n "${KESTROW_LOOPBACK_USER:-}" ]; then
    # Back to the caller's own user and group (a user namespace inside this one), so that the
    # command is not root and file permissions mean what they mean outside.
    uid=${KESTROW_LOOPBACK_USER%:*} gid=${KESTROW_LOOPBACK_USER#*:}
    unset KESTROW_LOOPBACK_USER
    exec unshare --map-user="$uid" --map-group="$gid" -- "$@"
  fi
  exec "$@"
fi

[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
KESTROW_LOOPBACK_CALLER_MNT=$(readlink /proc/self/ns/mnt)
export KESTROW_LOOPBACK_CALLER_MNT

reason=
if ! command -v unshare >/dev/null; then
  reason="no unshare (util-linux)"
elif ! command -v ip >/dev/null; then
  reason="no ip (iproute2) to bring loopback up"
elif [ "$(id -u)" -eq 0 ]; then
  unshare --mount --net true 2>/dev/null ||
    reason="root, but not allowed to make namespaces (a container without CAP_SYS_ADMIN?)"
  [ -n "$reason" ] || exec unshare --mount --net --propagation private -- "$self" --inside "$@"
elif ! unshare --map-root-user --mount --net true 2>/dev/null; then
  reason="not root, and no user namespaces for an unprivileged user"
else
  # Not root: the namespaces are made by the root of a user namespace of their own.
  KESTROW_LOOPBACK_USER="$(id -u):$(id -g)" \
    exec unshare --map-root-user --mount --net --propagation private -- "$self" --inside "$@"
fi

if [ "${KESTROW_REQUIRE_HERMETIC:-0}" = 1 ]; then
  echo "loopback-only.sh: cannot keep the tests on the machine: $reason" >&2
  exit 1
fi
echo "loopback-only.sh: name lookups are not hermetic here ($reason); the tests that look up names are skipped" >&2
unset KESTROW_LOOPBACK_CALLER_MNT
export KESTROW_HERMETIC_LOOKUPS=0 KESTROW_HERMETIC_REASON="$reason"
exec "$@"
