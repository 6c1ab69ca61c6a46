#!/usr/bin/env bash
# manpage_test.sh PAGE VERSION BIN FAILSYS
# The manual page renders without a single groff or man warning, names the
# project's version, and documents every message the built program prints.
set -euo pipefail
page=$1 version=$2
bin=$(realpath "$3") failsys=$(realpath "$4")

fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

warnings=$(groff -ww -man -Tutf8 -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff -ww warns:
$warnings"
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed: $warnings"
  [ -z "$warnings" ] || fail "man --warnings warns:
$warnings"
fi

th=$(grep -m1 '^\.TH ' "$page")
[[ $th == *"\"mirvak-sandbox $version\""* ]] || fail "header '$th' does not name version $version"

# The text a reader sees, each paragraph on one line (no breaks, so no
# hyphenation), blanks squeezed.
text=$(groff -man -Tutf8 -rLL=5000n -P-cbou "$page" 2>/dev/null | tr -s ' ')

# Each situation the program reports, with the status it ends with; the
# part of its message before any detail must be in the manual.
printf 'echo hi\n' >"$work/no-interpreter"
chmod 755 "$work/no-interpreter"
mkdir "$work/wt"
cases=(
  "1|$bin"
  "1|$bin $work/wt --"
  "1|env -u PWD $failsys 79=2 -- $bin relative true"
  "1|$failsys 446=1 -- $bin $work/wt -- true"
  "1|$failsys 125=1 -- $bin $work/wt -- true"
  "1|$failsys 444=38 293=24 -- $bin $work/wt -- true"
  "127|$bin $work/wt -- no-such-command-mirvak"
  "126|$bin $work/wt -- $work/no-interpreter"
  "1|env MIRVAK_SANDBOX_WRITABLE=/ok:relative $bin $work/wt -- true"
  "1|env MIRVAK_SANDBOX_FALLBACK=yes $bin $work/wt -- true"
  "1|env MIRVAK_SANDBOX_WRITABLE=/dev/null/x $bin $work/wt -- true"
  "1|env MIRVAK_SANDBOX_WRITABLE=/dev/null/x $failsys 444=38 -- $bin $work/wt -- true"
)
# The socket broker runs below Landlock ABI 9 only.
if "$bin" --version | grep -qx 'named sockets: broker'; then
  cases+=("1|$failsys 53=24 -- $bin $work/wt -- true")
fi
for row in "${cases[@]}"; do
  want=${row%%|*} cmd=${row#*|}
  status=0
  # The usage line repeats the program name as invoked; call it by its
  # installed name.
  err=$(cd "$work" && exec -a mirvak-sandbox $cmd 2>&1) || status=$?
  [ "$status" = "$want" ] || fail "'$cmd': status $status, want $want ($err)"
  line=${err%%$'\n'*}
  case $line in
    usage:*) key=$line ;;
    mirvak-sandbox:*) key=${line#mirvak-sandbox: } key=${key%%:*} ;;
    *) fail "'$cmd': unexpected message '$line'" ;;
  esac
  [[ $text == *"$key"* ]] || fail "the manual does not document '$key' (from '$line')"
done

# Each mistake a launch names and goes on from: the command still runs
# (status 0), and the fixed part of its line is in the manual.
mkdir -p "$work/gw" "$work/co/.git" "$work/co/src"
printf 'junk\n' >"$work/gw/.git"
ln -s "$work/co" "$work/wt/link"
mistakes=(
  "$bin $work/missing -- true|does not exist: nothing of it is writable"
  "env MIRVAK_SANDBOX_WRITABLE=$work/gone $bin $work/wt -- true|does not exist: skipped"
  "env MIRVAK_SANDBOX_WRITABLE=$work/a,$work/b $bin $work/wt -- true|(entries are separated by colons, not commas)"
  "env MIRVAK_SANDBOX_WRITABLE=$work/wt/link $bin $work/wt -- true|skipped: it passes through a link inside the writable set ("
  "env MIRVAK_SANDBOX_WRITEABLE=/x $bin $work/wt -- true|ignored: not a variable this program knows ("
  "$bin $work/gw -- true|git cannot write all it needs here: "
  "$bin $work/co/src -- true|has no .git of its own but lies inside the checkout"
)
for row in "${mistakes[@]}"; do
  cmd=${row%%|*} key=${row#*|}
  err=$(cd "$work" && $cmd 2>&1) || fail "'$cmd' does not exit 0 ($err)"
  [[ $err == "mirvak-sandbox: "*"$key"* ]] || fail "'$cmd' does not say '$key' ($err)"
  [[ $text == *"$key"* ]] || fail "the manual does not document '$key' (from '$err')"
done

# The options exit 0, and the manual names them and the lines --version
# prints on each road (with this kernel's ABI written as the manual's 7).
for opt in --help -h --version; do
  (cd "$work" && exec -a mirvak-sandbox "$bin" "$opt" >/dev/null) || fail "'$opt' does not exit 0"
  [[ $text == *"$opt"* ]] || fail "the manual does not document '$opt'"
done
# Without a trusted bwrap: the system's hidden by a device node bound over
# it in a private mount namespace (root only), never on the machine itself.
hidden() {
  unshare -m --propagation private sh -c 'mount --bind /dev/null /usr/bin/bwrap && exec "$@"' sh "$@"
}
versions=(
  "$bin --version"
  "$failsys 444=38 -- $bin --version"
  "env MIRVAK_SANDBOX_FALLBACK=1 $bin --version"
  "env MIRVAK_SANDBOX_FALLBACK=yes $bin --version"
)
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  versions+=("hidden $failsys 444=38 -- $bin --version"
             "hidden env MIRVAK_SANDBOX_FALLBACK=1 $bin --version")
fi
for cmd in "${versions[@]}"; do
  out=$($cmd) || fail "'$cmd' does not exit 0"
  line=$(sed -n 2p <<<"$out" | sed -e 's/ABI [0-9]*/ABI 7/' -e 's#confined by /.*#confined by /usr/bin/bwrap#' \
    -e 's/not "[^"]*"/not "value"/')
  [[ $text == *"$line"* ]] || fail "the manual does not show '$line' (from '$cmd')"
done
echo "manual page: ok"
