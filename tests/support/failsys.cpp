// failsys RULE... -- PROG ARGS...
// RULE is NR=ERRNO, or NR:ARG=VALUE=ERRNO to fail the call only when its
// argument number ARG (0-5, low 32 bits) equals VALUE, e.g. 444:2=0=1 fails
// landlock_create_ruleset with flags 0 but leaves the version probe alone.
// Installs a seccomp filter that makes each listed system call fail with its
// code, for this process and everything it runs, then starts PROG. PROG is
// started with execveat so that a rule on execve (59) hits only PROG's own
// exec and what PROG runs.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  std::vector<sock_filter> f = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    unsigned nr = 0, arg = 0, value = 0, err = 0;
    const unsigned ret = SECCOMP_RET_ERRNO;
    if (std::sscanf(argv[i], "%u:%u=%u=%u", &nr, &arg, &value, &err) == 4 && arg < 6) {
      const unsigned argOffset = offsetof(seccomp_data, args) + 8 * arg;
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3));
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argOffset));
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
      f.push_back(BPF_STMT(BPF_RET | BPF_K, ret | (err & SECCOMP_RET_DATA)));
    } else if (std::sscanf(argv[i], "%u=%u", &nr, &err) == 2 &&
               std::strchr(argv[i], ':') == nullptr) {
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
      f.push_back(BPF_STMT(BPF_RET | BPF_K, ret | (err & SECCOMP_RET_DATA)));
    } else {
      std::fprintf(stderr, "failsys: bad rule %s\n", argv[i]);
      return 2;
    }
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: failsys NR=ERRNO... -- PROG ARGS...\n");
    return 2;
  }
  ++i;
  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    std::perror("failsys: seccomp");
    return 2;
  }
  syscall(SYS_execveat, AT_FDCWD, argv[i], &argv[i], environ, 0);
  std::perror("failsys: execveat");
  return 2;
}
