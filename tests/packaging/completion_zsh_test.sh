#!/usr/bin/env bash
# completion_zsh_test.sh COMPLETION_FILE
# Drives the zsh completion through a real interactive zsh on a
# pseudo-terminal (zsh's zpty module): types each command line and a Tab,
# and records every match the completion offers. Exits 77 (skipped) when zsh
# is not installed.
set -uo pipefail
completion=$(realpath "$1")
command -v zsh >/dev/null || { echo "zsh is not installed" >&2; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/fpath" "$work/tree/subdir"
: >"$work/tree/file"
# Installed under its own name in a directory on fpath, as the package does.
cp "$completion" "$work/fpath/_mirvak-sandbox"

t=$work/tree
# Each case: the command line typed before the Tab, a match that must be
# offered and one that must not (empty: no requirement). zsh offers file
# names without their directory.
cases=(
  "mirvak-sandbox $t/|subdir|file"
  "mirvak-sandbox -|--help|subdir"
  "mirvak-sandbox --ver|--version|--help"
  "mirvak-sandbox --help ech||echo"
  "mirvak-sandbox $t |--|subdir"
  "mirvak-sandbox $t ech|echo|--"
  "mirvak-sandbox $t -- ech|echo|--"
  "mirvak-sandbox $t -- ls $t/f|file|subdir"
  "mirvak-sandbox $t mirvak-sandbox $t/|subdir|file"
  "mirvak-sandbox $t -- mirvak-sandbox $t -- ech|echo|--"
)
if zsh -fc 'autoload -Uz compinit && compinit -u -D && (( $+_comps[git] ))' 2>/dev/null; then
  cases+=("mirvak-sandbox $t -- git chec|checkout|--")
fi

# The driver: an interactive zsh whose compadd also appends each match to a
# file, under a marker line per case. Keys are read in order, so each Tab
# is completed before the next line is typed; nothing is listed, so no
# question about a long list eats the keys that follow. Keys typed before the
# line editor is back (its prompt drawn) may be lost, so each line waits for
# the prompt.
cat >"$work/drive.zsh" <<'DRIVER'
zmodload zsh/zpty || exit 2
fpath=$1 out=$2; shift 2
zpty z zsh -f -i
zpty -w z "fpath=($fpath \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z 'compadd() { local -a hits; builtin compadd -A hits "$@"; (( ${#hits} )) && print -rl -- $hits >>'"${(q)out}"'; builtin compadd "$@"; }'
zpty -w z "unsetopt auto_list list_ambiguous; zstyle ':completion:*' menu no; PS1='ZP''> '"
zpty -r z junk '*ZP> ' || exit 2
for line in "$@"; do
  print -r -- "== $line" >>$out
  zpty -w -n z "$line"$'\t'
  zpty -w -n z $'\C-e\C-u'
  zpty -w z "print DO''NE"
  zpty -r z junk '*DONE*' || exit 2
  zpty -r z junk '*ZP> ' || exit 2
done
zpty -d z
DRIVER
lines=()
for row in "${cases[@]}"; do lines+=("${row%%|*}"); done
: >"$work/matches"
timeout 60 zsh -f "$work/drive.zsh" "$work/fpath" "$work/matches" "${lines[@]}" >/dev/null 2>"$work/stderr" ||
  { echo "FAIL: the zsh driver failed: $(cat "$work/stderr")" >&2; exit 1; }

failures=0
for row in "${cases[@]}"; do
  IFS='|' read -r line must mustnot <<<"$row"
  # The matches recorded between this case's marker and the next one.
  got=$(awk -v m="== $line" '$0 == m {on = 1; next} /^== / {on = 0} on' "$work/matches")
  ok=1
  [ -z "$must" ] || grep -qxF -- "$must" <<<"$got" || ok=0
  grep -qxF -- "$mustnot" <<<"$got" && ok=0
  if ((!ok)); then
    echo "FAIL: '$line' completes to [$(head -c 400 <<<"$got" | tr '\n' ' ')]," \
      "want '$must' and not '$mustnot'" >&2
    failures=$((failures + 1))
  fi
done
((failures == 0)) || exit 1
echo "zsh completion: ok (${#cases[@]} cases)"
