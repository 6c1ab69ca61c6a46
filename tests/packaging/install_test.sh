#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR VERSION STATIC
# `cmake --install` and `cpack -G DEB` from an already built tree: the
# installed files are the built binary and the sources' manual page and
# completion; the package holds exactly those (the manual page compressed),
# with its control fields.
set -euo pipefail
build=$1 src=$2 version=$3 static=$4

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Installed tree: each path against the file it must be a copy of.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed=(
  "bin/mirvak-sandbox|$build/mirvak-sandbox"
  "share/man/man1/mirvak-sandbox.1|$src/doc/mirvak-sandbox.1"
  "share/bash-completion/completions/mirvak-sandbox|$src/completion/mirvak-sandbox"
)
for row in "${installed[@]}"; do
  path=${row%%|*} origin=${row#*|}
  [ -f "$work/prefix/$path" ] || fail "cmake --install did not install $path"
  cmp -s "$work/prefix/$path" "$origin" || fail "$path differs from $origin"
done
[ -x "$work/prefix/bin/mirvak-sandbox" ] || fail "installed binary is not executable"

# The package, built the way a user builds it, into a directory of its own.
(cd "$work" && cpack -G DEB -B "$work/pkg" --config "$build/CPackConfig.cmake" >cpack.log 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$work/pkg/mirvak-sandbox_${version}_amd64.deb
[ -f "$deb" ] || fail "no $deb; made: $(ls "$work/pkg")"

field() { dpkg-deb -f "$deb" "$1"; }
fields=(
  "Package|mirvak-sandbox"
  "Version|$version"
  "Architecture|amd64"
  "Recommends|bubblewrap"
)
for row in "${fields[@]}"; do
  name=${row%%|*} want=${row#*|}
  got=$(field "$name")
  [ "$got" = "$want" ] || fail "control field $name is '$got', want '$want'"
done
depends=$(field Depends)
if [ "$static" = ON ]; then
  [ -z "$depends" ] || fail "a static binary needs no Depends, got '$depends'"
else
  [[ $depends == *libc6* ]] || fail "a dynamic binary must depend on libc6, got '$depends'"
fi

# Exactly these files, nothing more (directories aside).
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
want=$(printf '%s\n' ./usr/bin/mirvak-sandbox \
  ./usr/share/bash-completion/completions/mirvak-sandbox \
  ./usr/share/man/man1/mirvak-sandbox.1.gz | sort)
[ "$files" = "$want" ] || fail "package files:
$files
want:
$want"

dpkg-deb -x "$deb" "$work/root"
gzip -dc "$work/root/usr/share/man/man1/mirvak-sandbox.1.gz" | cmp -s - "$src/doc/mirvak-sandbox.1" ||
  fail "packaged manual page differs from the source"
cmp -s "$work/root/usr/share/bash-completion/completions/mirvak-sandbox" "$src/completion/mirvak-sandbox" ||
  fail "packaged completion differs from the source"
bin=$work/root/usr/bin/mirvak-sandbox
if [ "$static" = ON ] && readelf -lW "$bin" | grep -q INTERP; then
  fail "packaged binary asks for a dynamic loader"
fi

# The packaged binary is a working one: usage, and a confined run.
status=0
err=$("$bin" 2>&1) || status=$?
[ "$status" = 1 ] || fail "packaged binary without arguments: status $status"
[ "$err" = "usage: $bin <worktree-dir> [--] <command...>" ] || fail "usage line: $err"
mkdir "$work/wt"
# shellcheck disable=SC2016 # expanded by the inner shell
"$bin" "$work/wt" -- sh -c 'echo ok > "$1/file"' sh "$work/wt" || fail "packaged binary did not run the command"
[ "$(cat "$work/wt/file")" = ok ] || fail "the command's write inside the worktree is missing"
echo "install and package: ok"
