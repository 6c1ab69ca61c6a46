// The few things the guests need that busybox cannot do, in one static
// program so the guest needs no C library of its own for them.
//
//   guest-helper abi                    print the kernel's Landlock ABI (0: none)
//   guest-helper asuser UID GID CMD...  drop to UID/GID with no groups, exec CMD
//   guest-helper truncate PATH          truncate(2) PATH to 0 without opening it
//   guest-helper rename FROM TO         one rename(2), no copy on EXDEV
//   guest-helper ioctl PATH             open PATH read-only, one FIONREAD ioctl
//
// Installed under the name "bwrap" it is a recording stand-in instead: it
// writes its argument vector, one element per line, to $MQ_SHIM_LOG and
// replaces itself with the real /usr/bin/bwrap, argv unchanged.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kLandlockCreateRuleset = 444, kCreateRulesetVersion = 1 };

static int fail(const char *what) {
  // The text matters: the guest compares it with the error the kernel's
  // road should give ("Permission denied", "Read-only file system").
  fprintf(stderr, "%s: %s\n", what, strerror(errno));
  return 1;
}

static int recordAndRunBwrap(char **argv) {
  const char *log = getenv("MQ_SHIM_LOG");
  if (log != NULL) {
    FILE *f = fopen(log, "w");
    if (f == NULL) return fail(log);
    for (char **a = argv; *a != NULL; ++a) fprintf(f, "%s\n", *a);
    if (fclose(f) != 0) return fail(log);
  }
  execv("/usr/bin/bwrap", argv);
  return fail("/usr/bin/bwrap");
}

// Devices without an answer of their own say ENOTTY; a Landlock domain that
// handles device ioctls says EACCES before the driver is asked.
static int deviceIoctl(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path);
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) return fail("ioctl");
  return 0;
}

static int asUser(const char *uid, const char *gid, char **cmd) {
  if (setgroups(0, NULL) != 0) return fail("setgroups");
  if (setgid((gid_t)strtoul(gid, NULL, 10)) != 0) return fail("setgid");
  if (setuid((uid_t)strtoul(uid, NULL, 10)) != 0) return fail("setuid");
  execvp(cmd[0], cmd);
  return fail(cmd[0]);
}

int main(int argc, char **argv) {
  const char *execfn = (const char *)getauxval(AT_EXECFN);
  const char *base = execfn != NULL ? strrchr(execfn, '/') : NULL;
  base = base != NULL ? base + 1 : execfn;
  if (base != NULL && strcmp(base, "bwrap") == 0) return recordAndRunBwrap(argv);

  if (argc == 2 && strcmp(argv[1], "abi") == 0) {
    const long abi = syscall(kLandlockCreateRuleset, NULL, 0, kCreateRulesetVersion);
    printf("%ld\n", abi < 0 ? 0 : abi);
    return 0;
  }
  if (argc >= 5 && strcmp(argv[1], "asuser") == 0) return asUser(argv[2], argv[3], argv + 4);
  if (argc == 3 && strcmp(argv[1], "truncate") == 0)
    return truncate(argv[2], 0) == 0 ? 0 : fail("truncate");
  if (argc == 4 && strcmp(argv[1], "rename") == 0)
    return rename(argv[2], argv[3]) == 0 ? 0 : fail("rename");
  if (argc == 3 && strcmp(argv[1], "ioctl") == 0) return deviceIoctl(argv[2]);
  fprintf(stderr,
          "usage: guest-helper abi | asuser UID GID CMD... | truncate PATH | rename FROM TO |"
          " ioctl PATH\n");
  return 2;
}
