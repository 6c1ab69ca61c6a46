#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR VERSION STATIC
# `cmake --install` and `cpack -G DEB` from an already built tree: the
# installed files are the built binary, stripped, and the sources' manual
# page, completions and documentation; the package holds exactly those in
# Debian's layout, with its control fields, and lintian --pedantic finds
# nothing to say about it when lintian is installed.
set -euo pipefail
build=$1 src=$2 version=$3 static=$4

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Installed tree: each path against the file it must be a copy of.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
doc=share/doc/mirvak-sandbox
installed=(
  "share/man/man1/mirvak-sandbox.1|$src/doc/mirvak-sandbox.1"
  "share/bash-completion/completions/mirvak-sandbox|$src/completion/mirvak-sandbox"
  "share/zsh/site-functions/_mirvak-sandbox|$src/completion/_mirvak-sandbox"
  "share/fish/vendor_completions.d/mirvak-sandbox.fish|$src/completion/mirvak-sandbox.fish"
  "$doc/README.md|$src/README.md"
  "$doc/guide.md|$src/doc/guide.md"
  "$doc/SECURITY.md|$src/SECURITY.md"
  "$doc/copyright|$src/packaging/copyright"
  "$doc/changelog|$src/packaging/changelog"
)
for row in "${installed[@]}"; do
  path=${row%%|*} origin=${row#*|}
  [ -f "$work/prefix/$path" ] || fail "cmake --install did not install $path"
  cmp -s "$work/prefix/$path" "$origin" || fail "$path differs from $origin"
done
# The binary: stripped of its symbols, which the build tree keeps.
stripped() {
  local sections
  sections=$(readelf -SW "$1") || fail "readelf $1 failed"
  ! grep -qE ' \.(symtab|comment) ' <<<"$sections"
}
[ -x "$work/prefix/bin/mirvak-sandbox" ] || fail "installed binary is not executable"
stripped "$work/prefix/bin/mirvak-sandbox" || fail "cmake --install left the binary unstripped"
stripped "$build/mirvak-sandbox" && fail "the built binary has no symbols to strip"

# The licence reaches the copyright file word for word, and the changelog's
# newest entry is this version.
# The licence text is what follows the last "License: Expat" line, each line
# indented by one blank and empty lines written as ".".
diff <(sed -n '5,$p' "$src/LICENSE") \
  <(tac "$src/packaging/copyright" | sed '/^License: Expat$/q' | tac | sed '1d; s/^ //; s/^\.$//') ||
  fail "packaging/copyright does not carry the text of LICENSE"
head -1 "$src/packaging/changelog" | grep -qF "mirvak-sandbox ($version) " ||
  fail "the changelog's newest entry is not version $version: $(head -1 "$src/packaging/changelog")"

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
maintainer=$(field Maintainer)
[[ $maintainer == *@*.* && $maintainer != *localhost* ]] ||
  fail "Maintainer '$maintainer' is not an address lintian accepts"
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

# Exactly these files, nothing more (directories aside); the lintian
# overrides only for the static binary they are about.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
want=(./usr/bin/mirvak-sandbox
  ./usr/share/bash-completion/completions/mirvak-sandbox
  ./usr/share/zsh/vendor-completions/_mirvak-sandbox
  ./usr/share/fish/vendor_completions.d/mirvak-sandbox.fish
  ./usr/share/man/man1/mirvak-sandbox.1.gz
  ./usr/share/doc/mirvak-sandbox/README.md
  ./usr/share/doc/mirvak-sandbox/SECURITY.md
  ./usr/share/doc/mirvak-sandbox/guide.md
  ./usr/share/doc/mirvak-sandbox/copyright
  ./usr/share/doc/mirvak-sandbox/changelog.gz)
[ "$static" = ON ] && want+=(./usr/share/lintian/overrides/mirvak-sandbox)
want=$(printf '%s\n' "${want[@]}" | sort)
[ "$files" = "$want" ] || fail "package files:
$files
want:
$want"

dpkg-deb -x "$deb" "$work/root"
gzip -dc "$work/root/usr/share/man/man1/mirvak-sandbox.1.gz" | cmp -s - "$src/doc/mirvak-sandbox.1" ||
  fail "packaged manual page differs from the source"
gzip -dc "$work/root/usr/share/doc/mirvak-sandbox/changelog.gz" | cmp -s - "$src/packaging/changelog" ||
  fail "packaged changelog differs from the source"
packaged=(
  "usr/share/bash-completion/completions/mirvak-sandbox|$src/completion/mirvak-sandbox"
  "usr/share/zsh/vendor-completions/_mirvak-sandbox|$src/completion/_mirvak-sandbox"
  "usr/share/fish/vendor_completions.d/mirvak-sandbox.fish|$src/completion/mirvak-sandbox.fish"
  "usr/share/doc/mirvak-sandbox/copyright|$src/packaging/copyright"
)
for row in "${packaged[@]}"; do
  path=${row%%|*} origin=${row#*|}
  cmp -s "$work/root/$path" "$origin" || fail "packaged $path differs from $origin"
done
bin=$work/root/usr/bin/mirvak-sandbox
stripped "$bin" || fail "the packaged binary is not stripped"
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

# lintian, when it is installed: no tag at all, pedantic and informational
# ones included; an override must say why it is there.
if command -v lintian >/dev/null; then
  tags=$(lintian --pedantic --info --display-experimental --show-overrides "$deb" 2>&1 |
    grep -v '^running with root privileges' || true)
  unexplained=$(grep -v '^[NO]:\( \|$\)' <<<"$tags" || true)
  [ -z "$unexplained" ] || fail "lintian --pedantic:
$unexplained"
  if grep -q '^O: ' <<<"$tags"; then
    grep -q '^N: ' <<<"$tags" || fail "a lintian override without its reason: $tags"
  fi
  echo "lintian: clean"
else
  echo "lintian is not installed: the package was not linted"
fi
echo "install and package: ok"
