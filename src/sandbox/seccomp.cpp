#include "sandbox/seccomp.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace sandbox {

namespace {

#if !defined(__x86_64__)
#error "the terminal guard is written for x86-64"
#endif

constexpr sock_filter stmt(unsigned short code, unsigned k) {
  return {code, 0, 0, k};
}
constexpr sock_filter jump(unsigned short code, unsigned k, unsigned char jt,
                           unsigned char jf) {
  return {code, jt, jf, k};
}

constexpr unsigned kArchOffset = offsetof(seccomp_data, arch);
constexpr unsigned kNrOffset = offsetof(seccomp_data, nr);
// The kernel reads the request as an unsigned int: only the low half of the
// 64-bit argument counts, so only that half is compared. A request with high
// bits set is still TIOCSTI to the kernel.
constexpr unsigned kRequestLowOffset = offsetof(seccomp_data, args) + 8;

constexpr unsigned kX32Bit = 0x40000000;
// ioctl's numbers: x86-64, x32 (both the current and the old entry, the
// latter refused by kernels that lack it, though the filter runs first),
// and the 32-bit entry reachable through int 0x80.
constexpr unsigned kIoctl64 = 16;
constexpr unsigned kIoctlX32Old = 514;
constexpr unsigned kIoctl32 = 54;

constexpr unsigned kAllow = SECCOMP_RET_ALLOW;
constexpr unsigned kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

constexpr unsigned short kLoad = BPF_LD | BPF_W | BPF_ABS;
constexpr unsigned short kJeq = BPF_JMP | BPF_JEQ | BPF_K;
constexpr unsigned short kJge = BPF_JMP | BPF_JGE | BPF_K;
constexpr unsigned short kRet = BPF_RET | BPF_K;

// Only the architecture and the call number decide for every call but
// ioctl, so kernels that cache constant filter results skip the program
// for them entirely. Jump offsets count from the next instruction.
constexpr std::array<sock_filter, 15> kProgram = {{
    /*  0 */ stmt(kLoad, kArchOffset),
    /*  1 */ jump(kJeq, AUDIT_ARCH_X86_64, 0, 5),            // else 7
    /*  2 */ stmt(kLoad, kNrOffset),
    /*  3 */ jump(kJeq, kIoctl64, 6, 0),                     // 10
    /*  4 */ jump(kJge, kX32Bit, 0, 8),                      // else 13
    /*  5 */ jump(kJeq, kX32Bit | kIoctl64, 4, 0),           // 10
    /*  6 */ jump(kJeq, kX32Bit | kIoctlX32Old, 3, 6),       // 10, else 13
    /*  7 */ jump(kJeq, AUDIT_ARCH_I386, 0, 6),              // else 14
    /*  8 */ stmt(kLoad, kNrOffset),
    /*  9 */ jump(kJeq, kIoctl32, 0, 3),                     // else 13
    /* 10 */ stmt(kLoad, kRequestLowOffset),
    /* 11 */ jump(kJeq, terminalInjectTIOCSTI, 2, 0),        // 14
    /* 12 */ jump(kJeq, terminalInjectTIOCLINUX, 1, 0),      // 14
    /* 13 */ stmt(kRet, kAllow),
    /* 14 */ stmt(kRet, kRefuse),
}};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the low half of an argument is its first word");

}  // namespace

std::span<const sock_filter> terminalGuardProgram() { return kProgram; }

Result<void> installTerminalGuard() {
  sock_fprog prog{static_cast<unsigned short>(kProgram.size()),
                  const_cast<sock_filter*>(kProgram.data())};
  // Some kernels (before 5.16, or booted with spec_store_bypass_disable=
  // seccomp) would also turn on speculation mitigations for a process that
  // installs a filter, slowing the whole command down; the guard is not
  // meant to change anything but the two requests.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW,
                &prog) != 0)
    return std::unexpected(Error::os(errno).wrap("seccomp(SECCOMP_SET_MODE_FILTER)"));
  return {};
}

Result<Fd> terminalGuardPipe() {
  int ends[2];
  // The write end is closed before anything is executed; the read end is
  // meant to be inherited.
  if (::pipe2(ends, 0) != 0) return std::unexpected(Error::os(errno).wrap("pipe2"));
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  const auto* bytes = reinterpret_cast<const char*>(kProgram.data());
  const std::size_t size = kProgram.size() * sizeof(sock_filter);
  // Far below the pipe's capacity: one write holds it all or fails.
  ssize_t n;
  do {
    n = ::write(writeEnd.get(), bytes, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(Error::os(errno).wrap("write"));
  if (static_cast<std::size_t>(n) != size)
    return std::unexpected(Error::text("short write").wrap("write"));
  return readEnd;
}

}  // namespace sandbox
