// The few things the guests need that busybox cannot do, in one static
// program so the guest needs no C library of its own for them.
//
//   guest-helper abi                    print the kernel's Landlock ABI (0: none)
//   guest-helper asuser UID GID CMD...  drop to UID/GID with no groups, exec CMD
//   guest-helper truncate PATH          truncate(2) PATH to 0 without opening it
//   guest-helper truncate-int80 PATH    the same through the 32-bit entry (92)
//   guest-helper open-trunc PATH        open PATH with O_RDONLY|O_TRUNC
//   guest-helper openat2 PATH           openat2 PATH read-only
//   guest-helper ftruncate PATH         open PATH for writing, ftruncate to 0
//   guest-helper rename FROM TO         one rename(2), no copy on EXDEV
//   guest-helper ioctl PATH             open PATH read-only, one FIONREAD ioctl
//   guest-helper ptyrun CMD...          run CMD with a new pseudo-terminal as its
//                                       controlling terminal and standard input;
//                                       once it ends, exit 3 and print what it
//                                       pushed into the terminal's input, if
//                                       anything, else exit with its status
//   guest-helper sti                    push "x" and a newline into the terminal
//                                       on standard input: TIOCSTI plain, with
//                                       high bits in the request, through int
//                                       0x80, and TIOCLINUX; print each errno
//   guest-helper take                   set the null line discipline on the
//                                       terminal on standard input (TIOCSETD,
//                                       plain and through int 0x80) and send
//                                       the console to it (TIOCCONS); print
//                                       each errno
//   guest-helper serve ADDR READY       listen on the named socket ADDR (an
//                                       abstract one for "@NAME"), create READY,
//                                       then for each connection create the
//                                       file it names and answer "written"
//   guest-helper ask ADDR PATH          connect to ADDR, ask for PATH, print the
//                                       answer, or "refused" and the error
//   guest-helper unix-sockets           make a unix socket, a stream and a
//                                       datagram pair, a unix socket and an inet
//                                       one through int 0x80 (the call itself
//                                       and socketcall), and an io_uring;
//                                       print each errno
//   guest-helper init-module            load a module from an empty image
//
// Installed under the name "bwrap" it is a recording stand-in instead: it
// writes its argument vector, one element per line, to $MQ_SHIM_LOG and
// replaces itself with the real /usr/bin/bwrap, argv unchanged.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <grp.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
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

static const char *errName(long code) {
  switch (code) {
    case 0: return "OK";
    case EPERM: return "EPERM";
    case EACCES: return "EACCES";
    case EIO: return "EIO";
    case ENOTTY: return "ENOTTY";
    case EINVAL: return "EINVAL";
    case ENOSYS: return "ENOSYS";
    default: return "other";
  }
}

// A kernel without the 32-bit entry answers int 0x80 with a fault.
static sigjmp_buf noEntry;
static void onFault(int sig) {
  (void)sig;
  siglongjmp(noEntry, 1);
}

static long int80Ioctl(long fd, long request, long arg) {
  long ret;
  __asm__ volatile("int $0x80"
                   : "=a"(ret)
                   : "a"(54L), "b"(fd), "c"(request), "d"(arg)
                   : "memory", "r8", "r9", "r10", "r11");
  return ret < 0 ? -ret : 0;
}

// Each way: the first error while pushing "x\n", or OK. The bytes live
// below 4 GiB, where a 32-bit call can address them.
static int pushInput(void) {
  char *c = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (c == MAP_FAILED) return fail("mmap");
  const char *ways[] = {"sti", "sti-high", "sti-int80", "linux"};
  for (int w = 0; w < 4; ++w) {
    long code = 0;
    for (const char *p = "x\n"; *p != '\0' && code == 0; ++p) {
      c[0] = w == 3 ? 3 : *p;  // TIOCLINUX: paste the selection
      if (w == 0) code = syscall(SYS_ioctl, 0, TIOCSTI, c) == 0 ? 0 : errno;
      if (w == 1) code = syscall(SYS_ioctl, 0, 0x100000000UL | TIOCSTI, c) == 0 ? 0 : errno;
      if (w == 2) {
        signal(SIGSEGV, onFault);
        if (sigsetjmp(noEntry, 1) != 0) {
          code = -1;
          break;
        }
        code = int80Ioctl(0, TIOCSTI, (long)c);
        signal(SIGSEGV, SIG_DFL);
      }
      if (w == 3) code = syscall(SYS_ioctl, 0, TIOCLINUX, c) == 0 ? 0 : errno;
    }
    printf("%s%s=%s", w ? " " : "", ways[w], code < 0 ? "UNAVAILABLE" : errName(code));
  }
  printf("\n");
  return 0;
}

// The path is copied below 4 GiB, where a 32-bit call can read it.
static int truncateInt80(const char *path) {
  char *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) return fail("mmap");
  strncpy(p, path, 4095);
  long ret;
  __asm__ volatile("int $0x80" : "=a"(ret) : "a"(92L), "b"((long)p), "c"(0L) : "memory", "r8", "r9", "r10", "r11");
  if (ret == 0) return 0;
  errno = (int)-ret;
  return fail("truncate");
}

static int openat2ReadOnly(const char *path) {
  unsigned long long how[3] = {O_RDONLY, 0, 0};  // struct open_how
  const long fd = syscall(437, AT_FDCWD, path, how, sizeof how);
  return fd >= 0 ? 0 : fail("openat2");
}

static int ftruncateOpen(const char *path) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(path);
  return ftruncate(fd, 0) == 0 ? 0 : fail("ftruncate");
}

// Each way: OK or the errno. A redirected console is given back at once.
static int takeTerminal(void) {
  int *disc = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (disc == MAP_FAILED) return fail("mmap");
  *disc = 27;  // N_NULL
  const long setd = syscall(SYS_ioctl, 0, TIOCSETD, disc) == 0 ? 0 : errno;
  long setd80 = 0;
  signal(SIGSEGV, onFault);
  if (sigsetjmp(noEntry, 1) != 0) setd80 = -1;
  else setd80 = int80Ioctl(0, TIOCSETD, (long)disc);
  signal(SIGSEGV, SIG_DFL);
  const long cons = syscall(SYS_ioctl, 0, TIOCCONS) == 0 ? 0 : errno;
  if (cons == 0) {
    const int console = open("/dev/console", O_RDONLY | O_NOCTTY);
    if (console >= 0) ioctl(console, TIOCCONS);
  }
  printf("setd=%s setd-int80=%s cons=%s\n", errName(setd), setd80 < 0 ? "UNAVAILABLE" : errName(setd80),
         errName(cons));
  return 0;
}

static int ptyRun(char **cmd) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return fail("posix_openpt");
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return fail("open pty");
  const pid_t pid = fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) != 0) _exit(125);
    close(master);
    close(slave);
    execvp(cmd[0], cmd);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return fail("waitpid");
  // Input pushed into the terminal waits on the slave side, as a line.
  char buf[256];
  fcntl(slave, F_SETFL, O_NONBLOCK);
  const ssize_t n = read(slave, buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    printf("injected: %s", buf);
    return 3;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

// The address for ADDR, "@NAME" meaning the abstract NAME.
static socklen_t unixAddress(const char *addr, struct sockaddr_un *sa) {
  memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  const size_t n = strlen(addr);
  if (n >= sizeof sa->sun_path) return 0;
  memcpy(sa->sun_path, addr, n);
  if (addr[0] == '@') sa->sun_path[0] = '\0';
  return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + n + (addr[0] == '@' ? 0 : 1));
}

static int serve(const char *addr, const char *ready) {
  struct sockaddr_un sa;
  const socklen_t len = unixAddress(addr, &sa);
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (len == 0 || s < 0) return fail("socket");
  if (bind(s, (struct sockaddr *)&sa, len) != 0) return fail("bind");
  if (listen(s, 8) != 0) return fail("listen");
  const int r = open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (r < 0) return fail(ready);
  close(r);
  for (;;) {
    const int c = accept(s, NULL, NULL);
    if (c < 0) continue;
    char path[4096];
    const ssize_t n = read(c, path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      path[strcspn(path, "\n")] = '\0';
      const int f = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      const char *answer = f >= 0 ? "written\n" : "failed\n";
      if (f >= 0) close(f);
      if (write(c, answer, strlen(answer)) < 0) {
      }
    }
    close(c);
  }
}

static int ask(const char *addr, const char *path) {
  struct sockaddr_un sa;
  const socklen_t len = unixAddress(addr, &sa);
  if (len == 0) return fail("address");
  // The bwrap fallback refuses the socket itself.
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) {
    printf("refused: socket: %s\n", strerror(errno));
    return 1;
  }
  if (connect(s, (struct sockaddr *)&sa, len) != 0) {
    printf("refused: %s\n", strerror(errno));
    return 1;
  }
  char line[4096];
  snprintf(line, sizeof line, "%s\n", path);
  if (write(s, line, strlen(line)) < 0) return fail("write");
  const ssize_t n = read(s, line, sizeof line - 1);
  if (n <= 0) return fail("read");
  line[n] = '\0';
  fputs(line, stdout);
  return 0;
}

// Reads another process's file limit: "read" or "refused: REASON".
static int prlimitOf(const char *pid) {
  struct rlimit old;
  if (syscall(SYS_prlimit64, (pid_t)strtol(pid, NULL, 10), RLIMIT_NOFILE, NULL, &old) != 0) {
    printf("refused: %s\n", strerror(errno));
    return 1;
  }
  puts("read");
  return 0;
}

__attribute__((noinline)) static long int80(long nr, long a, long b, long c) {
  long ret;
  __asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory", "r8", "r9", "r10", "r11");
  return ret;
}

// Each attempt's errno or OK; whatever was made is closed at once.
static const char *madeOrError(long fd, int code) {
  if (fd < 0) return errName(code);
  close((int)fd);
  return "OK";
}

static int unixSockets(void) {
  long *low = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (low == MAP_FAILED) return fail("mmap");
  int pair[2];
  const long s = socket(AF_UNIX, SOCK_STREAM, 0);
  printf("socket=%s", madeOrError(s, errno));
  const long stream = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  if (stream == 0) close(pair[1]);
  printf(" stream-pair=%s", madeOrError(stream == 0 ? pair[0] : -1, errno));
  const long dgram = socketpair(AF_UNIX, SOCK_DGRAM, 0, pair);
  if (dgram == 0) close(pair[1]);
  printf(" dgram-pair=%s", madeOrError(dgram == 0 ? pair[0] : -1, errno));
  // socket (359) and socketcall (102) with SYS_SOCKET (1), whose
  // arguments lie in memory: here for AF_INET, SOCK_STREAM.
  volatile long r80 = 0, call80 = 0;
  volatile int entry32 = 1;
  signal(SIGSEGV, onFault);
  if (sigsetjmp(noEntry, 1) != 0) {
    entry32 = 0;
  } else {
    r80 = int80(359, AF_UNIX, SOCK_STREAM, 0);
    int *args = (int *)low;
    args[0] = AF_INET;
    args[1] = SOCK_STREAM;
    args[2] = 0;
    call80 = int80(102, 1, (long)args, 0);
  }
  signal(SIGSEGV, SIG_DFL);
  printf(" socket-int80=%s", entry32 ? madeOrError(r80, (int)-r80) : "UNAVAILABLE");
  printf(" socketcall-int80=%s", entry32 ? madeOrError(call80, (int)-call80) : "UNAVAILABLE");
  unsigned char params[120] = {0};  // struct io_uring_params
  const long ring = syscall(425, 1, params);
  printf(" io_uring=%s\n", madeOrError(ring, errno));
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
  if (argc == 3 && strcmp(argv[1], "truncate-int80") == 0) return truncateInt80(argv[2]);
  if (argc == 3 && strcmp(argv[1], "open-trunc") == 0) {
    const int fd = open(argv[2], O_RDONLY | O_TRUNC);
    return fd >= 0 ? 0 : fail("open");
  }
  if (argc == 3 && strcmp(argv[1], "openat2") == 0) return openat2ReadOnly(argv[2]);
  if (argc == 3 && strcmp(argv[1], "ftruncate") == 0) return ftruncateOpen(argv[2]);
  if (argc == 2 && strcmp(argv[1], "take") == 0) return takeTerminal();
  if (argc == 4 && strcmp(argv[1], "rename") == 0)
    return rename(argv[2], argv[3]) == 0 ? 0 : fail("rename");
  if (argc == 3 && strcmp(argv[1], "ioctl") == 0) return deviceIoctl(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "ptyrun") == 0) return ptyRun(argv + 2);
  if (argc == 2 && strcmp(argv[1], "sti") == 0) return pushInput();
  if (argc == 4 && strcmp(argv[1], "serve") == 0) return serve(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "ask") == 0) return ask(argv[2], argv[3]);
  if (argc == 3 && strcmp(argv[1], "prlimit") == 0) return prlimitOf(argv[2]);
  if (argc == 2 && strcmp(argv[1], "unix-sockets") == 0) return unixSockets();
  if (argc == 2 && strcmp(argv[1], "init-module") == 0)
    return syscall(SYS_init_module, "", 0L, "") == 0 ? 0 : fail("init_module");
  fprintf(stderr,
          "usage: guest-helper abi | asuser UID GID CMD... | truncate PATH | truncate-int80 PATH |"
          " open-trunc PATH | openat2 PATH | ftruncate PATH | rename FROM TO | ioctl PATH |"
          " ptyrun CMD... | sti | take | serve ADDR READY | ask ADDR PATH | unix-sockets |"
          " init-module\n");
  return 2;
}
