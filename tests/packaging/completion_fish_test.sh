#!/usr/bin/env bash
# completion_fish_test.sh COMPLETION_FILE
# Asks fish for the completions of each command line (complete -C), with
# the completion loaded by name from a directory on fish_complete_path, as
# installed. fish loads a command's completion only when the command is on
# PATH, so a stand-in is put there. Exits 77 (skipped) when fish is not
# installed.
set -uo pipefail
completion=$(realpath "$1")
command -v fish >/dev/null || { echo "fish is not installed" >&2; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/complete" "$work/config" "$work/bin" "$work/tree/subdir"
printf '#!/bin/sh\n' >"$work/bin/mirvak-sandbox"
chmod 755 "$work/bin/mirvak-sandbox"
: >"$work/tree/file"
cp "$completion" "$work/complete/mirvak-sandbox.fish"

t=$work/tree
# Each case: the command line, a completion that must be offered and one
# that must not (empty: no requirement).
cases=(
  "mirvak-sandbox $t/|$t/subdir/|$t/file"
  "mirvak-sandbox -|--help|$t/"
  "mirvak-sandbox --ver|--version|--help"
  "mirvak-sandbox $t |--|--help"
  "mirvak-sandbox --help ech||echo"
  "mirvak-sandbox $t ech|echo|--"
  "mirvak-sandbox $t -- ech|echo|--"
  "mirvak-sandbox $t -- ls $t/f|$t/file|$t/subdir/"
  "mirvak-sandbox $t mirvak-sandbox $t/|$t/subdir/|$t/file"
  "mirvak-sandbox $t -- mirvak-sandbox $t -- ech|echo|--"
)
if [ -r /usr/share/fish/completions/git.fish ]; then
  cases+=("mirvak-sandbox $t -- git chec|checkout|--")
fi

failures=0
for row in "${cases[@]}"; do
  IFS='|' read -r line must mustnot <<<"$row"
  # A configuration directory of its own keeps the user's out.
  got=$(cd "$work" && PATH=$work/bin:$PATH XDG_CONFIG_HOME=$work/config \
    fish -c 'set -p fish_complete_path $argv[1]; complete -C $argv[2]' \
    "$work/complete" "$line" 2>"$work/stderr" | cut -f1)
  ok=1
  [ -z "$must" ] || grep -qxF -- "$must" <<<"$got" || ok=0
  grep -qxF -- "$mustnot" <<<"$got" && ok=0
  [ -s "$work/stderr" ] && ok=0
  if ((!ok)); then
    echo "FAIL: '$line' completes to [$(head -c 400 <<<"$got" | tr '\n' ' ')]," \
      "want '$must' and not '$mustnot'; stderr: $(cat "$work/stderr")" >&2
    failures=$((failures + 1))
  fi
done
((failures == 0)) || exit 1
echo "fish completion: ok (${#cases[@]} cases)"
