#include "sandbox/seccomp.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

using namespace sandbox;

namespace {

// Runs a classic BPF program over one seccomp_data as the kernel would,
// for the instructions a seccomp filter may use; nothing when the program
// does anything the kernel's checker refuses (an unknown instruction, a
// load outside the data, a jump past the end, falling off the end).
std::optional<std::uint32_t> runFilter(std::span<const sock_filter> prog,
                                       const seccomp_data& data) {
  if (prog.empty() || prog.size() > BPF_MAXINSNS) return std::nullopt;
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& in = prog[pc];
    switch (in.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (in.k % 4 != 0 || in.k + 4 > sizeof data) return std::nullopt;
        std::memcpy(&a, reinterpret_cast<const char*>(&data) + in.k, 4);
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
      case BPF_JMP | BPF_JGE | BPF_K:
      case BPF_JMP | BPF_JGT | BPF_K:
      case BPF_JMP | BPF_JSET | BPF_K: {
        const unsigned op = BPF_OP(in.code);
        const bool taken = op == BPF_JEQ ? a == in.k
                           : op == BPF_JGE ? a >= in.k
                           : op == BPF_JGT ? a > in.k
                                           : (a & in.k) != 0;
        pc += taken ? in.jt : in.jf;
        if (pc + 1 >= prog.size()) return std::nullopt;
        break;
      }
      case BPF_RET | BPF_K:
        return in.k;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;
constexpr int kX32 = 0x40000000;

seccomp_data call(std::uint32_t arch, int nr, std::uint64_t arg1 = 0) {
  seccomp_data d{};
  d.arch = arch;
  d.nr = nr;
  d.instruction_pointer = 0x401000;
  d.args[0] = 0;
  d.args[1] = arg1;
  d.args[2] = 0x7ffc0000;
  return d;
}

// What the program answers, call by call: the two injecting requests are
// refused on every entry of the architecture, whatever the upper half of
// the request holds; all else passes, near misses included.
TEST(TerminalGuard, AnswersPerCall) {
  const std::uint64_t sti = terminalInjectTIOCSTI, tiocLinux = terminalInjectTIOCLINUX;
  const std::uint32_t x64 = AUDIT_ARCH_X86_64, i386 = AUDIT_ARCH_I386;
  const struct {
    const char* name;
    seccomp_data data;
    std::uint32_t expected;
  } cases[] = {
      {"ioctl TIOCSTI", call(x64, 16, sti), kEperm},
      {"ioctl TIOCLINUX", call(x64, 16, tiocLinux), kEperm},
      {"TIOCSTI, high bits set", call(x64, 16, 0x100000000 | sti), kEperm},
      {"TIOCSTI, all high bits set", call(x64, 16, 0xFFFFFFFF00000000 | sti), kEperm},
      {"TIOCLINUX, high bits set", call(x64, 16, 0x8000000000000000 | tiocLinux), kEperm},
      {"x32 ioctl TIOCSTI", call(x64, kX32 | 16, sti), kEperm},
      {"x32 ioctl TIOCLINUX", call(x64, kX32 | 16, tiocLinux), kEperm},
      {"old x32 ioctl TIOCSTI", call(x64, kX32 | 514, sti), kEperm},
      {"old x32 ioctl TIOCLINUX, high bits", call(x64, kX32 | 514, 0x500000000 | tiocLinux), kEperm},
      {"int 0x80 ioctl TIOCSTI", call(i386, 54, sti), kEperm},
      {"int 0x80 ioctl TIOCLINUX", call(i386, 54, tiocLinux), kEperm},
      {"int 0x80 ioctl TIOCSTI, high bits", call(i386, 54, 0x100000000 | sti), kEperm},
      {"unknown architecture", call(AUDIT_ARCH_AARCH64, 29, 0x5401), kEperm},
      {"unknown architecture, any call", call(0, 0), kEperm},
      // Everything else, including other terminal requests.
      {"ioctl TCGETS", call(x64, 16, 0x5401), kAllow},
      {"ioctl TCSETS", call(x64, 16, 0x5402), kAllow},
      {"ioctl TIOCGWINSZ", call(x64, 16, 0x5413), kAllow},
      {"ioctl TIOCSWINSZ", call(x64, 16, 0x5414), kAllow},
      {"ioctl TIOCSPGRP", call(x64, 16, 0x5410), kAllow},
      {"ioctl FIONREAD", call(x64, 16, 0x541B), kAllow},
      {"ioctl TIOCSTI in the high half only", call(x64, 16, sti << 32), kAllow},
      {"ioctl with TIOCSTI as descriptor", call(x64, 16, 0x5401), kAllow},
      {"read with TIOCSTI as second argument", call(x64, 0, sti), kAllow},
      {"write", call(x64, 1, tiocLinux), kAllow},
      {"x86-64 call 54 (setsockopt)", call(x64, 54, sti), kAllow},
      {"x86-64 call 514", call(x64, 514, sti), kAllow},
      {"x32 read", call(x64, kX32 | 0, sti), kAllow},
      {"x32 call 54", call(x64, kX32 | 54, sti), kAllow},
      {"int 0x80 call 16 (lchown)", call(i386, 16, sti), kAllow},
      {"int 0x80 ioctl TCGETS", call(i386, 54, 0x5401), kAllow},
      {"int 0x80 x32-numbered call", call(i386, kX32 | 16, sti), kAllow},
      {"seccomp itself", call(x64, 317, 0), kAllow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runFilter(terminalGuardProgram(), c.data), c.expected);
  }
}

// The program is small, and every instruction is one the kernel's action
// cache can evaluate from the architecture and number alone, so that calls
// other than ioctl never run it there.
TEST(TerminalGuard, SmallAndPlain) {
  const auto prog = terminalGuardProgram();
  EXPECT_LE(prog.size(), 16u);
  for (const sock_filter& in : prog) {
    SCOPED_TRACE(std::to_string(in.code) + " " + std::to_string(in.k));
    const bool known = in.code == (BPF_LD | BPF_W | BPF_ABS) ||
                       in.code == (BPF_JMP | BPF_JEQ | BPF_K) ||
                       in.code == (BPF_JMP | BPF_JGE | BPF_K) || in.code == (BPF_RET | BPF_K);
    EXPECT_TRUE(known);
  }
  // Every path reaches a return, so no input is left undecided.
  for (std::uint32_t arch : {std::uint32_t{AUDIT_ARCH_X86_64}, std::uint32_t{AUDIT_ARCH_I386}, 0u})
    for (int nr = 0; nr < 600; ++nr)
      for (int base : {0, kX32})
        ASSERT_TRUE(runFilter(prog, call(arch, base | nr, terminalInjectTIOCSTI)).has_value());
}

// The interpreter itself refuses what the kernel would.
TEST(TerminalGuard, InterpreterRefusesBrokenPrograms) {
  const sock_filter fallsOff[] = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0)};
  const sock_filter jumpsPast[] = {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 5),
                                   BPF_STMT(BPF_RET | BPF_K, kAllow)};
  const sock_filter loadsPast[] = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 64),
                                   BPF_STMT(BPF_RET | BPF_K, kAllow)};
  const seccomp_data d = call(AUDIT_ARCH_X86_64, 16);
  EXPECT_EQ(runFilter(fallsOff, d), std::nullopt);
  EXPECT_EQ(runFilter(jumpsPast, d), std::nullopt);
  EXPECT_EQ(runFilter(loadsPast, d), std::nullopt);
}

}  // namespace
