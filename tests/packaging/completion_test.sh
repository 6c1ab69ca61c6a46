#!/usr/bin/env bash
# completion_test.sh COMPLETION_FILE
# Drives the bash completion the way readline calls it: a directory first,
# then an optional "--", then a command, then that command's own completion.
# Exits 77 (skipped) when bash-completion itself is not installed.
set -uo pipefail
completion=$1
library=/usr/share/bash-completion/bash_completion
[ -r "$library" ] || { echo "bash-completion is not installed" >&2; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/subdir" "$work/a=b"
: >"$work/tree/file"

# shellcheck disable=SC1090
source "$library"
# shellcheck disable=SC1090
source "$completion"
# compopt only works while readline runs a completion; outside it, it only
# complains.
compopt() { :; }

# complete WORD... : completes the last word, with COMP_WORDS split as
# readline splits them (words holding "=" come apart around it).
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _mirvak_sandbox mirvak-sandbox "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

failures=0
# Each case: the command line typed so far, the words readline makes of it
# (separated by "|"), a word the answers must hold, and one they must not.
t=$work/tree
cases=(
  "mirvak-sandbox $t/|mirvak-sandbox|$t/|$t/subdir|$t/file"
  "mirvak-sandbox -|mirvak-sandbox|-|--help|$t/"
  "mirvak-sandbox --v|mirvak-sandbox|--v|--version|--help"
  "mirvak-sandbox --help ech|mirvak-sandbox|--help|ech||echo"
  "mirvak-sandbox $t |mirvak-sandbox|$t||--|$t/file"
  "mirvak-sandbox $t -|mirvak-sandbox|$t|-|--|echo"
  "mirvak-sandbox $t ech|mirvak-sandbox|$t|ech|echo|--"
  "mirvak-sandbox $t -- ech|mirvak-sandbox|$t|--|ech|echo|--"
  "mirvak-sandbox $t -- ls $t/f|mirvak-sandbox|$t|--|ls|$t/f|$t/file|$t/subdir"
  "mirvak-sandbox $t -- mirvak-sandbox $t/|mirvak-sandbox|$t|--|mirvak-sandbox|$t/|$t/subdir|$t/file"
  "mirvak-sandbox $t mirvak-sandbox $t/|mirvak-sandbox|$t|mirvak-sandbox|$t/|$t/subdir|$t/file"
  "mirvak-sandbox $t -- mirvak-sandbox $t -- ech|mirvak-sandbox|$t|--|mirvak-sandbox|$t|--|ech|echo|--"
  "mirvak-sandbox $work/a=|mirvak-sandbox|$work/a|=|b|$work/a=b"
  "mirvak-sandbox $work/a=b -- ech|mirvak-sandbox|$work/a|=|b|--|ech|echo|--"
  "mirvak-sandbox $work/a=b ech|mirvak-sandbox|$work/a|=|b|ech|echo|--"
  "mirvak-sandbox --|mirvak-sandbox|--|--help|-h"
  "mirvak-sandbox --v|mirvak-sandbox|--v|--version|--help"
  "mirvak-sandbox -|mirvak-sandbox|-|-h|$t"
  "mirvak-sandbox $t/|mirvak-sandbox|$t/|$t/subdir|--help"
  "mirvak-sandbox $t -|mirvak-sandbox|$t|-|--|--version"
)
if [ -r /usr/share/bash-completion/completions/git ]; then
  cases+=("mirvak-sandbox $t -- git chec|mirvak-sandbox|$t|--|git|chec|checkout|--")
fi
for row in "${cases[@]}"; do
  IFS='|' read -r -a parts <<<"$row"
  line=${parts[0]}
  n=${#parts[@]}
  must=${parts[n - 2]} mustnot=${parts[n - 1]}
  complete_words "${parts[@]:1:n-3}" 2>"$work/stderr"
  # Some completions end a word with the blank that follows it.
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed 's/ *$//')
  ok=1
  grep -qxF -- "$must" <<<"$got" || ok=0
  grep -qxF -- "$mustnot" <<<"$got" && ok=0
  [ -s "$work/stderr" ] && ok=0
  if ((!ok)); then
    echo "FAIL: '$line' completes to [$(head -c 400 <<<"$got" | tr '\n' ' ')]," \
      "want '$must' and not '$mustnot'; stderr: $(cat "$work/stderr")" >&2
    failures=$((failures + 1))
  fi
done
((failures == 0)) || exit 1
echo "completion: ok (${#cases[@]} cases)"
