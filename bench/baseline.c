/* The floor for a launcher of this kind: the same system calls that
 * mirvak-sandbox makes for an absolute worktree that is not a linked git
 * worktree, and nothing else. No allocation, no environment copy, no error
 * texts; any failure simply exits 1.
 *
 *   baseline /abs/worktree [--] command [args...]
 *
 * Built with `cc -O2 -static`, as bench/run.sh does. Like the launcher it
 * drops the capabilities a command does not keep and installs the terminal
 * guard (the same 37-instruction seccomp program as src/sandbox/seccomp.cpp
 * uses from Landlock ABI 3 on) after confining; built with
 * -DBASELINE_NO_GUARD it leaves the guard out, which gives the guard's own
 * cost. Built with -DBASELINE_FORK it forks after the guard, as the launcher
 * does below Landlock ABI 9 where it stays as the command's parent, waits
 * for the child and ends as the child did: the floor for a launcher that
 * stays. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <linux/capability.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

/* Write file, remove dir/file, the seven make rights, refer, truncate,
 * device ioctl: what a ruleset handles on ABI 5 to 8. */
#define WRITE_MASK 0xFFF2ULL
/* What a directory's rule grants: all of it but making character and block
 * devices, which no rule grants. */
#define DIR_MASK 0xF7B2ULL
/* The rights that mean anything on a file that is not a directory. */
#define FILE_MASK 0xC002ULL
/* Abstract sockets and signals scoped to the domain (ABI 6). */
#define SCOPED 0x3ULL

struct ruleset_attr {
  uint64_t handled_access_fs, handled_access_net, scoped;
};

struct __attribute__((packed)) path_beneath_attr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

static void add_rule(int ruleset, const char *path) {
  const int fd = openat(AT_FDCWD, path, O_PATH | O_CLOEXEC);
  if (fd < 0) exit(1);
  struct stat st;
  if (syscall(SYS_fstat, fd, &st) != 0) exit(1);
  struct path_beneath_attr attr = {
      S_ISDIR(st.st_mode) ? DIR_MASK : (DIR_MASK & FILE_MASK), fd};
  if (syscall(SYS_landlock_add_rule, ruleset, 1, &attr, 0) != 0) exit(1);
  close(fd);
}

#ifndef BASELINE_NO_GUARD
/* ioctl with TIOCSTI, TIOCLINUX, TIOCSETD, TIOCCONS or one of the virtual
 * console's keyboard and font requests (low 32 bits of the request) fails
 * with EPERM on the 64-bit, x32 and 32-bit entries; all else is allowed. A
 * copy of the launcher's program on a kernel with Landlock ABI 3 or later,
 * instruction for instruction ({code, jt, jf, k}, as
 * terminalGuardProgram(false) holds it). */
static const struct sock_filter guard[] = {
    {0x20, 0, 0, 0x00000004},
    {0x15, 0, 5, 0xc000003e},
    {0x20, 0, 0, 0x00000000},
    {0x15, 6, 0, 0x00000010},
    {0x35, 0, 30, 0x40000000},
    {0x15, 4, 0, 0x40000202},
    {0x15, 3, 28, 0x40000010},
    {0x15, 0, 28, 0x40000003},
    {0x20, 0, 0, 0x00000000},
    {0x15, 0, 25, 0x00000036},
    {0x20, 0, 0, 0x00000018},
    {0x15, 24, 0, 0x00005412},
    {0x15, 23, 0, 0x0000541c},
    {0x15, 22, 0, 0x00005423},
    {0x15, 21, 0, 0x0000541d},
    {0x15, 20, 0, 0x00005602},
    {0x35, 0, 18, 0x00004b41},
    {0x35, 17, 0, 0x00004bfc},
    {0x15, 17, 0, 0x00004b47},
    {0x15, 16, 0, 0x00004b49},
    {0x15, 15, 0, 0x00004b4d},
    {0x15, 14, 0, 0x00004b45},
    {0x15, 13, 0, 0x00004b63},
    {0x15, 12, 0, 0x00004b65},
    {0x15, 11, 0, 0x00004b4b},
    {0x15, 10, 0, 0x00004bfb},
    {0x15, 9, 0, 0x00004b4e},
    {0x15, 8, 0, 0x00004b61},
    {0x15, 7, 0, 0x00004b6c},
    {0x15, 6, 0, 0x00004b6d},
    {0x15, 5, 0, 0x00004b72},
    {0x15, 4, 0, 0x00004b41},
    {0x15, 3, 0, 0x00004b6a},
    {0x15, 2, 0, 0x00004b67},
    {0x15, 1, 0, 0x00004b68},
    {0x06, 0, 0, 0x7fff0000},
    {0x06, 0, 0, 0x00050001},
};

static void install_guard(void) {
  const struct sock_fprog prog = {sizeof guard / sizeof guard[0], (struct sock_filter *)guard};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &prog) != 0)
    exit(1);
}
#endif

/* CAP_CHOWN..CAP_FSETID, CAP_SETGID, CAP_SETUID, CAP_NET_BIND_SERVICE and
 * CAP_NET_RAW: what a command keeps. */
#define KEPT_CAPS 0x24DFULL

/* As the launcher does: a process holding no capability only reads its
 * sets; one that holds some drops every other from the bounding set, up to
 * the first number past 40 the kernel calls invalid, then from the rest. */
static void drop_capabilities(void) {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2];
  if (syscall(SYS_capget, &header, data) != 0) exit(1);
  if ((data[0].permitted | data[1].permitted | data[0].inheritable | data[1].inheritable) == 0)
    return;
  for (int cap = 0; cap < 64; ++cap) {
    if (KEPT_CAPS & (1ULL << cap)) continue;
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EINVAL && cap > 40) break;
    exit(1);
  }
  for (int half = 0; half < 2; ++half) {
    const uint32_t kept = (uint32_t)(KEPT_CAPS >> (32 * half));
    data[half].effective &= kept;
    data[half].permitted &= kept;
    data[half].inheritable &= kept;
  }
  if (syscall(SYS_capset, &header, data) != 0) exit(1);
}

/* Returns only when `path` is missing, a directory or not executable. */
static void try_exec(const char *path, char **argv) {
  struct stat st;
  if (stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return;
  if (syscall(SYS_faccessat2, AT_FDCWD, path, X_OK, AT_EACCESS) != 0) return;
  execve(path, argv, environ);
  exit(126);
}

int main(int argc, char **argv) {
  /* The rights and scopes above are those of ABI 6 and later; an older
   * kernel would refuse the ruleset, so the baseline refuses to run there
   * instead. */
  if (syscall(SYS_landlock_create_ruleset, NULL, 0, 1) < 6) return 1;
  if (argc < 3) return 1;
  const int first = strcmp(argv[2], "--") == 0 ? 3 : 2;
  if (first >= argc) return 1;

  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 1;
  const struct ruleset_attr ra = {WRITE_MASK, 0, SCOPED};
  const int ruleset = (int)syscall(SYS_landlock_create_ruleset, &ra, sizeof ra, 0);
  if (ruleset < 0) return 1;
  add_rule(ruleset, argv[1]);
  add_rule(ruleset, "/tmp");
  add_rule(ruleset, "/dev/null");
  /* The caller's terminal: /dev/tty when there is a controlling terminal,
     then a look at each standard stream (a benchmark has no terminal). */
  const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty >= 0) close(tty);
  for (int stream = 0; stream <= 2; ++stream) {
    struct stat st;
    if (syscall(SYS_fstat, stream, &st) != 0) continue;
  }
  if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) return 1;
  close(ruleset);
  drop_capabilities();
#ifndef BASELINE_NO_GUARD
  install_guard();
#endif
#ifdef BASELINE_FORK
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) {
    int status;
    while (waitpid(child, &status, 0) < 0)
      if (errno != EINTR) return 1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
#endif

  /* A name with a slash is tried as it is; any other is looked up on PATH.
   * Each candidate is stat'ed, then the kernel is asked whether the first
   * non-directory found may be executed. */
  const char *name = argv[first];
  if (strchr(name, '/') != NULL) try_exec(name, argv + first);
  const char *p = getenv("PATH");
  char candidate[4096];
  const size_t nlen = strlen(name);
  while (p != NULL && *p != '\0') {
    const char *colon = strchr(p, ':');
    const size_t dlen = colon ? (size_t)(colon - p) : strlen(p);
    if (dlen + 1 + nlen < sizeof candidate) {
      memcpy(candidate, p, dlen);
      candidate[dlen] = '/';
      memcpy(candidate + dlen + 1, name, nlen + 1);
      try_exec(candidate, argv + first);
    }
    if (colon == NULL) break;
    p = colon + 1;
  }
  return 127;
}
