#!/usr/bin/env bash
# Launch-cost benchmark: mirvak-sandbox against a minimal static C launcher
# making the same system calls (bench/baseline.c), a bare `true` and bwrap
# with the same binds, timed in paired, interleaved rounds; then peak memory;
# then `git status` in a small repository through the launcher and through
# the baseline, and in a repository of 50 000 files through the launcher and
# through the baseline with and without the terminal guard (the seccomp
# filter every system call of the command passes). Prints ratios against
# mirvak-sandbox. Not part of the tests.
#
#   bash bench/run.sh
#
# Each timed set stops after its round limit or its time limit, whichever
# comes first (ROUNDS=1501 and SECONDS_LAUNCH=20; GIT_ROUNDS=601 and
# SECONDS_GIT=12; BIG_ROUNDS=301 and SECONDS_BIG=60 for the large tree).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-1501}
launch_secs=${SECONDS_LAUNCH:-20}
git_rounds=${GIT_ROUNDS:-601}
git_secs=${SECONDS_GIT:-12}
big_rounds=${BIG_ROUNDS:-301}
big_secs=${SECONDS_BIG:-60}
big_files=50000

need=()
have() { command -v "$1" >/dev/null 2>&1; }
have cc || need+=(gcc)
have g++ || need+=(g++)
have cmake || need+=(cmake)
have git || need+=(git)
have bwrap || need+=(bubblewrap)
have taskset || need+=(util-linux)
[ -x /usr/bin/time ] || need+=(time)
[ -e /usr/lib/x86_64-linux-gnu/libc.a ] || need+=(libc6-dev)
if ((${#need[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# The build the README's quick start makes: no build type, so release.
out=build-bench
cmake -S . -B "$out" -DMIRVAK_TESTS=OFF >/dev/null
cmake --build "$out" -j"$(nproc)" >/dev/null
cc -O2 -static -Wall -Wextra -o "$out/bench-baseline" bench/baseline.c
cc -O2 -static -Wall -Wextra -DBASELINE_NO_GUARD -o "$out/bench-baseline-noguard" bench/baseline.c
cc -O2 -static -Wall -Wextra -DBASELINE_FORK -o "$out/bench-baseline-fork" bench/baseline.c
cc -O2 -static -o "$out/bench-noop" bench/noop.c
cc -O2 -static -Wall -Wextra -pthread -o "$out/bench-connloop" bench/connloop.c
cc -O2 -Wall -Wextra -o "$out/pairrun" bench/pairrun.c -lm
launcher=$PWD/$out/mirvak-sandbox
baseline=$PWD/$out/bench-baseline
noguard=$PWD/$out/bench-baseline-noguard
forked=$PWD/$out/bench-baseline-fork
connloop=$PWD/$out/bench-connloop
noop=$PWD/$out/bench-noop
pairrun=$PWD/$out/pairrun
# A file just written stays in the page cache as the writer left it, which
# can cost a launch far more page-fault work than the same file read back
# from disk (here 3.6 ms against 2.2 ms for the launcher just linked). Every
# image is written out and dropped from the cache, so that each is mapped as
# an installed program would be, the same way for all.
sync
for f in "$launcher" "$baseline" "$noguard" "$forked" "$noop" "$connloop"; do
  dd if="$f" iflag=nocache count=0 status=none
done
# What the launch cost rests on: one static image with no iostreams (their
# start-up constructs the standard streams and the locale).
linkage=dynamic
readelf -lW "$launcher" | grep INTERP >/dev/null || linkage=static
iostream=absent
nm -C "$launcher" | grep 'std::ios_base::Init' >/dev/null && iostream=present
echo "build: $linkage, iostream $iostream, $(stat -c %s "$launcher") bytes"

# Outside /tmp, as a real worktree would be; the repository is kept apart
# from the plain worktree so that `WT -- true` finds no .git to read.
base=$(mktemp -d /var/tmp/mirvak-bench.XXXXXX)
trap 'rm -rf "$base"' EXIT
wt=$base/wt
repo=$base/repo
mkdir -p "$wt" "$repo"
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
git -C "$repo" init -q
for d in a b c d; do
  mkdir "$repo/$d"
  for i in $(seq 1 25); do echo "$d $i" >"$repo/$d/f$i.txt"; done
done
git -C "$repo" add -A
git -C "$repo" -c user.name=bench -c user.email=bench@localhost commit -qm init
# The large tree: 500 directories of 100 files, committed, so that `git
# status` makes some 100 000 system calls (an lstat per file and more).
# The files share one content, so that adding them writes one object.
big=$base/big
mkdir -p "$big"
git -C "$big" init -q
(
  cd "$big"
  mkdir d{1..500}
  for d in d*; do
    for i in {1..100}; do echo same >"$d/f$i"; done
  done
)
git -C "$big" add -A
git -C "$big" -c user.name=bench -c user.email=bench@localhost commit -qm init
[ "$(git -C "$big" ls-files | wc -l)" -eq "$big_files" ]

# The same lookup work for everyone, whatever the caller's PATH holds.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
bwrap_cmd=(bwrap --ro-bind / / --bind "$wt" "$wt" --bind /tmp /tmp
  --dev-bind /dev/null /dev/null -- true)
if ! "${bwrap_cmd[@]}" 2>/dev/null; then
  echo "note: bwrap cannot run here; its row is left out" >&2
  bwrap_cmd=()
fi
# One CPU for the runner and what it starts: no migration between the two
# halves of a pair.
pin=(taskset -c "$(($(nproc) - 1))")

echo "== launch: WT -- true"
launch=$("${pin[@]}" "$pairrun" "$rounds" "$launch_secs" 20 \
  mirvak-sandbox "$launcher" "$wt" -- true \; \
  baseline "$baseline" "$wt" -- true \; \
  no-guard "$noguard" "$wt" -- true \; \
  fork "$forked" "$wt" -- true \; \
  true true \
  ${bwrap_cmd[@]:+\; bwrap "${bwrap_cmd[@]}"})
echo "$launch"

echo
echo "== git status in a 100-file repository"
gitrun=$(cd "$repo" && "${pin[@]}" "$pairrun" "$git_rounds" "$git_secs" 10 \
  mirvak-sandbox "$launcher" "$repo" -- git status \; \
  baseline "$baseline" "$repo" -- git status \; \
  git git status)
echo "$gitrun"

echo
echo "== git status in a $big_files-file repository"
bigrun=$(cd "$big" && "${pin[@]}" "$pairrun" "$big_rounds" "$big_secs" 3 \
  mirvak-sandbox "$launcher" "$big" -- git status \; \
  baseline "$baseline" "$big" -- git status \; \
  no-guard "$noguard" "$big" -- git status)
echo "$bigrun"

# Peak resident memory of a whole run (the launcher, then the command it
# became), as `/usr/bin/time -v` reports it. Where the C library lands
# differs from run to run, and with it how many neighbouring pages the
# kernel maps in, so one figure can be off by a tenth: each is the median of
# 31 runs, all commands taking turns.
maxrss() {
  /usr/bin/time -v "$@" 2>&1 >/dev/null |
    awk -F': ' '/Maximum resident set size/ { print $2 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mem=$base/mem
mkdir "$mem"
for i in $(seq 31); do
  maxrss "$launcher" "$wt" -- true >>"$mem/l"
  maxrss "$baseline" "$wt" -- true >>"$mem/b"
  maxrss "$launcher" "$wt" -- "$noop" >>"$mem/ln"
  maxrss "$baseline" "$wt" -- "$noop" >>"$mem/bn"
  maxrss true >>"$mem/t"
  if ((${#bwrap_cmd[@]})); then maxrss "${bwrap_cmd[@]}" >>"$mem/w"; fi
done
mem_l=$(median <"$mem/l")
mem_b=$(median <"$mem/b")
echo
echo "== peak resident memory, KiB (median of 31)"
printf '%-36s %8s %8s\n' "" mirvak baseline
printf '%-36s %8s %8s\n' "WT -- true" "$mem_l" "$mem_b"
printf '%-36s %8s %8s\n' "WT -- static no-op (launcher alone)" \
  "$(median <"$mem/ln")" "$(median <"$mem/bn")"
printf '%-36s %8s\n' "true" "$(median <"$mem/t")"
if ((${#bwrap_cmd[@]})); then
  printf '%-36s %8s\n' "bwrap, same binds" "$(median <"$mem/w")"
fi

# Ratios against the targets, on wall time (CPU time alongside). The
# tables give command / launcher, so the launcher against the baseline is
# the reciprocal.
ratio() { awk -v l="$2" -v c="$3" '$1 == l { print $c }' <<<"$1"; }
inverse() { awk -v r="$1" 'BEGIN { printf "%.3f", 1 / r }'; }
check() { awk -v what="$1" -v v="$2" -v cpu="$3" -v op="$4" -v lim="$5" 'BEGIN {
  ok = (op == "<=") ? v <= lim : v >= lim
  printf "%-40s %6.3f  %-12s  target %s %-4s  %s\n", what, v,
    cpu == "" ? "" : "(cpu " cpu ")", op, lim, ok ? "met" : "MISSED" }'; }
echo
echo "== targets"
check "launch: mirvak-sandbox / baseline" \
  "$(inverse "$(ratio "$launch" baseline 3)")" \
  "$(inverse "$(ratio "$launch" baseline 6)")" "<=" 1.05
# Below Landlock ABI 9 the launcher stays as the socket broker: its floor
# is the baseline that forks, waits and ends as the child did.
if "$launcher" --version | grep -qx 'named sockets: broker'; then
  check "launch: mirvak-sandbox / forking baseline" \
    "$(inverse "$(ratio "$launch" fork 3)")" \
    "$(inverse "$(ratio "$launch" fork 6)")" "<=" 1.05
fi
check "peak memory: mirvak-sandbox / baseline" \
  "$(awk -v a="$mem_l" -v b="$mem_b" 'BEGIN { printf "%.3f", a / b }')" "" "<=" 1.10
if ((${#bwrap_cmd[@]})); then
  check "bwrap / mirvak-sandbox" "$(ratio "$launch" bwrap 3)" \
    "$(ratio "$launch" bwrap 6)" ">=" 2
fi
check "git status: mirvak-sandbox / baseline" \
  "$(inverse "$(ratio "$gitrun" baseline 3)")" \
  "$(inverse "$(ratio "$gitrun" baseline 6)")" "<=" 1.05
# The guard's own cost: the baseline with it against the baseline without
# it, for a launch and for the large `git status`.
quotient() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
info() { awk -v what="$1" -v v="$2" -v cpu="$3" 'BEGIN {
  printf "%-40s %6.3f  %-12s  (no target of its own)\n", what, v, "(cpu " cpu ")" }'; }
info "guard, launch: baseline / no-guard" \
  "$(quotient "$(ratio "$launch" baseline 3)" "$(ratio "$launch" no-guard 3)")" \
  "$(quotient "$(ratio "$launch" baseline 6)" "$(ratio "$launch" no-guard 6)")"
check "guard, big git status: baseline / no-guard" \
  "$(quotient "$(ratio "$bigrun" baseline 3)" "$(ratio "$bigrun" no-guard 3)")" \
  "$(quotient "$(ratio "$bigrun" baseline 6)" "$(ratio "$bigrun" no-guard 6)")" "<=" 1.02
check "big git status: mirvak-sandbox / no-guard" \
  "$(inverse "$(ratio "$bigrun" no-guard 3)")" \
  "$(inverse "$(ratio "$bigrun" no-guard 6)")" "<=" 1.02

# A connect to the command's own unix server in the worktree, and to TCP on
# 127.0.0.1, through the launcher (where a broker performs each one) against
# the same loop unconfined: 10 000 of each, median of five runs.
echo
echo "== 10000 connect+close, ns per connect (median of 5)"
conn() {
  local out i
  out=$(for i in 1 2 3 4 5; do "${pin[@]}" "$@" "$wt" 10000; done)
  echo "$(awk '$1 == "unix" { print $2 }' <<<"$out" | median)" \
    "$(awk '$1 == "tcp" { print $2 }' <<<"$out" | median)"
}
read -r bare_unix bare_tcp <<<"$(conn "$connloop")"
read -r box_unix box_tcp <<<"$(conn "$launcher" "$wt" -- "$connloop")"
printf '%-10s %10s %10s %8s\n' "" unconfined launcher ratio
printf '%-10s %10d %10d %8.2f\n' unix "$bare_unix" "$box_unix" "$(quotient "$box_unix" "$bare_unix")"
printf '%-10s %10d %10d %8.2f\n' tcp "$bare_tcp" "$box_tcp" "$(quotient "$box_tcp" "$bare_tcp")"
