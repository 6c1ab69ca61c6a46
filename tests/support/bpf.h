// A classic BPF interpreter for the seccomp programs the tests check: it
// runs a program over one seccomp_data as the kernel would, for the
// instructions this program's filters use.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace testing_support {

// Runs a classic BPF program over one seccomp_data as the kernel would,
// for the instructions a seccomp filter may use; nothing when the program
// does anything the kernel's checker refuses (an unknown instruction, a
// load outside the data, a jump past the end, falling off the end). With
// `archAndNumberOnly`, nothing as well when the program loads anything but
// the architecture and the call number: the kernel's action cache then
// runs the program for that call.
inline std::optional<std::uint32_t> runFilter(std::span<const sock_filter> prog,
                                       const seccomp_data& data,
                                       bool archAndNumberOnly = false) {
  if (prog.empty() || prog.size() > BPF_MAXINSNS) return std::nullopt;
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < prog.size(); ++pc) {
    const sock_filter& in = prog[pc];
    switch (in.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        if (in.k % 4 != 0 || in.k + 4 > sizeof data) return std::nullopt;
        if (archAndNumberOnly && in.k != offsetof(seccomp_data, arch) &&
            in.k != offsetof(seccomp_data, nr))
          return std::nullopt;
        std::memcpy(&a, reinterpret_cast<const char*>(&data) + in.k, 4);
        break;
      case BPF_JMP | BPF_JA:
        pc += in.k;
        if (pc + 1 >= prog.size()) return std::nullopt;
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
      case BPF_ALU | BPF_AND | BPF_K:
        a &= in.k;
        break;
      case BPF_RET | BPF_K:
        return in.k;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace testing_support
