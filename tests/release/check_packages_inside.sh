#!/bin/sh
# Runs inside the clean root made by check_packages.sh, one phase at a time:
#   before   notes every file of the root before the packages come
#   use      builds and runs the hosts, the tool, the mock and the man page (only loopback here)
#   listed   notes the files the packages installed (dpkg -L)
#   after    checks that none of them, nor any other file named for kestrow, is left
#   purged   checks that dpkg keeps no record of them either
set -eu
work=/tmp/kestrow-check

files() {
  # Every file and link of the root but the scratch, apt's and dpkg's own records and logs.
  find / -xdev \( -path /tmp -o -path /proc -o -path /dev -o -path /var/cache -o -path /var/lib/apt \
    -o -path /var/lib/dpkg -o -path /var/log -o -path /root \) -prune -o \( -type f -o -type l \) -print | sort
}

case $1 in
before)
  files >"$work/files-before"
  ;;
use)
  for package in libkestrow1 libkestrow-dev kestrow; do
    dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$package" | grep -q ' install ok installed$' ||
      { echo "$package is not installed" >&2; exit 1; }
  done
  # The library by its SONAME where the loader finds it, with no run path or LD_LIBRARY_PATH.
  ldconfig -p | grep -q 'libkestrow\.so\.1 ' || { echo "ldconfig does not know libkestrow.so.1" >&2; exit 1; }
  test -z "$(readelf -d /usr/bin/kestrow | grep -E 'RPATH|RUNPATH' || true)" ||
    { echo "/usr/bin/kestrow carries a run path" >&2; exit 1; }
  test -s /usr/share/bash-completion/completions/kestrow || { echo "no bash completion" >&2; exit 1; }
  test -s /usr/share/zsh/vendor-completions/_kestrow || { echo "no zsh completion" >&2; exit 1; }

  password=installed-packages-password
  KESTROW_PASSWORD=$password kestrow-mock-server >"$work/mock.out" 2>"$work/mock.err" &
  mock=$!
  trap 'kill $mock 2>/dev/null || true' EXIT
  url=
  for _ in $(seq 100); do
    url=$(sed -n 's/^listening on \(http:[^ ]*\)$/\1/p' "$work/mock.out")
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { cat "$work/mock.err" >&2; echo "the installed mock did not start" >&2; exit 1; }

  echo "pkg-config: $(pkg-config --cflags --libs kestrow)  version $(pkg-config --modversion kestrow)"
  cc -std=c11 -pedantic-errors -Wall -Wextra -Werror "$work/installed-host/host.c" $(pkg-config --cflags --libs kestrow) \
    -o "$work/pkg-config-host"
  "$work/pkg-config-host" "$url" "$password"
  cmake -S "$work/installed-host" -B "$work/cmake-host" >/dev/null
  cmake --build "$work/cmake-host" >/dev/null
  "$work/cmake-host/host" "$url" "$password"

  kestrow --version
  reply=$(KESTROW_PASSWORD=$password kestrow --url "$url" ping)
  echo "kestrow ping: $reply"
  echo "$reply" | grep -q '"Status": *"OK"' || { echo "kestrow ping did not answer OK" >&2; exit 1; }

  for program in kestrow kestrow-mock-server; do
    page=$(MANPAGER=cat MANWIDTH=80 man "$program" 2>&1)
    echo "$page" | grep -q '^NAME' && echo "$page" | grep -q "$program" || { echo "man $program: $page" >&2; exit 1; }
    MANPAGER=cat man -l "/usr/share/man/man1/$program.1.gz" >/dev/null
    echo "man $program: $(echo "$page" | sed -n '/^NAME/{n;p;}' | sed 's/^ *//')"
  done
  # Every option the mock takes is in its page.
  page=$(MANPAGER=cat MANWIDTH=200 man kestrow-mock-server)
  for option in --port --password-file --help --man-page; do
    echo "$page" | grep -q -- "^ *$option" || { echo "man kestrow-mock-server: no $option" >&2; exit 1; }
  done
  ;;
listed)
  for package in libkestrow1 libkestrow-dev kestrow; do dpkg -L "$package"; done | sort -u >"$work/installed"
  ;;
after)
  left=0
  while read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then
      echo "left behind: $path" >&2
      left=1
    fi
  done <"$work/installed"
  # Nothing else new that names kestrow either (files the packages' scripts might have made).
  files >"$work/files-after"
  comm -13 "$work/files-before" "$work/files-after" | grep -i kestrow >&2 && left=1
  ldconfig -p | grep -q libkestrow && { echo "ldconfig still knows libkestrow" >&2; left=1; }
  # CPack gives libkestrow1 a postrm (ldconfig), which dpkg keeps for a purge: the package may stay
  # known as config-files, but with no conffile, nothing of it outside dpkg's own records.
  for package in libkestrow1 libkestrow-dev kestrow; do
    state=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || echo "not-installed")
    case $state in
    *not-installed) ;;
    "deinstall ok config-files")
      [ -z "$(dpkg-query -W -f='${Conffiles}' "$package")" ] ||
        { echo "$package keeps conffiles after remove" >&2; left=1; } ;;
    *) echo "$package is still $state" >&2; left=1 ;;
    esac
  done
  [ "$left" -eq 0 ] || exit 1
  echo "apt-get remove left no file of the packages ($(wc -l <"$work/installed") paths checked)"
  ;;
purged)
  for package in libkestrow1 libkestrow-dev kestrow; do
    state=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || echo "not-installed")
    case $state in *not-installed) ;; *) echo "$package is still $state after purge" >&2; exit 1 ;; esac
  done
  ! ls /var/lib/dpkg/info/ | grep -i kestrow || { echo "dpkg keeps records of kestrow after purge" >&2; exit 1; }
  echo "dpkg --purge left dpkg no record of the packages"
  ;;
*)
  echo "check_packages_inside.sh: no phase $1" >&2
  exit 2
  ;;
esac
