#!/usr/bin/env bash
# Prints the directory of a Debian trixie root holding git 2.45 or later
# (the first with the reftable ref store) and bubblewrap, for the tests that
# run git there against the static launcher. This machine's own git is older.
#
# The root is fetched once with debootstrap into a cache beside the kernel
# cache and reused. Only the packages are fetched and unpacked, none of
# their scripts run (the tests bind /dev, /proc and the scratch directories
# in and need nothing configured); the machine's apt sources and packages
# are never touched. An unreachable archive is a failure.
#
# MIRVAK_NEWER_GIT_CACHE (default /var/cache/mirvak-trixie-git) holds the
# root; MIRVAK_NEWER_ARCHIVE (default http://deb.debian.org/debian) is the
# archive, as for tests/qemu/run-kernels.sh.
set -euo pipefail

cache=${MIRVAK_NEWER_GIT_CACHE:-/var/cache/mirvak-trixie-git}
archive=${MIRVAK_NEWER_ARCHIVE:-http://deb.debian.org/debian}
suite=trixie
root=$cache/root

die() {
  echo "newer-git-root: FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, and the tests' private mounts)"
command -v debootstrap >/dev/null || die "debootstrap is not installed (tests/run-all.sh installs it)"

mkdir -p "$cache"
# Two runs side by side: one fetches, the other waits and reuses.
exec 9>"$cache/.lock"
flock 9
if [ ! -x "$root/usr/bin/git" ]; then
  rm -rf "$cache"/dl.*
  dl=$(mktemp -d "$cache/dl.XXXXXX")
  if ! timeout 900 debootstrap --download-only --variant=minbase --include=git,bubblewrap \
      --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
      "$suite" "$dl/fetch" "$archive" >"$dl/log" 2>&1; then
    tail -n 20 "$dl/log" >&2
    rm -rf "$dl"
    die "debootstrap of $suite from $archive failed: the archive must be reachable"
  fi
  mkdir "$dl/root"
  for deb in "$dl"/fetch/var/cache/apt/archives/*.deb; do
    dpkg-deb -x "$deb" "$dl/root"
  done
  [ -x "$dl/root/usr/bin/git" ] && [ -x "$dl/root/usr/bin/bwrap" ] && [ -x "$dl/root/usr/bin/sh" ] ||
    die "the unpacked $suite root lacks git, bwrap or sh"
  rm -rf "$root"
  mv "$dl/root" "$root"
  rm -rf "$dl"
fi
echo "$root"
