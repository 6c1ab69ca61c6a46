#!/usr/bin/env bash
# Boots real Debian kernels under qemu (software emulation: no KVM needed)
# and runs guest-test.sh inside each against the static mirvak-sandbox, as
# root and as an unprivileged user:
#   newest linux-image-6.1.0-*-amd64          Landlock ABI 2
#   newest linux-image-6.12.*+deb12-amd64     Landlock ABI 6
#   newest linux-image-7.*+deb13-amd64        Landlock ABI 11 (from a newer
#                                             suite, through a private apt
#                                             list next to the cache)
#   that 6.1 booted with lsm=lockdown,yama    no Landlock: the bwrap fallback
#   that 6.1 with lsm=landlock,yama and       Landlock ABI 2 under Yama's
#     kernel.yama.ptrace_scope=1              ptrace scope 1, Ubuntu's default
# The kernels are picked from the package archive at run time; only their
# vmlinuz is kept, in a cache outside the checkout. A guest is judged only by
# the marker lines it prints on its serial port: qemu exits 0 after a clean
# power-off and after a kernel panic alike.
#
#   tests/qemu/run-kernels.sh [STATIC-MIRVAK-SANDBOX]   (default build/mirvak-sandbox)
# MIRVAK_KERNEL_CACHE (default /var/cache/mirvak-kernels) holds the images,
# MIRVAK_QEMU_TIMEOUT bounds each boot in seconds, MIRVAK_QEMU_KEEP=1 keeps
# the initramfs and serial logs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build/mirvak-sandbox}
cache=${MIRVAK_KERNEL_CACHE:-/var/cache/mirvak-kernels}
boot_timeout=${MIRVAK_QEMU_TIMEOUT:-150}
guest_uid=1000

say() { echo "run-kernels: $*"; }
die() {
  echo "run-kernels: FAILED: $*" >&2
  exit 1
}
is_root() { [ "$(id -u)" -eq 0 ]; }

[ -x "$bin" ] || die "no program at $bin (build it first)"
bin=$(realpath "$bin")

# --- tools -----------------------------------------------------------------
need=()
command -v qemu-system-x86_64 >/dev/null || need+=(qemu-system-x86)
command -v busybox >/dev/null || need+=(busybox-static)
command -v cc >/dev/null || need+=(gcc libc6-dev)
command -v bwrap >/dev/null || need+=(bubblewrap)
command -v git >/dev/null || need+=(git)
command -v xz >/dev/null || need+=(xz-utils)
command -v zstd >/dev/null || need+=(zstd)
command -v readelf >/dev/null || need+=(binutils)
if ((${#need[@]})); then
  is_root || die "missing ${need[*]} (run as root to install them)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/mirvak-qemu.XXXXXX")
keep_work=${MIRVAK_QEMU_KEEP:-0}
trap 'if [ "$keep_work" = 0 ]; then rm -rf "$work"; fi' EXIT

# --- kernels ---------------------------------------------------------------
# The archive replaces kernel packages with security updates, so the lists
# are refreshed first and an unreachable archive is a failure, not a skip.
refresh_lists() {
  local out _
  for _ in 1 2 3 4 5 6; do
    if out=$(apt-get update -qq --error-on=any 2>&1); then return 0; fi
    case $out in *"Could not get lock"*) sleep 5 ;; *) break ;; esac
  done
  printf '%s\n' "$out" >&2
  die "apt-get update failed: the package archive must be reachable to pick the kernels"
}
newest() { apt-cache search --names-only "$1" | awk '{print $1}' | sort -V | tail -n 1; }

# Prints the cached vmlinuz of PACKAGE's candidate version, fetching it once;
# any further arguments are options for apt.
vmlinuz_of() {
  local pkg=$1 ver img dl
  shift
  ver=$(apt-cache "$@" show --no-all-versions "$pkg" | sed -n 's/^Version: //p' | head -n 1)
  [ -n "$ver" ] || die "the archive offers no version of $pkg"
  img=$cache/vmlinuz_${pkg}_${ver}
  mods=$cache/mods_${pkg}_${ver}
  if [ ! -s "$img" ] || [ ! -d "$mods" ]; then
    dl=$(mktemp -d "$cache/dl.XXXXXX")
    local sandbox=()
    is_root && sandbox=(-o APT::Sandbox::User=root)
    if ! (cd "$dl" && apt-get download -qq "${sandbox[@]}" "$@" "$pkg=$ver") >&2; then
      rm -rf "$dl"
      die "apt-get download $pkg=$ver failed"
    fi
    # Older packages keep the image in /boot, newer ones beside the modules.
    local member
    member=$(dpkg-deb --fsys-tarfile "$dl"/*.deb | tar -t |
      grep -E '^\./(boot/vmlinuz-.*|usr/lib/modules/[^/]+/vmlinuz)$' | head -n 1)
    [ -n "$member" ] || die "$pkg=$ver holds no kernel image"
    dpkg-deb --fsys-tarfile "$dl"/*.deb | tar -x -C "$dl" "$member"
    mv "$dl/$member" "$img"
    # The socket broker asks unix_diag which file a socket is bound to;
    # where the package builds it as a module, the guest loads it (and
    # sock_diag, which it needs), as a machine would load it on demand.
    rm -rf "$mods"
    mkdir -p "$mods.tmp"
    local mod rel
    for mod in $(dpkg-deb --fsys-tarfile "$dl"/*.deb | tar -t |
      grep -E '/modules/[^/]+/kernel/net/(core/sock_diag|unix/unix_diag)\.ko(\.xz|\.zst)?$'); do
      dpkg-deb --fsys-tarfile "$dl"/*.deb | tar -x -C "$dl" "$mod"
      rel=$(sed -E 's|.*/modules/([^/]+)/kernel/.*|\1|' <<<"$mod")
      mkdir -p "$mods.tmp/lib/modules/$rel"
      case $mod in
        *.xz) xz -dc "$dl/$mod" ;;
        *.zst) zstd -dcq "$dl/$mod" ;;
        *) cat "$dl/$mod" ;;
      esac >"$mods.tmp/lib/modules/$rel/$(basename "${mod%.ko*}").ko"
    done
    mv "$mods.tmp" "$mods"
    rm -rf "$dl"
  fi
  echo "$img"
}

if is_root; then refresh_lists; else say "not root: using the package lists as they are"; fi
pkg61=$(newest '^linux-image-6\.1\.0-[0-9]+-amd64$')
pkg612=$(newest '^linux-image-6\.12\.[0-9]+\+deb12-amd64$')
[ -n "$pkg61" ] || die "the archive offers no linux-image-6.1.0-*-amd64"
[ -n "$pkg612" ] || die "the archive offers no linux-image-6.12.*+deb12-amd64"

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

# The newest kernels come from a newer suite. apt is pointed at a list of
# its own beside the cache, so the machine's sources stay as they are.
newer_archive=${MIRVAK_NEWER_ARCHIVE:-http://deb.debian.org/debian}
newer_suite=trixie-backports
apt_dir=$cache/apt
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,sources.list.d}
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $newer_archive $newer_suite main" \
  >"$apt_dir/sources.list"
private_apt=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o Dir::State::status=/dev/null)
if is_root; then
  private_apt+=(-o APT::Sandbox::User=root)
  apt-get -qq "${private_apt[@]}" --error-on=any update >&2 ||
    die "apt-get update of $newer_suite failed: the archive must be reachable"
fi
pkg7=$(apt-cache "${private_apt[@]}" search --names-only '^linux-image-7\.[0-9.]+\+deb13-amd64$' |
  awk '{print $1}' | sort -V | tail -n 1)
[ -n "$pkg7" ] || die "$newer_suite offers no linux-image-7.*+deb13-amd64"

img61=$(vmlinuz_of "$pkg61")
img612=$(vmlinuz_of "$pkg612")
# There the image package only depends on the one that holds the image.
img7=$(vmlinuz_of "linux-binary-${pkg7#linux-image-}" "${private_apt[@]}")
# Images the archive has replaced are of no further use.
for f in "$cache"/vmlinuz_* "$cache"/mods_*; do
  case $f in "$img61" | "$img612" | "$img7" | "${img61/vmlinuz_/mods_}" | "${img612/vmlinuz_/mods_}" | "${img7/vmlinuz_/mods_}") ;;
    *) rm -rf "$f" ;;
  esac
done
flock -u 9

# Under emulation the kernel's own decompressor takes about as long as the
# whole battery, so qemu is given the uncompressed ELF image to start at its
# PVH entry. The bzImage is booted when that image cannot be had.
boot_image() {
  local z=$1 out=$2 magic tool off
  for magic in '\xFD7zXZ\x00:xz' '\x28\xB5\x2F\xFD:zstd'; do
    tool=${magic#*:}
    off=$(LC_ALL=C grep -obUaP "${magic%:*}" "$z" | head -n 1 | cut -d: -f1 || true)
    [ -n "$off" ] || continue
    # The decompressor complains about the bytes after the stream; the ELF
    # check below is the judge.
    tail -c +$((off + 1)) "$z" | "$tool" -dcq >"$out" 2>/dev/null || true
    if readelf -n "$out" 2>/dev/null | grep -Ec 'Xen[[:space:]]+0x[0-9a-f]+[[:space:]].*(0x00000012|PHYS32_ENTRY)' >/dev/null; then
      echo "$out"
      return
    fi
  done
  echo "$z"
}
elf61=$(boot_image "$img61" "$work/vmlinux-6.1")
elf612=$(boot_image "$img612" "$work/vmlinux-6.12")
elf7=$(boot_image "$img7" "$work/vmlinux-7")

# --- initramfs -------------------------------------------------------------
stage=$work/root
mkdir -p "$stage"/{bin,dev,proc,sys,tmp,etc,srv,newroot,usr/bin,usr/local/bin,usr/local/sbin}
chmod 1777 "$stage/tmp"

cc -static -O2 -Wall -Wextra -Wpedantic -o "$work/guest-helper" "$here/guest-helper.c"
install -m 0755 "$here/init" "$stage/init"
install -m 0755 "$here/guest-test.sh" "$stage/usr/local/bin/guest-test"
install -m 0755 "$work/guest-helper" "$stage/usr/local/bin/guest-helper"
# The recording stand-in, where the launcher looks for bwrap first; it is
# root's in the archive, so the launcher trusts it, and it runs the real one.
install -m 0755 "$work/guest-helper" "$stage/usr/local/sbin/bwrap"
install -m 0755 "$bin" "$stage/usr/local/bin/mirvak-sandbox"
for img in "$img61" "$img612" "$img7"; do
  cp -a "${img/vmlinuz_/mods_}/." "$stage/"
done
cp -L "$(command -v busybox)" "$stage/bin/busybox"
cp -L "$(command -v bwrap)" "$stage/usr/bin/bwrap"
cp -L "$(command -v git)" "$stage/usr/bin/git"
# tmux, where the host has it, to be the program outside a command reaches;
# its terminal descriptions for the panes it starts.
if command -v tmux >/dev/null; then
  cp -L "$(command -v tmux)" "$stage/usr/bin/tmux"
  # It will not start without a UTF-8 locale.
  mkdir -p "$stage/usr/lib/locale" "$stage/usr/share/terminfo"
  cp -a /usr/lib/locale/C.utf8 "$stage/usr/lib/locale/"
  for d in /lib/terminfo /usr/share/terminfo; do
    if [ -d "$d" ]; then cp -aL "$d/." "$stage/usr/share/terminfo/"; fi
  done
fi

# The shared libraries a program loads, at the paths ldd names.
copy_libs() {
  local lib
  { ldd "$1" 2>/dev/null || true; } |
    awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' |
    while read -r lib; do
      [ -e "$stage$lib" ] || cp -L --parents "$lib" "$stage"
    done
}
for f in bin/busybox usr/bin/bwrap usr/bin/git usr/bin/tmux usr/local/bin/mirvak-sandbox; do
  if [ -e "$stage/$f" ]; then copy_libs "$stage/$f"; fi
done

printf 'root:x:0:0:root:/:/bin/sh\nuser:x:%s:%s:user:/:/bin/sh\n' "$guest_uid" "$guest_uid" >"$stage/etc/passwd"
printf 'root:x:0:\nuser:x:%s:\n' "$guest_uid" >"$stage/etc/group"
# Without a console in the archive the kernel starts init with nothing open;
# init mounts devtmpfs and reopens it then, so this is only for a clean start.
is_root && mknod -m 0600 "$stage/dev/console" c 5 1

# A repository with a linked worktree nested in it, per guest user, made
# here with the host's git and moved to where the guest sees it.
make_repo() {
  local host=$stage$1
  mkdir -p "$host"
  (
    export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
    cd "$host"
    git init -q -b main repo
    cd repo
    git config user.name guest
    git config user.email guest@example.invalid
    git config maintenance.auto false
    git config gc.auto 0
    echo base >file
    git add file
    git commit -q -m base
    git worktree add -q -b feat wt
  )
  # git wrote the absolute paths it saw here.
  sed -i "s|$stage||" "$host/repo/wt/.git" "$host/repo/.git/worktrees/wt/gitdir"
}
make_repo /srv/0
make_repo "/srv/$guest_uid"

(cd "$stage" && find . -mindepth 1 | busybox cpio -o -H newc -R 0:0 2>/dev/null) >"$work/initrd"

# --- guests ----------------------------------------------------------------
# boot NAME IMAGE ABI [KERNEL-ARGS]
boot() {
  local name=$1 image=$2 abi=$3 args=${4:-} start
  start=$(date +%s.%N)
  timeout -k 10 "$boot_timeout" qemu-system-x86_64 -accel tcg -nic none -m 512 -smp 1 \
    -display none -monitor none -serial "file:$work/$name.log" -no-reboot \
    -kernel "$image" -initrd "$work/initrd" \
    -append "console=ttyS0 quiet panic=-1 mq.abi=$abi $args" \
    </dev/null >"$work/$name.qemu" 2>&1 || true
  awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN {printf "%.1f\n", a - b}' >"$work/$name.secs"
}

# The checks each road must have passed, for both users (and, given root,
# those for root alone).
required() {
  local common="abi exit-status inside-create tmp-write dev-null-write outside-create
    outside-unchanged rename-between-dirs proc-root-escape-closed
    remount-escape-closed proc-sys-closed tiocsti-refused terminal-take-refused
    truncate-outside-refused open-trunc-outside-refused ftruncate-inside redirect-inside
    git-branch-checkout git-write-worktree-gitdir
    git-write-objects git-write-refs git-write-logs git-config-refused version debug-report
    extra-writable"
  # Programs outside that would act for the command: what each kernel's
  # road refuses, and what stays reachable on every road.
  common="$common reach-report"
  # The Landlock road's own sockets, and what root keeps there; the
  # fallback makes no unix socket but pairs.
  local landlock="road-landlock git-commit capabilities listed-socket-reachable
    earlier-server-reachable own-server-reachable own-abstract-reachable"
  local open="outside-named-open outside-tmp-socket-open outside-tmux-open"
  local refused="outside-named-refused outside-tmp-socket-refused outside-tmux-refused"
  # Below ABI 9 the socket broker refuses what the kernel does not.
  local broker="unix-sockets-brokered $refused outside-abstract-refused outside-signal-refused
    prlimit-outside-refused no-broker-no-connect"
  case $1 in
    0) echo "$common road-bwrap truncate-inside bwrap-vector bwrap-vector-git
         unix-sockets-refused listed-socket-refused own-server-refused
         $refused outside-abstract-refused outside-signal-refused prlimit-outside-refused" ;;
    2) echo "$common $landlock truncate-inside-refused truncate-int80-outside-refused openat2-nosys ioctl-dev-outside-not-refused ioctl-dev-null
         $broker" ;;
    2yama) echo "$(required 2 "${2:-}") yama-scope-1"; return ;;
    6) echo "$common $landlock truncate-inside ioctl-dev-outside-refused ioctl-dev-null
         $broker" ;;
    *) echo "$common $landlock unix-sockets-open truncate-inside ioctl-dev-outside-refused ioctl-dev-null
         $refused outside-abstract-refused outside-signal-refused prlimit-outside-open
         nnp-by-flag" ;;
  esac
  if [ "${2:-}" = root ] && [ "$1" -gt 0 ]; then echo "module-refused hostname-refused"; fi
}

# judge NAME ABI: prints the verdict and what the guest reported.
judge() {
  local name=$1 abi=$2 log=$work/$1.log marks who check bad=0
  marks=$(grep -a '^MQ ' "$log" 2>/dev/null | tr -d '\r' || true)
  for who in root "user$guest_uid"; do
    grep -q "^MQ end $who " <<<"$marks" || {
      echo "  no end marker for $who"
      bad=1
      continue
    }
    for check in $(required "$abi" "$who"); do
      grep -qx "MQ ok $who $check" <<<"$marks" || {
        echo "  missing: $who $check"
        bad=1
      }
    done
  done
  grep '^MQ FAIL' <<<"$marks" && bad=1
  local secs
  secs=$(cat "$work/$name.secs")
  if [ "$bad" = 0 ]; then
    say "PASS $name in ${secs}s"
  else
    say "FAIL $name in ${secs}s; the end of its serial log:"
    tail -n 30 "$log" | tr -d '\r' | sed 's/^/  | /'
    sed 's/^/  | qemu: /' "$work/$name.qemu"
  fi
  grep -E '^MQ (info|note|end)' <<<"$marks" | sed 's/^/  /'
  return "$bad"
}

say "kernels: $pkg61, $pkg612 and $pkg7 (cache $cache), booting ${elf61##*/}, ${elf612##*/} and ${elf7##*/}"
start=$(date +%s)
# Two guests at a time: one per core.
boot abi2 "$elf61" 2 &
boot abi6 "$elf612" 6 &
wait -n
boot abi0 "$elf61" 0 lsm=lockdown,yama &
wait -n
boot abi11 "$elf7" 11 &
wait -n
boot abi2yama "$elf61" 2 "lsm=landlock,yama sysctl.kernel.yama.ptrace_scope=1 mq.yama=1" &
wait

failed=0
judge abi2 2 || failed=1
judge abi6 6 || failed=1
judge abi0 0 || failed=1
judge abi11 11 || failed=1
judge abi2yama 2yama || failed=1
say "matrix took $(($(date +%s) - start))s"
if [ "$failed" != 0 ]; then
  keep_work=1
  die "see above; logs kept in $work"
fi
