/*
 * Checks what the sandbox's seccomp programs answer, by running them in a BPF interpreter over
 * hand-built seccomp_data records. call builds a record, and open1, open2 and sock place flags,
 * family and type in the argument the kernel would read. Tables of Row pair records with expected
 * answers, and expectRows puts each through three programs: the guard with and without truncation
 * checks, and the fallback guard. Later tests loop over requests and call numbers themselves, to
 * compare entries, bound the size and find which calls have their arguments read. The last one
 * tests the interpreter, on which the others rest.
 */
#include "sandbox/seccomp.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/bpf.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>

using namespace sandbox;
using testing_support::runFilter;

namespace {

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
// SECCOMP_RET_ERRNO skips the call and hands the low 16 bits to the caller as errno, so a refusal
// is compared by both its action and its exact error number.
constexpr std::uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t kEnosys = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t kEacces = SECCOMP_RET_ERRNO | EACCES;
// x32 calls arrive with the same architecture value as x86-64 ones, so this bit in the number is
// all that tells them apart: ioctl is 16 on x86-64 but 0x40000000 | 514 = 0x40000202 on x32.
constexpr int kX32 = 0x40000000;
constexpr std::uint32_t x64 = AUDIT_ARCH_X86_64, i386 = AUDIT_ARCH_I386;

// A call with pointer-like values in the arguments not given.
seccomp_data call(std::uint32_t arch, int nr, std::uint64_t arg1 = 0,
                  std::uint64_t arg2 = 0x7ffc0000) {
  seccomp_data d{};
  d.arch = arch;
  d.nr = nr;
  d.instruction_pointer = 0x401000;
  d.args[0] = 0;
  d.args[1] = arg1;
  d.args[2] = arg2;
  return d;
}
// open(path, flags): the flags are the second argument.
seccomp_data open1(std::uint32_t arch, int nr, std::uint64_t flags) {
  seccomp_data d = call(arch, nr, flags, 0644);
  // This address has bit 0x200 (O_TRUNC) set and its low two bits clear, so a program that took
  // the first argument for the flags would see O_RDONLY|O_TRUNC and refuse the plain opens that
  // must pass.
  d.args[0] = 0x7ffc0210;
  return d;
}
// openat(dirfd, path, flags) and open_by_handle_at(fd, handle, flags): the
// third; the path's address has O_TRUNC's bit set, which must not count.
seccomp_data open2(std::uint32_t arch, int nr, std::uint64_t flags) {
  seccomp_data d = call(arch, nr, 0x7ffc0210, flags);
  // Widened to 64 bits, -100 is 0xFFFFFFFFFFFFFF9C, which also contains bit 0x200 with the low two
  // bits clear. Reading the flags from this argument would fail the rows that expect a plain
  // openat to pass.
  d.args[0] = static_cast<std::uint64_t>(-100);  // AT_FDCWD
  return d;
}

// socket(family, type, 0) and socketpair(family, type, 0, sv): the family
// first, the type second; socketcall(call, args) likewise.
seccomp_data sock(std::uint32_t arch, int nr, std::uint64_t family, std::uint64_t type) {
  // The type goes in as arg1 and the protocol as 0. For socketcall the same two places hold the
  // sub-call number and the address of its argument block, so sock(i386, 102, 1, 0x7ffc0400) is
  // SYS_SOCKET with a pointer.
  seccomp_data d = call(arch, nr, type, 0);
  d.args[0] = family;
  d.args[3] = 0x7ffc0300;
  return d;
}

struct Row {
  const char* name;
  seccomp_data data;
  std::uint32_t plain;       // the program as on ABI 3 and later
  std::uint32_t truncating;  // the program as on ABI 1 and 2
  // The program for the bwrap fallback; as `plain` when not given.
  std::optional<std::uint32_t> fallback = std::nullopt;
};

void expectRows(std::span<const Row> rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // runFilter gives an optional, and an empty one equals no expected value, so a program that
    // ends without a return fails the row instead of passing as some action.
    EXPECT_EQ(runFilter(terminalGuardProgram(false), r.data), r.plain);
    EXPECT_EQ(runFilter(terminalGuardProgram(true), r.data), r.truncating);
    // The default is r.plain, not r.truncating: the truncate row gives kAllow and kEperm and no
    // third value, so the fallback must allow it, while io_uring_setup names kEnosys because there
    // the fallback differs from the plain program.
    EXPECT_EQ(runFilter(fallbackGuardProgram(), r.data), r.fallback.value_or(r.plain));
  }
}

// The terminal requests, call by call, in both programs: the four refused
// requests on every entry of the architecture, whatever the upper half of
// the request holds; all else passes, near misses included.
TEST(TerminalGuard, AnswersPerIoctl) {
  // Held in 64 bits so that the rows can OR in an upper half or shift a request by 32; on a 32-bit
  // value that shift would be undefined.
  const std::uint64_t sti = terminalInjectTIOCSTI, tiocLinux = terminalInjectTIOCLINUX,
                      setd = terminalTakeTIOCSETD, cons = terminalTakeTIOCCONS;
  // The kernel takes the ioctl request as a 32-bit value, so 0x100000000 | TIOCSTI still acts as
  // TIOCSTI and must be refused, while TIOCSTI << 32 acts as request 0 and may pass. Under x32
  // both 514 and 16 count as ioctl; without the bit 514 does not. Under i386 the x32 bit has no
  // such meaning, so kX32 | 16 passes there. An architecture the program does not know is refused
  // whatever the number.
  const Row rows[] = {
      {"ioctl TIOCSTI", call(x64, 16, sti), kEperm, kEperm},
      {"ioctl TIOCLINUX", call(x64, 16, tiocLinux), kEperm, kEperm},
      {"ioctl TIOCSETD", call(x64, 16, setd), kEperm, kEperm},
      {"ioctl TIOCCONS", call(x64, 16, cons), kEperm, kEperm},
      {"TIOCSTI, high bits set", call(x64, 16, 0x100000000 | sti), kEperm, kEperm},
      {"TIOCSTI, all high bits set", call(x64, 16, 0xFFFFFFFF00000000 | sti), kEperm, kEperm},
      {"TIOCLINUX, high bits set", call(x64, 16, 0x8000000000000000 | tiocLinux), kEperm, kEperm},
      {"TIOCSETD, high bits set", call(x64, 16, 0x300000000 | setd), kEperm, kEperm},
      {"TIOCCONS, high bits set", call(x64, 16, 0xFFFFFFFF00000000 | cons), kEperm, kEperm},
      {"x32 ioctl TIOCSTI", call(x64, kX32 | 514, sti), kEperm, kEperm},
      {"x32 ioctl TIOCLINUX, high bits", call(x64, kX32 | 514, 0x500000000 | tiocLinux), kEperm, kEperm},
      {"x32 ioctl TIOCSETD", call(x64, kX32 | 514, setd), kEperm, kEperm},
      {"x32 ioctl TIOCCONS", call(x64, kX32 | 514, cons), kEperm, kEperm},
      {"x86-64 ioctl number with the x32 bit, TIOCSTI", call(x64, kX32 | 16, sti), kEperm, kEperm},
      {"x86-64 ioctl number with the x32 bit, TIOCLINUX", call(x64, kX32 | 16, tiocLinux), kEperm, kEperm},
      {"x86-64 ioctl number with the x32 bit, TIOCSETD", call(x64, kX32 | 16, setd), kEperm, kEperm},
      {"x86-64 ioctl number with the x32 bit, TIOCCONS", call(x64, kX32 | 16, cons), kEperm, kEperm},
      {"int 0x80 ioctl TIOCSTI", call(i386, 54, sti), kEperm, kEperm},
      {"int 0x80 ioctl TIOCLINUX", call(i386, 54, tiocLinux), kEperm, kEperm},
      {"int 0x80 ioctl TIOCSTI, high bits", call(i386, 54, 0x100000000 | sti), kEperm, kEperm},
      {"int 0x80 ioctl TIOCSETD", call(i386, 54, setd), kEperm, kEperm},
      {"int 0x80 ioctl TIOCCONS", call(i386, 54, cons), kEperm, kEperm},
      {"unknown architecture", call(AUDIT_ARCH_AARCH64, 29, 0x5401), kEperm, kEperm},
      {"unknown architecture, any call", call(0, 0), kEperm, kEperm},
      // Everything else, including other terminal requests.
      {"ioctl TCGETS", call(x64, 16, 0x5401), kAllow, kAllow},
      {"ioctl TCSETS", call(x64, 16, 0x5402), kAllow, kAllow},
      {"ioctl TIOCGWINSZ", call(x64, 16, 0x5413), kAllow, kAllow},
      {"ioctl TIOCSWINSZ", call(x64, 16, 0x5414), kAllow, kAllow},
      {"ioctl TIOCSPGRP", call(x64, 16, 0x5410), kAllow, kAllow},
      {"ioctl TIOCSCTTY", call(x64, 16, 0x540E), kAllow, kAllow},
      {"ioctl TIOCGETD", call(x64, 16, 0x5424), kAllow, kAllow},
      {"ioctl FIONREAD", call(x64, 16, 0x541B), kAllow, kAllow},
      {"ioctl TIOCSTI in the high half only", call(x64, 16, sti << 32), kAllow, kAllow},
      {"ioctl TIOCSETD in the high half only", call(x64, 16, setd << 32), kAllow, kAllow},
      {"ioctl with TIOCSETD as descriptor", call(x64, 16, 0x5401, setd), kAllow, kAllow},
      {"read with TIOCSTI as second argument", call(x64, 0, sti), kAllow, kAllow},
      {"write", call(x64, 1, tiocLinux), kAllow, kAllow},
      {"x86-64 call 54 (setsockopt)", call(x64, 54, sti), kAllow, kAllow},
      {"x86-64 call 514", call(x64, 514, cons), kAllow, kAllow},
      {"x32 read", call(x64, kX32 | 0, sti), kAllow, kAllow},
      {"x32 call 54", call(x64, kX32 | 54, setd), kAllow, kAllow},
      {"x32 ioctl TCGETS", call(x64, kX32 | 514, 0x5401), kAllow, kAllow},
      {"int 0x80 call 16 (lchown)", call(i386, 16, sti), kAllow, kAllow},
      {"int 0x80 call 514", call(i386, 514, setd), kAllow, kAllow},
      {"int 0x80 ioctl TCGETS", call(i386, 54, 0x5401), kAllow, kAllow},
      {"int 0x80 x32-numbered call", call(i386, kX32 | 16, sti), kAllow, kAllow},
      {"seccomp itself", call(x64, 317, 0), kAllow, kAllow},
  };
  expectRows(rows);
}

// Truncation by path, call by call: refused only by the program for ABI 1
// and 2, on every entry; opening for writing with O_TRUNC (what `> file`
// does, left to Landlock), ftruncate and plain opens pass.
TEST(TerminalGuard, AnswersPerTruncatingCall) {
  const std::uint64_t rdTrunc = O_RDONLY | O_TRUNC;
  // Landlock can restrict truncation only from ABI 3 on, which is why the two columns differ. For
  // the open calls the truncating program refuses O_TRUNC unless the low two flag bits are 1
  // (O_WRONLY) or 2 (O_RDWR): O_RDONLY and O_PATH have 0 there and mode 3 has 3, so these are
  // refused. openat2 keeps its flags in a structure behind a pointer, which a filter cannot
  // follow, so it is answered ENOSYS as if the kernel lacked it; io_uring_setup gets the same
  // answer.
  const Row rows[] = {
      {"truncate", call(x64, 76, 0), kAllow, kEperm},
      {"x32 truncate", call(x64, kX32 | 76, 0), kAllow, kEperm},
      {"int 0x80 truncate", call(i386, 92, 0), kAllow, kEperm},
      {"int 0x80 truncate64", call(i386, 193, 0), kAllow, kEperm},
      {"open O_RDONLY|O_TRUNC", open1(x64, 2, rdTrunc), kAllow, kEperm},
      {"open O_RDONLY|O_TRUNC|O_CREAT|O_CLOEXEC", open1(x64, 2, rdTrunc | O_CREAT | O_CLOEXEC), kAllow, kEperm},
      {"open mode 3 with O_TRUNC", open1(x64, 2, 3 | O_TRUNC), kAllow, kEperm},
      {"open O_RDONLY|O_TRUNC, high bits set", open1(x64, 2, 0x100000000 | rdTrunc), kAllow, kEperm},
      {"openat O_RDONLY|O_TRUNC", open2(x64, 257, rdTrunc), kAllow, kEperm},
      {"openat O_PATH|O_TRUNC", open2(x64, 257, O_PATH | O_TRUNC), kAllow, kEperm},
      {"openat mode 3 with O_TRUNC", open2(x64, 257, 3 | O_TRUNC | O_NOFOLLOW), kAllow, kEperm},
      {"open_by_handle_at O_RDONLY|O_TRUNC", open2(x64, 304, rdTrunc), kAllow, kEperm},
      {"openat2", open2(x64, 437, 0x7ffc1000), kAllow, kEnosys},
      {"io_uring_setup", call(x64, 425, 0x7ffc1000), kAllow, kEnosys, kEnosys},
      {"x32 open O_RDONLY|O_TRUNC", open1(x64, kX32 | 2, rdTrunc), kAllow, kEperm},
      {"x32 openat O_RDONLY|O_TRUNC", open2(x64, kX32 | 257, rdTrunc), kAllow, kEperm},
      {"x32 open_by_handle_at mode 3 with O_TRUNC", open2(x64, kX32 | 304, 3 | O_TRUNC), kAllow, kEperm},
      {"x32 openat2", open2(x64, kX32 | 437, 0), kAllow, kEnosys},
      {"x32 io_uring_setup", call(x64, kX32 | 425, 0), kAllow, kEnosys, kEnosys},
      {"int 0x80 open O_RDONLY|O_TRUNC", open1(i386, 5, rdTrunc), kAllow, kEperm},
      {"int 0x80 openat O_RDONLY|O_TRUNC", open2(i386, 295, rdTrunc), kAllow, kEperm},
      {"int 0x80 open_by_handle_at O_RDONLY|O_TRUNC", open2(i386, 342, rdTrunc), kAllow, kEperm},
      {"int 0x80 openat2", open2(i386, 437, 0), kAllow, kEnosys},
      {"int 0x80 io_uring_setup", call(i386, 425, 0), kAllow, kEnosys, kEnosys},
      // Left to Landlock, which checks the write right for these.
      {"open O_WRONLY|O_CREAT|O_TRUNC", open1(x64, 2, O_WRONLY | O_CREAT | O_TRUNC), kAllow, kAllow},
      {"openat O_WRONLY|O_CREAT|O_TRUNC", open2(x64, 257, O_WRONLY | O_CREAT | O_TRUNC), kAllow, kAllow},
      {"openat O_RDWR|O_TRUNC", open2(x64, 257, O_RDWR | O_TRUNC), kAllow, kAllow},
      {"x32 openat O_WRONLY|O_TRUNC", open2(x64, kX32 | 257, O_WRONLY | O_TRUNC), kAllow, kAllow},
      {"int 0x80 open O_RDWR|O_TRUNC", open1(i386, 5, O_RDWR | O_TRUNC), kAllow, kAllow},
      {"int 0x80 openat O_WRONLY|O_TRUNC", open2(i386, 295, O_WRONLY | O_TRUNC), kAllow, kAllow},
      {"open_by_handle_at O_RDWR|O_TRUNC", open2(x64, 304, O_RDWR | O_TRUNC), kAllow, kAllow},
      {"creat", open1(x64, 85, 0644), kAllow, kAllow},
      {"ftruncate", call(x64, 77, 0), kAllow, kAllow},
      {"x32 ftruncate", call(x64, kX32 | 77, 0), kAllow, kAllow},
      {"int 0x80 ftruncate", call(i386, 93, 0), kAllow, kAllow},
      {"int 0x80 ftruncate64", call(i386, 194, 0), kAllow, kAllow},
      // Plain opens, and O_TRUNC where the call does not read it.
      {"open O_RDONLY", open1(x64, 2, O_RDONLY | O_CLOEXEC), kAllow, kAllow},
      {"openat O_RDONLY|O_DIRECTORY", open2(x64, 257, O_RDONLY | O_DIRECTORY), kAllow, kAllow},
      {"openat O_RDONLY, O_TRUNC's bit in the path's address", open2(x64, 257, O_RDONLY), kAllow, kAllow},
      {"open O_RDONLY, O_TRUNC in the high half only", open1(x64, 2, std::uint64_t{O_TRUNC} << 32), kAllow, kAllow},
      {"int 0x80 open O_RDONLY", open1(i386, 5, O_RDONLY), kAllow, kAllow},
      {"int 0x80 openat O_RDONLY", open2(i386, 295, O_RDONLY), kAllow, kAllow},
      // Near misses: the numbers of one entry on another.
      {"x86-64 call 92 (chown)", call(x64, 92, 0), kAllow, kAllow},
      {"x86-64 call 193", call(x64, 193, 0), kAllow, kAllow},
      {"x86-64 call 5 (fstat), O_TRUNC as second argument", open1(x64, 5, rdTrunc), kAllow, kAllow},
      {"x86-64 call 295 (preadv)", open2(x64, 295, rdTrunc), kAllow, kAllow},
      {"x86-64 call 342", open2(x64, 342, rdTrunc), kAllow, kAllow},
      {"int 0x80 call 76 (getrlimit)", call(i386, 76, 0), kAllow, kAllow},
      {"int 0x80 call 2 (fork)", open1(i386, 2, rdTrunc), kAllow, kAllow},
      {"int 0x80 call 257", open2(i386, 257, rdTrunc), kAllow, kAllow},
      {"int 0x80 call 304", open2(i386, 304, rdTrunc), kAllow, kAllow},
      {"x32 call 92", call(x64, kX32 | 92, 0), kAllow, kAllow},
      {"x32 call 5", open1(x64, kX32 | 5, rdTrunc), kAllow, kAllow},
      {"x32 call 295", open2(x64, kX32 | 295, rdTrunc), kAllow, kAllow},
      {"x32 read", call(x64, kX32 | 0, rdTrunc), kAllow, kAllow},
  };
  expectRows(rows);
}

// The console's keyboard and font requests that change what a key types or
// how the console shows text, in every program and on every entry, whatever
// the upper half holds; the requests that read them, and their
// neighbours, pass.
TEST(TerminalGuard, AnswersPerConsoleRequest) {
  struct Request {
    const char* name;
    // 0 marks the one row whose request is built in the loop below, with a number in the upper
    // half only.
    std::uint32_t value;
    bool refused;
  };
  // Refused numbers lie between ones that must pass: in the kernel's header KDGKBENT is 0x4B46,
  // KDSKBENT 0x4B47 and KDGKBSENT 0x4B48. A program that refused a whole range to save
  // instructions would fail on these neighbours.
  const Request requests[] = {
      {"KDSKBENT", consoleKDSKBENT, true},
      {"KDSKBSENT", consoleKDSKBSENT, true},
      {"KDSETKEYCODE", consoleKDSETKEYCODE, true},
      {"KDSKBMODE", consoleKDSKBMODE, true},
      {"KDSKBMETA", consoleKDSKBMETA, true},
      {"KDSKBLED", consoleKDSKBLED, true},
      {"KDSKBDIACR", consoleKDSKBDIACR, true},
      {"KDSKBDIACRUC", consoleKDSKBDIACRUC, true},
      {"KDSIGACCEPT", consoleKDSIGACCEPT, true},
      {"PIO_FONT", consolePIO_FONT, true},
      {"PIO_FONTX", consolePIO_FONTX, true},
      {"PIO_FONTRESET", consolePIO_FONTRESET, true},
      {"KDFONTOP", consoleKDFONTOP, true},
      {"PIO_SCRNMAP", consolePIO_SCRNMAP, true},
      {"PIO_UNISCRNMAP", consolePIO_UNISCRNMAP, true},
      {"PIO_UNIMAP", consolePIO_UNIMAP, true},
      {"PIO_UNIMAPCLR", consolePIO_UNIMAPCLR, true},
      {"VT_SETMODE", consoleVT_SETMODE, true},
      // Reading them, and what lies next to them.
      {"KDGKBENT", 0x4B46, false},
      {"KDGKBSENT", 0x4B48, false},
      {"KDGETKEYCODE", 0x4B4C, false},
      {"KDGKBMODE", 0x4B44, false},
      {"KDGKBMETA", 0x4B62, false},
      {"KDGKBLED", 0x4B64, false},
      {"KDGKBDIACR", 0x4B4A, false},
      {"KDGKBDIACRUC", 0x4BFA, false},
      {"GIO_FONT", 0x4B60, false},
      {"GIO_FONTX", 0x4B6B, false},
      {"GIO_SCRNMAP", 0x4B40, false},
      {"GIO_UNISCRNMAP", 0x4B69, false},
      {"GIO_UNIMAP", 0x4B66, false},
      {"KDGETMODE", 0x4B3B, false},
      {"KDGKBTYPE", 0x4B33, false},
      {"VT_GETMODE", 0x5601, false},
      {"VT_GETSTATE", 0x5603, false},
      {"VT_OPENQRY", 0x5600, false},
      {"above the range", 0x4BFC, false},
      {"KDSKBENT's number in the high half only", 0, false},
  };
  struct Entry {
    const char* name;
    std::uint32_t arch;
    int nr;
  };
  const Entry entries[] = {
      {"x86-64", x64, 16}, {"x32", x64, kX32 | 514}, {"x32 bit on 16", x64, kX32 | 16},
      {"int 0x80", i386, 54}};
  // Built once and reused: each request is put 24 times, over four entries, two upper halves and
  // three programs.
  const auto programs = {terminalGuardProgram(false), terminalGuardProgram(true),
                         fallbackGuardProgram()};
  for (const Request& q : requests) {
    for (const Entry& e : entries) {
      for (const std::uint64_t high : {std::uint64_t{0}, std::uint64_t{0xFFFFFFFF00000000}}) {
        SCOPED_TRACE(std::string(q.name) + " on " + e.name + (high ? ", high bits set" : ""));
        std::uint64_t request = high | q.value;
        // With KDSKBENT at 0x4B47 this gives 0x4B4700000000, whose low half is 0. The kernel would
        // see request 0, so the programs have to pass it; matching on the upper half would be a
        // false refusal.
        if (q.value == 0) request = std::uint64_t{consoleKDSKBENT} << 32;
        for (const auto& prog : programs)
          EXPECT_EQ(runFilter(prog, call(e.arch, e.nr, request)), q.refused ? kEperm : kAllow);
      }
    }
  }
}

// The fallback's program: no unix socket but a stream or seqpacket pair,
// no io_uring, on every entry; every other family, and the programs for
// the Landlock road, unchanged.
TEST(TerminalGuard, FallbackRefusesUnixSockets) {
  // The trailing underscore is needed since GNU compilers predefine unix as a macro outside strict
  // standard mode. The values are 64 bits wide so that unix_ << 32 and the high-bit rows are
  // formed without losing bits.
  const std::uint64_t unix_ = AF_UNIX, stream = SOCK_STREAM, dgram = SOCK_DGRAM,
                      seqpacket = SOCK_SEQPACKET, flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
  // In the fallback a unix socket is refused whatever its type. For a unix pair, the type is
  // judged with SOCK_NONBLOCK and SOCK_CLOEXEC taken off: stream | flags is 0x80801, leaves 1 and
  // passes, while stream | 0x40 leaves 0x41 and is refused. A datagram pair is refused since
  // sendto on one end can still name another socket's address. socketcall shows only its sub-call
  // number, so 1 and 8 are refused for all families, and 3 and 11 pass because they create no
  // socket.
  const Row rows[] = {
      {"socket unix stream", sock(x64, 41, unix_, stream), kAllow, kAllow, kEacces},
      {"socket unix stream, flags", sock(x64, 41, unix_, stream | flags), kAllow, kAllow, kEacces},
      {"socket unix datagram", sock(x64, 41, unix_, dgram), kAllow, kAllow, kEacces},
      {"socket unix seqpacket", sock(x64, 41, unix_, seqpacket), kAllow, kAllow, kEacces},
      {"socket unix, high bits in the family", sock(x64, 41, 0x100000000 | unix_, stream),
       kAllow, kAllow, kEacces},
      {"x32 socket unix", sock(x64, kX32 | 41, unix_, stream), kAllow, kAllow, kEacces},
      {"int 0x80 socket unix", sock(i386, 359, unix_, dgram), kAllow, kAllow, kEacces},
      {"socketpair unix datagram", sock(x64, 53, unix_, dgram), kAllow, kAllow, kEacces},
      {"socketpair unix datagram, flags", sock(x64, 53, unix_, dgram | flags), kAllow, kAllow,
       kEacces},
      {"socketpair unix raw", sock(x64, 53, unix_, SOCK_RAW), kAllow, kAllow, kEacces},
      {"socketpair unix, unknown flag", sock(x64, 53, unix_, stream | 0x40), kAllow, kAllow,
       kEacces},
      {"x32 socketpair unix datagram", sock(x64, kX32 | 53, unix_, dgram | SOCK_CLOEXEC),
       kAllow, kAllow, kEacces},
      {"int 0x80 socketpair unix datagram", sock(i386, 360, unix_, dgram), kAllow, kAllow,
       kEacces},
      // socketcall's arguments lie behind a pointer: every socket and pair.
      {"int 0x80 socketcall SYS_SOCKET", sock(i386, 102, 1, 0x7ffc0400), kAllow, kAllow,
       kEacces},
      {"int 0x80 socketcall SYS_SOCKETPAIR", sock(i386, 102, 8, 0x7ffc0400), kAllow, kAllow,
       kEacces},
      {"int 0x80 socketcall SYS_SOCKET, high bits", sock(i386, 102, 0x100000001, 0x7ffc0400),
       kAllow, kAllow, kEacces},
      {"int 0x80 socketcall SYS_CONNECT", sock(i386, 102, 3, 0x7ffc0400), kAllow, kAllow},
      {"int 0x80 socketcall SYS_SENDTO", sock(i386, 102, 11, 0x7ffc0400), kAllow, kAllow},
      // Pairs that cannot address a send, and other families, pass.
      {"socketpair unix stream", sock(x64, 53, unix_, stream), kAllow, kAllow},
      {"socketpair unix stream, flags", sock(x64, 53, unix_, stream | flags), kAllow, kAllow},
      {"socketpair unix seqpacket, nonblocking", sock(x64, 53, unix_, seqpacket | SOCK_NONBLOCK),
       kAllow, kAllow},
      {"socketpair unix stream, high bits in the type", sock(x64, 53, unix_, 0x200000000 | stream),
       kAllow, kAllow},
      {"x32 socketpair unix stream", sock(x64, kX32 | 53, unix_, stream), kAllow, kAllow},
      {"int 0x80 socketpair unix seqpacket", sock(i386, 360, unix_, seqpacket), kAllow, kAllow},
      {"socket inet stream", sock(x64, 41, AF_INET, stream), kAllow, kAllow},
      {"socket inet6 datagram", sock(x64, 41, AF_INET6, dgram), kAllow, kAllow},
      {"socket netlink", sock(x64, 41, AF_NETLINK, SOCK_RAW), kAllow, kAllow},
      {"socket unix in the high half only", sock(x64, 41, unix_ << 32, stream), kAllow, kAllow},
      {"socketpair inet datagram", sock(x64, 53, AF_INET, dgram), kAllow, kAllow},
      {"x32 socket inet", sock(x64, kX32 | 41, AF_INET, stream), kAllow, kAllow},
      {"int 0x80 socket inet", sock(i386, 359, AF_INET, dgram), kAllow, kAllow},
      // Near misses: the numbers of one entry on another.
      {"x86-64 call 102 (getuid)", sock(x64, 102, 1, 0), kAllow, kAllow},
      {"x86-64 call 359", sock(x64, 359, unix_, stream), kAllow, kAllow},
      {"x86-64 call 360", sock(x64, 360, unix_, dgram), kAllow, kAllow},
      {"int 0x80 call 41 (dup)", sock(i386, 41, unix_, stream), kAllow, kAllow},
      {"int 0x80 call 53", sock(i386, 53, unix_, dgram), kAllow, kAllow},
      {"x32 call 102", sock(x64, kX32 | 102, 1, 0), kAllow, kAllow},
      {"x32 call 359", sock(x64, kX32 | 359, unix_, stream), kAllow, kAllow},
  };
  expectRows(rows);
}

// The programs are small and use only instructions the kernel's action
// cache can evaluate; every input reaches a return; and only ioctl (and,
// for ABI 1 and 2, the open calls; for the fallback, the socket calls)
// look past the architecture and number, so that the kernel skips the
// program for every other call.
TEST(TerminalGuard, SmallPlainAndCheap) {
  struct Entry {
    std::uint32_t arch;
    int base;
  };
  // base is ORed with each number below 1024, so the second entry covers the x32 range from
  // 0x40000000. Architecture 0 serves as one the programs do not know.
  const Entry entries[] = {{x64, 0}, {x64, kX32}, {i386, 0}, {0, 0}};
  enum Kind { plain, truncating, fallback };
  for (const Kind kind : {plain, truncating, fallback}) {
    SCOPED_TRACE(kind == truncating ? "ABI 1 and 2" : kind == fallback ? "fallback" : "plain");
    const auto prog = kind == fallback ? fallbackGuardProgram()
                                       : terminalGuardProgram(kind == truncating);
    // Upper bounds on the instruction count. A rule added to a program may push it past its bound,
    // and the number here then has to be raised on purpose.
    EXPECT_LE(prog.size(), kind == truncating ? 64u : kind == fallback ? 60u : 37u);
    for (const sock_filter& in : prog) {
      SCOPED_TRACE(std::to_string(in.code) + " " + std::to_string(in.k));
      // The kernel works out in advance which calls a filter always allows, by stepping through it
      // with only the number and architecture known. An instruction it cannot step through, such
      // as a store to scratch memory, ends the attempt, and the filter then runs on each such
      // call.
      const bool known = in.code == (BPF_LD | BPF_W | BPF_ABS) ||
                         in.code == (BPF_JMP | BPF_JEQ | BPF_K) ||
                         in.code == (BPF_JMP | BPF_JGE | BPF_K) ||
                         in.code == (BPF_JMP | BPF_JSET | BPF_K) ||
                         in.code == (BPF_ALU | BPF_AND | BPF_K) ||
                         in.code == (BPF_JMP | BPF_JA) || in.code == (BPF_RET | BPF_K);
      EXPECT_TRUE(known);
    }
    for (const Entry& e : entries) {
      // Holds numbers without the x32 bit, because the loop below adds base itself. For
      // architecture 0 the set stays empty: the answer there must depend on the architecture
      // alone.
      std::set<int> readers;  // the calls whose arguments the program reads
      if (e.arch == x64 && e.base == 0) readers = {16};
      if (e.arch == x64 && e.base == kX32) readers = {16, 514};
      if (e.arch == i386) readers = {54};
      // open, openat and open_by_handle_at, whose flags decide. truncate (76), openat2 (437) and
      // io_uring_setup (425) are answered from the number alone, so listing them here would fail
      // the check below.
      if (kind == truncating && e.arch == x64) readers.insert({2, 257, 304});
      if (kind == truncating && e.arch == i386) readers.insert({5, 295, 342});
      if (kind == fallback && e.arch == x64) readers.insert({41, 53});
      if (kind == fallback && e.arch == i386) readers.insert({359, 360, 102});
      for (int nr = 0; nr < 1024; ++nr) {
        SCOPED_TRACE(std::to_string(e.arch) + " " + std::to_string(e.base | nr));
        // The value goes into both the second and third argument, so one run covers the ioctl
        // request and the flags of open and of openat. TIOCSTI takes the refusing branch of ioctl,
        // O_RDONLY|O_TRUNC that of the open calls, and 0 matches neither; each must reach a
        // return.
        for (const std::uint64_t arg : {std::uint64_t{terminalInjectTIOCSTI},
                                        std::uint64_t{O_RDONLY | O_TRUNC}, std::uint64_t{0}})
          ASSERT_TRUE(runFilter(prog, call(e.arch, e.base | nr, arg, arg)).has_value());
        // With the last argument true, the interpreter is expected to give no value once a program
        // reads a call argument. The check works in both directions: a call missing from readers
        // fails if its arguments are read, and one listed there fails if they are not. For x86-64,
        // number 16 must give no value and number 0 must give one.
        EXPECT_EQ(runFilter(prog, call(e.arch, e.base | nr), true).has_value(),
                  !readers.contains(nr));
      }
    }
  }
}

// The interpreter itself refuses what the kernel would.
TEST(TerminalGuard, InterpreterRefusesBrokenPrograms) {
  // A load with no return after it: execution runs off the end of the program.
  const sock_filter fallsOff[] = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0)};
  // Both branches skip five instructions, so from index 0 the jump lands at 0 + 1 + 5 = 6 in a
  // program of two.
  const sock_filter jumpsPast[] = {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 5, 5),
                                   BPF_STMT(BPF_RET | BPF_K, kAllow)};
  // seccomp_data is 64 bytes long: 4 for the number, 4 for the architecture, 8 for the instruction
  // pointer and 48 for six arguments. The last word a program can load starts at 60, so 64 is the
  // first aligned offset out of range.
  const sock_filter loadsPast[] = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 64),
                                   BPF_STMT(BPF_RET | BPF_K, kAllow)};
  const seccomp_data d = call(AUDIT_ARCH_X86_64, 16);
  EXPECT_EQ(runFilter(fallsOff, d), std::nullopt);
  EXPECT_EQ(runFilter(jumpsPast, d), std::nullopt);
  EXPECT_EQ(runFilter(loadsPast, d), std::nullopt);
}

}  // namespace
