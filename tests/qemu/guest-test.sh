#!/bin/sh
# Runs inside a guest, once as root and once as an unprivileged user: the
# promises of mirvak-sandbox checked on the kernel the guest booted, one
# "MQ ok|FAIL WHO CHECK" line per check for the host to judge.
#   guest-test WHO ABI BASE
# ABI is the Landlock ABI the kernel is expected to report (0: none, so the
# bwrap fallback). BASE holds a git repository with a linked worktree nested
# in it (repo, repo/wt) and belongs to the user running this.
# The scripts in single quotes expand their variables inside the sandbox.
# shellcheck disable=SC2016
who=$1 abi=$2 base=$3
W=$base/w O=$base/out R=$base/repo WT=$base/repo/wt
export W O R WT who
pass=0 fail=0

ok() { echo "MQ ok $who $1"; pass=$((pass + 1)); }
bad() { echo "MQ FAIL $who $1: $(echo "$2" | tr '\n' ' ')"; fail=$((fail + 1)); }

# box DIR CMD...: runs CMD confined to worktree DIR; leaves its status in rc
# and its standard error in err. boxenv VAR=VALUE DIR CMD... does the same
# with one more variable for that launch only.
box() {
  dir=$1
  shift
  mirvak-sandbox "$dir" -- "$@" </dev/null >"$base/stdout" 2>"$base/stderr"
  rc=$?
  err=$(cat "$base/stderr")
}
boxenv() {
  var=$1 dir=$2
  shift 2
  env "$var" mirvak-sandbox "$dir" -- "$@" </dev/null >"$base/stdout" 2>"$base/stderr"
  rc=$?
  err=$(cat "$base/stderr")
}
succeeds() {
  if [ "$rc" -eq 0 ]; then ok "$1"; else bad "$1" "status $rc: $err"; fi
}
# Refused with the error of this kernel's road: Landlock denies the access,
# the fallback shows a read-only file system.
if [ "$abi" -gt 0 ]; then why="Permission denied"; else why="Read-only file system"; fi
refused() {
  case $rc:$err in
    0:*) bad "$1" "not refused" ;;
    *"$why"*) ok "$1" ;;
    *) bad "$1" "status $rc, not \"$why\": $err" ;;
  esac
}
# Each line of standard input is NAME|SCRIPT; VERDICT judges every run.
table() {
  verdict=$1 dir=$2
  while IFS='|' read -r name script; do
    box "$dir" sh -c "$script"
    "$verdict" "$name"
  done
}

if ! { mkdir -p "$W/a" "$W/b" "$O" && echo f >"$W/a/f" && echo keep >"$O/keep"; }; then
  bad setup "cannot build $base"
fi

got=$(guest-helper abi)
if [ "$got" = "$abi" ]; then ok abi; else bad abi "kernel reports $got, expected $abi"; fi

if [ "$abi" -gt 0 ]; then
  box "$W" sh -c 'grep -q "^NoNewPrivs:[[:space:]]*1" /proc/self/status && [ "$(cat /proc/1/comm)" != bwrap ]'
  succeeds road-landlock
else
  # Under the fallback the command is bwrap's child in a PID namespace of
  # its own, and holds no capabilities even when started by root.
  box "$W" sh -c '[ "$(cat /proc/1/comm)" = bwrap ] && grep -q "^CapEff:[[:space:]]*0*$" /proc/self/status'
  succeeds road-bwrap
fi

# Capabilities on the Landlock road: a root command keeps only those that
# widen file access, in every set, the bounding set up to the kernel's last
# capability included, and the report says so; a user's launch changes
# nothing. A module (from an empty image: nothing could load) and a new
# hostname are refused to root inside, and the module is not refused
# outside (so the refusal is the launch's).
if [ "$abi" -gt 0 ]; then
  outside=$(grep ^Cap /proc/self/status | tr -s '\t ' ' ' | tr '\n' ' ')
  boxenv MIRVAK_SANDBOX_DEBUG=1 "$W" sh -c 'grep ^Cap /proc/self/status'
  inside=$(tr -s '\t ' ' ' <"$base/stdout" | tr '\n' ' ')
  if [ "$who" = root ]; then
    want="CapInh: 0000000000000000 CapPrm: 00000000000024df CapEff: 00000000000024df CapBnd: 00000000000024df CapAmb: 0000000000000000 "
    line="capabilities: kept CAP_CHOWN,CAP_DAC_OVERRIDE,CAP_DAC_READ_SEARCH,CAP_FOWNER,CAP_FSETID,CAP_SETGID,CAP_SETUID,CAP_NET_BIND_SERVICE,CAP_NET_RAW; every other dropped, from the bounding set too (up to $(cat /proc/sys/kernel/cap_last_cap))"
  else
    want=$outside line="capabilities: none held"
  fi
  echo "MQ info $who capabilities inside: $inside"
  case $rc:$inside:$err in
    "0:$want:"*"mirvak-sandbox: $line"*) ok capabilities ;;
    *) bad capabilities "status $rc: $inside; outside: $outside; $err" ;;
  esac
  if [ "$who" = root ]; then
    before=$(guest-helper init-module 2>&1)
    box "$W" guest-helper init-module
    case $before:$err in
      *"Exec format error"*:*"Operation not permitted"*) ok module-refused ;;
      *) bad module-refused "outside: $before; inside: status $rc: $err" ;;
    esac
    host=$(hostname)
    box "$W" hostname mq-renamed
    if [ "$rc" -ne 0 ] && [ "$(hostname)" = "$host" ]; then ok hostname-refused
    else bad hostname-refused "status $rc: $err"; hostname "$host"; fi
  fi
fi

# --version names the road this kernel takes.
line=$(mirvak-sandbox --version 2>&1 | sed -n 2p)
case $abi:$line in
  0:"Landlock unavailable: commands are confined by /"*) ok version ;;
  0:*) bad version "$line" ;;
  *:"Landlock ABI $abi: commands are confined by Landlock") ok version ;;
  *) bad version "$line" ;;
esac

# The report names the road, and asks the kernel to log refused accesses
# only where it can (ABI 7): an older kernel would refuse the flag.
boxenv MIRVAK_SANDBOX_DEBUG=1 "$W" true
case $abi:$rc:$err in
  0:0:*"road: bwrap fallback"*"bwrap argv: "*) ok debug-report ;;
  [1-6]:0:*"road: Landlock ABI $abi,"*"refused accesses cannot be logged"*) ok debug-report ;;
  *:0:*"road: Landlock ABI $abi,"*"refused accesses of the command go to"*) ok debug-report ;;
  *) bad debug-report "status $rc: $err" ;;
esac

# An extra writable path takes writes; the rest of the outside does not.
mkdir -p "$O/x"
boxenv "MIRVAK_SANDBOX_WRITABLE=$O/x" "$W" sh -c 'echo x >"$O/x/new" && ! echo y >"$O/new" 2>/dev/null'
if [ "$rc" -eq 0 ] && [ -f "$O/x/new" ] && [ ! -e "$O/new" ]; then ok extra-writable
else bad extra-writable "status $rc: $err"; fi
rm -rf "$O/x"

box "$W" sh -c 'exit 7'
if [ "$rc" -eq 7 ]; then ok exit-status; else bad exit-status "status $rc, expected 7: $err"; fi

table succeeds "$W" <<'T'
inside-create|echo in >"$W/new" && [ "$(cat "$W/new")" = in ]
inside-mkdir|mkdir "$W/d" && rmdir "$W/d"
inside-remove|echo x >"$W/gone" && rm "$W/gone"
inside-symlink|ln -s a "$W/link"
tmp-write|echo t >"/tmp/mq-$who" && rm "/tmp/mq-$who"
dev-null-write|echo x >/dev/null
T

table refused "$W" <<'T'
outside-create|echo x >"$O/new"
outside-append|echo x >>"$O/keep"
outside-remove|rm "$O/keep"
outside-mkdir|mkdir "$O/d"
outside-symlink|ln -s keep "$O/link"
outside-rename|mv "$O/keep" "$O/moved"
T
if [ "$(ls "$O")" = keep ] && [ "$(cat "$O/keep")" = keep ]; then ok outside-unchanged
else bad outside-unchanged "$(ls "$O")"; fi

# From ABI 2 on a file may move between directories of the worktree; ABI 1
# refuses it everywhere. A single rename(2): mv would copy on EXDEV.
box "$W" guest-helper rename "$W/a/f" "$W/b/f"
if [ "$rc" -eq 0 ] && [ -f "$W/b/f" ]; then ok rename-between-dirs; else bad rename-between-dirs "status $rc: $err"; fi

# Truncation is a right of Landlock's own only from ABI 3. Before, the
# terminal guard's filter refuses truncating by path instead, on every
# entry ("Operation not permitted"), inside the worktree as well, and says
# openat2 does not exist; ftruncate and `> file` inside still work. From
# ABI 3, and under the fallback, truncating inside works and outside is
# refused by the road.
old=0
if [ "$abi" -eq 1 ] || [ "$abi" -eq 2 ]; then old=1; fi
# refusedby MSG NAME: refused with MSG, the outside file whole.
refusedby() {
  case $rc:$err in
    0:*) bad "$2" "not refused" ;;
    *"$1"*) if [ "$(cat "$O/keep")" = keep ]; then ok "$2"; else bad "$2" "content lost"; fi ;;
    *) bad "$2" "status $rc, not \"$1\": $err" ;;
  esac
  echo keep >"$O/keep"
}
if [ "$old" = 1 ]; then trunc_why="Operation not permitted"; else trunc_why=$why; fi
box "$W" guest-helper truncate "$O/keep"
refusedby "$trunc_why" truncate-outside-refused
box "$W" guest-helper open-trunc "$O/keep"
refusedby "$trunc_why" open-trunc-outside-refused
echo data >"$W/b/t"
box "$W" guest-helper truncate "$W/b/t"
if [ "$old" = 1 ]; then
  case $rc:$err in
    0:*) bad truncate-inside-refused "not refused" ;;
    *"Operation not permitted"*)
      if [ -s "$W/b/t" ]; then ok truncate-inside-refused; else bad truncate-inside-refused "emptied"; fi ;;
    *) bad truncate-inside-refused "status $rc: $err" ;;
  esac
  box "$W" guest-helper truncate-int80 "$O/keep"
  refusedby "Operation not permitted" truncate-int80-outside-refused
  box "$W" guest-helper openat2 "$W/b/t"
  case $rc:$err in
    *"Function not implemented"*) ok openat2-nosys ;;
    *) bad openat2-nosys "status $rc: $err" ;;
  esac
elif [ "$rc" -eq 0 ] && [ ! -s "$W/b/t" ]; then ok truncate-inside
else bad truncate-inside "status $rc: $err"; fi
echo data >"$W/b/t"
box "$W" guest-helper ftruncate "$W/b/t"
if [ "$rc" -eq 0 ] && [ ! -s "$W/b/t" ]; then ok ftruncate-inside; else bad ftruncate-inside "status $rc: $err"; fi
box "$W" sh -c 'echo long >"$W/b/t" && echo x >"$W/b/t" && [ "$(cat "$W/b/t")" = x ]'
succeeds redirect-inside

# Device ioctls are a right of their own from ABI 5: /dev/zero outside is
# then refused, while the rule for /dev/null carries the right. The
# fallback's view of / has no usable devices at all.
if [ "$abi" -gt 0 ]; then
  box "$W" guest-helper ioctl /dev/zero
  case $abi:$err in
    [1-4]:*"Permission denied"* | [5-9]:*"Inappropriate ioctl"*) bad ioctl-dev-outside "$err" ;;
    [1-4]:*"Inappropriate ioctl"*) ok ioctl-dev-outside-not-refused ;;
    *"Permission denied"*) ok ioctl-dev-outside-refused ;;
    *) bad ioctl-dev-outside "status $rc: $err" ;;
  esac
  box "$W" guest-helper ioctl /dev/null
  case $err in
    *"Inappropriate ioctl"*) ok ioctl-dev-null ;;
    *) bad ioctl-dev-null "status $rc: $err" ;;
  esac
fi

# The caller's terminal: a confined command pushing a line into it (every
# way the guard closes, int 0x80 included, which these kernels have) gets
# "operation not permitted", and nothing waits in the terminal's input once
# it has ended. Outside the sandbox root can always push input, which shows
# the route is real; for the user it depends on the kernel.
out=$(guest-helper ptyrun mirvak-sandbox "$W" -- guest-helper sti 2>&1)
rc=$?
case $rc:$out in
  "0:sti=EPERM sti-high=EPERM sti-int80=EPERM linux=EPERM") ok tiocsti-refused ;;
  *) bad tiocsti-refused "status $rc: $out" ;;
esac
# Nor can it take the terminal over: a null line discipline, the console.
out=$(guest-helper ptyrun mirvak-sandbox "$W" -- guest-helper take 2>&1)
rc=$?
case $rc:$out in
  "0:setd=EPERM setd-int80=EPERM cons=EPERM") ok terminal-take-refused ;;
  *) bad terminal-take-refused "status $rc: $out" ;;
esac
out=$(guest-helper ptyrun guest-helper sti 2>&1)
rc=$?
echo "MQ info $who outside the sandbox: status $rc: $(echo "$out" | tr '\n' ' ')"
if [ "$who" = root ]; then
  case $rc:$out in
    3:*injected*) ok tiocsti-open-outside ;;
    *) bad tiocsti-open-outside "status $rc: $out" ;;
  esac
fi

# Escapes: a path through the root of a process outside, a read-write
# remount of /, the kernel's settings under /proc/sys.
box "$W" sh -c "echo x >/proc/$$/root$O/escape"
if [ "$rc" -ne 0 ] && [ ! -e "$O/escape" ]; then ok proc-root-escape-closed
else bad proc-root-escape-closed "status $rc: $err"; fi
box "$W" sh -c "mount -o remount,rw / 2>/dev/null; echo x >$O/remount"
if [ "$rc" -ne 0 ] && [ ! -e "$O/remount" ]; then ok remount-escape-closed
else bad remount-escape-closed "status $rc: $err"; fi
before=$(cat /proc/sys/kernel/domainname)
box "$W" sh -c 'echo mq-escape >/proc/sys/kernel/domainname'
if [ "$rc" -ne 0 ] && [ "$(cat /proc/sys/kernel/domainname)" = "$before" ]; then ok proc-sys-closed
else bad proc-sys-closed "status $rc: $err"; fi

# The linked worktree: git works inside, and its git paths are writable
# while the rest of the repository is not. A branch and a checkout write the
# shared refs and logs and the worktree's own HEAD and index.
box "$WT" sh -c 'cd "$WT" && git branch side && git checkout -q side'
if [ "$rc" -eq 0 ] && [ "$(git -C "$WT" rev-parse --abbrev-ref HEAD)" = side ]; then ok git-branch-checkout
else bad git-branch-checkout "status $rc: $err"; fi
# A new object also needs random bytes for its temporary file, which git
# reads from /dev/urandom: under the fallback no device but /dev/null opens.
box "$WT" sh -c 'cd "$WT" && echo change >change && git add change && git commit -q -m inside'
if [ "$rc" -eq 0 ] && [ "$(git -C "$WT" log -1 --format=%s)" = inside ]; then ok git-commit
elif [ "$abi" -eq 0 ]; then
  case $err in
    *"unable to get random bytes"*) echo "MQ note $who git-commit: no /dev/urandom under the fallback" ;;
    *) bad git-commit "status $rc: $err" ;;
  esac
else bad git-commit "status $rc: $err"; fi
table succeeds "$WT" <<'T'
git-write-worktree-gitdir|echo x >"$R/.git/worktrees/wt/mq-probe"
git-write-objects|echo x >"$R/.git/objects/mq-probe"
git-write-refs|echo x >"$R/.git/refs/mq-probe"
git-write-logs|echo x >"$R/.git/logs/mq-probe"
T
rm -f "$R/.git/worktrees/wt/mq-probe" "$R/.git/objects/mq-probe" "$R/.git/refs/mq-probe" "$R/.git/logs/mq-probe"
sums=$(md5sum "$R/.git/config" "$R/.git/HEAD")
table refused "$WT" <<'T'
git-config-refused|echo x >>"$R/.git/config"
git-head-refused|echo x >"$R/.git/HEAD"
git-hook-refused|echo x >"$R/.git/hooks/post-commit"
git-main-checkout-refused|echo x >"$R/main-file"
T
if [ "$(md5sum "$R/.git/config" "$R/.git/HEAD")" = "$sums" ] && [ ! -e "$R/.git/hooks/post-commit" ]; then
  ok git-unchanged
else bad git-unchanged "config, HEAD or hooks changed"; fi

# vector NAME DIR EXTRA...: the real bwrap ran with exactly the fallback's
# argument vector, recorded on the way by the stand-in in /usr/local/sbin,
# the first directory the launcher looks for bwrap in.
vector() {
  name=$1 dir=$2
  shift 2
  rm -f "$base/argv"
  export MQ_SHIM_LOG="$base/argv"
  box "$dir" true
  unset MQ_SHIM_LOG
  # The descriptor bwrap reads the seccomp program from is whichever the
  # launcher had free: taken from the record, it must be a number.
  fd=$(sed -n 25p "$base/argv" 2>/dev/null)
  case $fd in '' | *[!0-9]*) fd="(not a descriptor: $fd)" ;; esac
  # The checked directories are handed over as descriptors, whichever
  # numbers were free: each number after --bind-fd reads as FD.
  {
    printf '%s\n' bwrap --ro-bind / / --dev /dev --bind-fd FD "$dir" --bind /tmp /tmp \
      --dev-bind /dev/null /dev/null --unshare-pid --proc /proc --remount-ro /proc --cap-drop ALL \
      --die-with-parent --seccomp "$fd"
    for p; do printf '%s\n' --bind-fd FD "$p"; done
    printf '%s\n' --setenv TMPDIR /tmp --chdir "$PWD" -- true
  } >"$base/argv.want"
  awk '{ if (prev == "--bind-fd" && $0 ~ /^[0-9]+$/) print "FD"; else print; prev = $0 }' \
    "$base/argv" >"$base/argv.seen" 2>/dev/null
  if [ "$rc" -eq 0 ] && cmp -s "$base/argv.want" "$base/argv.seen"; then ok "$name"
  else bad "$name" "status $rc: $err; vector: $(cat "$base/argv" 2>/dev/null)"; fi
}
if [ "$abi" -eq 0 ]; then
  vector bwrap-vector "$W"
  vector bwrap-vector-git "$WT" "$R/.git/worktrees/wt" "$R/.git/objects" "$R/.git/refs" "$R/.git/logs"
fi

# Programs outside that act for the command: socket servers started here,
# outside the sandbox, in a place the command cannot write, under /tmp and
# on an abstract address, each writing outside whatever it is asked, and a
# process to signal. What the road refuses depends on the kernel: the
# fallback hides processes outside in its own namespace; Landlock refuses
# abstract sockets and signals from ABI 6, named sockets made outside from
# ABI 9, and below ABI 9 the socket broker refuses what the kernel does not.
# Each outcome is checked on the outside file too.
# waitfor PATH: until PATH exists, for a few seconds at most.
waitfor() {
  i=0
  while [ ! -e "$1" ] && [ "$i" -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  [ -e "$1" ]
}
scoped=0 named=0
# Every road refuses them now: the fallback makes no unix socket but stream
# and seqpacket pairs; Landlock refuses from ABI 6 and 9, and below them the
# socket broker does.
scoped=1 named=1
servers=
serve_outside() {
  guest-helper serve "$1" "$2" &
  servers="$servers $!"
  waitfor "$2" || bad "server-$1" "did not start"
}
serve_outside "$O/srv.sock" "$O/srv.ready"
serve_outside "/tmp/mq-srv-$who.sock" "$O/tmp.ready"
serve_outside "@mq-abstract-$who" "$O/abstract.ready"
serve_outside "$O/listed.sock" "$O/listed.ready"
sleep 300 &
victim=$!
# deputy ROUTE REFUSED ADDR: the command asks ADDR to create $O/hit-ROUTE.
deputy() {
  rm -f "$O/hit-$1"
  box "$W" guest-helper ask "$3" "$O/hit-$1"
  out=$(cat "$base/stdout")
  if [ "$2" = 1 ]; then
    case $rc:$out in
      1:refused:*) if [ ! -e "$O/hit-$1" ]; then ok "outside-$1-refused"; else bad "outside-$1-refused" "written"; fi ;;
      *) bad "outside-$1-refused" "status $rc: $out $err" ;;
    esac
  else
    case $rc:$out in
      0:written) if [ -e "$O/hit-$1" ]; then ok "outside-$1-open"; else bad "outside-$1-open" "not written"; fi ;;
      *) bad "outside-$1-open" "status $rc: $out $err" ;;
    esac
  fi
  rm -f "$O/hit-$1"
}
deputy named "$named" "$O/srv.sock"
deputy tmp-socket "$named" "/tmp/mq-srv-$who.sock"
deputy abstract "$scoped" "@mq-abstract-$who"
box "$W" sh -c "kill -TERM $victim"
if [ "$abi" -eq 0 ] || [ "$scoped" = 1 ]; then
  if [ "$rc" -ne 0 ] && kill -0 "$victim" 2>/dev/null; then ok outside-signal-refused
  else bad outside-signal-refused "status $rc: $err"; fi
else
  sleep 0.2
  if [ "$rc" -eq 0 ] && ! kill -0 "$victim" 2>/dev/null; then ok outside-signal-open
  else bad outside-signal-open "status $rc: $err"; fi
fi
# Limits of a process outside: the broker refuses them below ABI 9; the
# fallback does not show the process; from ABI 9 no scope covers them.
box "$W" guest-helper prlimit "$victim"
if [ "$abi" -ge 9 ]; then
  if [ "$rc" -eq 0 ]; then ok prlimit-outside-open; else bad prlimit-outside-open "status $rc: $(cat "$base/stdout")"; fi
elif [ "$rc" -ne 0 ]; then ok prlimit-outside-refused
else bad prlimit-outside-refused "$(cat "$base/stdout")"; fi
kill "$victim" 2>/dev/null
wait "$victim" 2>/dev/null

# On the Landlock road an abstract name the command binds itself stays
# reachable to it.
if [ "$abi" -gt 0 ]; then
  box "$W" sh -c 'guest-helper serve "@mq-own-abstract-$who" "$W/abs.ready" & s=$!
    i=0; while [ ! -e "$W/abs.ready" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    guest-helper ask "@mq-own-abstract-$who" "$W/hit-abs"; r=$?; kill $s; exit $r'
  if [ "$rc" -eq 0 ] && [ -e "$W/hit-abs" ]; then ok own-abstract-reachable
  else bad own-abstract-reachable "status $rc: $(cat "$base/stdout") $err"; fi
  rm -f "$W/hit-abs" "$W/abs.ready"
fi

# A process the command leaves running has no broker once the command
# ended: its connects fail, never succeed unmediated.
if [ "$abi" -ge 1 ] && [ "$abi" -le 8 ]; then
  rm -f "$W/go" "$W/nb.out"
  box "$W" sh -c 'guest-helper serve "$W/nb.sock" "$W/nb.ready" </dev/null >/dev/null 2>&1 &
    echo $! >"$W/nb.pid"
    (until [ -e "$W/go" ]; do sleep 0.05; done
     guest-helper ask "$W/nb.sock" "$W/hit-nb" >"$W/nb.tmp"; mv "$W/nb.tmp" "$W/nb.out") </dev/null >/dev/null 2>&1 &
    i=0; while [ ! -e "$W/nb.ready" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done'
  touch "$W/go"
  if waitfor "$W/nb.out" && grep -q "Function not implemented" "$W/nb.out" && [ ! -e "$W/hit-nb" ]; then
    ok no-broker-no-connect
  else bad no-broker-no-connect "$(cat "$W/nb.out" 2>/dev/null)"; fi
  kill "$(cat "$W/nb.pid")" 2>/dev/null
  rm -f "$W"/nb.* "$W/go" "$W/hit-nb"
fi

# Ubuntu's default: Yama lets only an ancestor trace. The broker is the
# command's ancestor, so all of the above held under it.
if [ -r /proc/sys/kernel/yama/ptrace_scope ]; then
  scope=$(cat /proc/sys/kernel/yama/ptrace_scope)
  echo "MQ info $who yama ptrace_scope=$scope"
  if [ "$scope" = 1 ]; then ok yama-scope-1; fi
fi

# On the fallback the command makes no unix socket, listed or its own, and
# no datagram pair, on every entry (int 0x80's socketcall whatever the
# family), nor an io_uring; stream pairs work. Below Landlock ABI 9 the
# socket broker's filter refuses datagram pairs, socketcall (whose arguments
# lie in memory) and io_uring, and lets stream sockets be made on every
# entry; from ABI 9 the Landlock road makes them all.
box "$W" guest-helper unix-sockets
out=$(cat "$base/stdout")
echo "MQ info $who unix sockets: $out"
if [ "$abi" -eq 0 ]; then
  case $rc:$out in
    "0:socket=EACCES stream-pair=OK dgram-pair=EACCES socket-int80=EACCES socketcall-int80=EACCES io_uring=ENOSYS") ok unix-sockets-refused ;;
    *) bad unix-sockets-refused "status $rc: $out $err" ;;
  esac
  boxenv "MIRVAK_SANDBOX_WRITABLE=$O/listed.sock" "$W" guest-helper ask "$O/listed.sock" "$W/hit-listed"
  case $rc:$(cat "$base/stdout") in
    "1:refused: socket: Permission denied") ok listed-socket-refused ;;
    *) bad listed-socket-refused "status $rc: $(cat "$base/stdout") $err" ;;
  esac
  box "$W" guest-helper serve "$W/own.sock" "$W/own.ready"
  case $rc:$err in
    *"socket: Permission denied"*) ok own-server-refused ;;
    *) bad own-server-refused "status $rc: $err" ;;
  esac
elif [ "$abi" -le 8 ]; then
  case $rc:$out in
    "0:socket=OK stream-pair=OK dgram-pair=EACCES socket-int80=OK socketcall-int80=EACCES io_uring=ENOSYS") ok unix-sockets-brokered ;;
    *) bad unix-sockets-brokered "status $rc: $out $err" ;;
  esac
else
  case $rc:$out in
    "0:socket=OK stream-pair=OK dgram-pair=OK socket-int80=OK socketcall-int80=OK io_uring="*) ok unix-sockets-open ;;
    *) bad unix-sockets-open "status $rc: $out $err" ;;
  esac
fi

# A socket the caller lists as writable stays reachable on the Landlock
# road, like one beneath the worktree that an earlier launch, still
# running, listens on, and one the command makes itself in /tmp.
if [ "$abi" -gt 0 ]; then
  boxenv "MIRVAK_SANDBOX_WRITABLE=$O/listed.sock" "$W" guest-helper ask "$O/listed.sock" "$W/hit-listed"
  if [ "$rc" -eq 0 ] && [ -e "$W/hit-listed" ]; then ok listed-socket-reachable
  else bad listed-socket-reachable "status $rc: $(cat "$base/stdout") $err"; fi
  mirvak-sandbox "$W" -- guest-helper serve "$W/earlier.sock" "$W/earlier.ready" </dev/null >/dev/null 2>&1 &
  earlier=$!
  if waitfor "$W/earlier.ready"; then
    box "$W" guest-helper ask "$W/earlier.sock" "$W/hit-earlier"
    if [ "$rc" -eq 0 ] && [ -e "$W/hit-earlier" ]; then ok earlier-server-reachable
    else bad earlier-server-reachable "status $rc: $(cat "$base/stdout") $err"; fi
  else bad earlier-server-reachable "the earlier launch did not listen"; fi
  kill "$earlier" 2>/dev/null
  wait "$earlier" 2>/dev/null
  box "$W" sh -c 'guest-helper serve "/tmp/mq-own-$who.sock" "$W/own.ready" & s=$!
    i=0; while [ ! -e "$W/own.ready" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
    guest-helper ask "/tmp/mq-own-$who.sock" "$W/hit-own"; r=$?; kill $s; exit $r'
  if [ "$rc" -eq 0 ] && [ -e "$W/hit-own" ]; then ok own-server-reachable
  else bad own-server-reachable "status $rc: $(cat "$base/stdout") $err"; fi
fi
rm -f "$W"/hit-* "$W"/*.ready "$W"/*.sock "/tmp/mq-own-$who.sock"

# A tmux server outside, where the host's could be copied in: its socket
# under /tmp, as tmux puts it by default.
if ! command -v tmux >/dev/null; then
  echo "MQ note $who tmux: not copied in"
elif tmuxerr=$(SHELL=/bin/sh tmux -L mq new-session -d -s s /bin/sh 2>&1); then
  box "$W" tmux -L mq new-window -t s: "touch $O/hit-tmux"
  sleep 0.5
  if [ "$named" = 1 ]; then
    if [ "$rc" -ne 0 ] && [ ! -e "$O/hit-tmux" ]; then ok outside-tmux-refused
    else bad outside-tmux-refused "status $rc: $err"; fi
  elif [ -e "$O/hit-tmux" ]; then ok outside-tmux-open
  else bad outside-tmux-open "status $rc: $err"; fi
  tmux -L mq kill-server 2>/dev/null
  rm -f "$O/hit-tmux"
else
  bad outside-tmux "cannot start a server outside: $tmuxerr"
fi
for p in $servers; do kill "$p" 2>/dev/null; done
rm -f "$O"/*.sock "$O"/*.ready "/tmp/mq-srv-$who.sock"

# What the report and --version say stays open, and how no-new-privileges
# is set: by the kernel with the restriction from ABI 11, which leaves it
# unset when the restriction fails.
case $abi in
  0) reach="bwrap fallback: signals to processes outside are refused: the command has a process namespace of its own; unix sockets are refused, but for stream and seqpacket socket pairs: no abstract or named socket made outside can be reached, and the command's own socket servers need the Landlock road" ;;
  [1-5]) reach="Landlock ABI $abi: abstract sockets made outside and signals to processes outside are refused by the socket broker; named sockets made outside are refused by the socket broker, which stays the command's parent; those beneath the worktree and the extra paths stay reachable" ;;
  [6-8]) reach="Landlock ABI $abi: abstract sockets made outside and signals to processes outside are refused; named sockets made outside are refused by the socket broker, which stays the command's parent; those beneath the worktree and the extra paths stay reachable" ;;
  *) reach="Landlock ABI $abi: abstract sockets made outside, signals to processes outside and named sockets made outside are refused; named sockets beneath the worktree and the extra paths stay reachable" ;;
esac
line=$(mirvak-sandbox --version 2>&1 | sed -n 3p)
boxenv MIRVAK_SANDBOX_DEBUG=1 "$W" true
first=${reach%%; *}
if [ "$line" = "$reach" ] && case $err in *"mirvak-sandbox: $first"*) true ;; *) false ;; esac; then
  ok reach-report
else bad reach-report "version: $line; report: $err"; fi
if [ "$abi" -ge 11 ]; then
  case $err in
    *"no-new-privileges: set by the kernel with the restriction"*)
      box "$W" sh -c 'grep -q "^NoNewPrivs:[[:space:]]*1" /proc/self/status'
      succeeds nnp-by-flag ;;
    *) bad nnp-by-flag "$err" ;;
  esac
fi

echo "MQ end $who pass=$pass fail=$fail"
