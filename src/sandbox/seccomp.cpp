#include "sandbox/seccomp.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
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

constexpr unsigned kArchOffset = offsetof(seccomp_data, arch);
constexpr unsigned kNrOffset = offsetof(seccomp_data, nr);
// The kernel reads an ioctl request and open flags as unsigned or plain
// int: only the low half of the 64-bit argument counts, so only that half
// is compared. A request with high bits set is still TIOCSTI to the kernel.
constexpr unsigned argLow(unsigned index) {
  return offsetof(seccomp_data, args) + 8 * index;
}

constexpr unsigned kX32Bit = 0x40000000;

// The numbers of the calls the guard looks at, per entry. x86-64 and x32
// share most (x32 with the x32 bit added), but x32's ioctl is 514; 16 with
// the x32 bit is x86-64's own ioctl, which the kernel refuses to x32
// callers, though the filter runs before that refusal and so covers it as
// well. The 32-bit entry reachable through int 0x80 has numbers of its own,
// and a truncate64 besides.
struct Numbers {
  unsigned ioctl, truncate, open, openat, openByHandleAt, openat2, ioUringSetup, socket,
      socketpair;
};
constexpr Numbers kNative = {16, 76, 2, 257, 304, 437, 425, 41, 53};
constexpr unsigned kIoctlX32 = 514;
constexpr Numbers kI386 = {54, 92, 5, 295, 342, 437, 425, 359, 360};
constexpr unsigned kTruncate64I386 = 193;
// The 32-bit entry's older way into every socket call: the call is its
// first argument, the call's own arguments lie behind a pointer.
constexpr unsigned kSocketcallI386 = 102;
constexpr unsigned kSocketcallSocket = 1;      // SYS_SOCKET
constexpr unsigned kSocketcallSocketpair = 8;  // SYS_SOCKETPAIR

constexpr unsigned kAllow = SECCOMP_RET_ALLOW;
constexpr unsigned kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr unsigned kNoSuchCall = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
constexpr unsigned kNoAccess = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);

constexpr unsigned short kLoad = BPF_LD | BPF_W | BPF_ABS;
constexpr unsigned short kJeq = BPF_JMP | BPF_JEQ | BPF_K;
constexpr unsigned short kJge = BPF_JMP | BPF_JGE | BPF_K;
constexpr unsigned short kJset = BPF_JMP | BPF_JSET | BPF_K;
constexpr unsigned short kJa = BPF_JMP | BPF_JA;
constexpr unsigned short kAnd = BPF_ALU | BPF_AND | BPF_K;
constexpr unsigned short kRet = BPF_RET | BPF_K;

// Jump targets by name; the assembler below turns them into the offsets
// classic BPF counts from the next instruction.
enum Label : int {
  next = -1,
  allow,
  refuse,
  noSuchCall,
  entry32,
  x32,
  request,
  flagsArg1,
  flagsArg2,
  openFlags,
  accessOdd,
  noAccess,
  unixSocket,
  unixPair,
  socketMultiplexer,
  console,
  labelCount
};

// One instruction, or (mark >= 0) the place of a label.
struct Op {
  unsigned short code;
  unsigned k;
  Label jt, jf;
  int mark;
};
constexpr Op at(Label l) { return {0, 0, next, next, l}; }
constexpr Op load(unsigned offset) { return {kLoad, offset, next, next, -1}; }
constexpr Op jeq(unsigned k, Label jt, Label jf = next) { return {kJeq, k, jt, jf, -1}; }
constexpr Op jge(unsigned k, Label jt, Label jf = next) { return {kJge, k, jt, jf, -1}; }
constexpr Op jset(unsigned k, Label jt, Label jf = next) { return {kJset, k, jt, jf, -1}; }
constexpr Op ja(Label to) { return {kJa, 0, to, next, -1}; }
constexpr Op ret(unsigned k) { return {kRet, k, next, next, -1}; }
constexpr Op andK(unsigned k) { return {kAnd, k, next, next, -1}; }

template <std::size_t M>
constexpr std::size_t countInstructions(const std::array<Op, M>& ops) {
  std::size_t n = 0;
  for (const Op& op : ops) n += op.mark < 0 ? 1 : 0;
  return n;
}

// Resolves the labels; a jump backwards, too far or to a label never
// placed stops the compilation.
template <std::size_t N, std::size_t M>
constexpr std::array<sock_filter, N> assemble(const std::array<Op, M>& ops) {
  std::array<int, labelCount> place{};
  place.fill(-1);
  int pc = 0;
  for (const Op& op : ops) {
    if (op.mark >= 0)
      place[static_cast<std::size_t>(op.mark)] = pc;
    else
      ++pc;
  }
  std::array<sock_filter, N> out{};
  pc = 0;
  for (const Op& op : ops) {
    if (op.mark >= 0) continue;
    const auto offset = [&](Label l) -> unsigned {
      if (l == next) return 0;
      const int target = place[static_cast<std::size_t>(l)];
      if (target <= pc || target - pc - 1 > 255) throw "jump out of reach";
      return static_cast<unsigned>(target - pc - 1);
    };
    sock_filter& in = out[static_cast<std::size_t>(pc)];
    in.code = op.code;
    if (op.code == kJa) {
      in.k = offset(op.jt);
    } else {
      in.k = op.k;
      in.jt = static_cast<unsigned char>(offset(op.jt));
      in.jf = static_cast<unsigned char>(offset(op.jf));
    }
    ++pc;
  }
  return out;
}

template <std::size_t A, std::size_t B>
constexpr std::array<Op, A + B> concat(const std::array<Op, A>& a, const std::array<Op, B>& b) {
  std::array<Op, A + B> out{};
  for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
  return out;
}

// How every program ends: the ioctl requests refused, then the verdicts.
// Every program shares it, so a request added here is refused on every
// kernel and on both roads. The console's keyboard and font requests all
// lie in one range, so other requests pass it with two comparisons.
constexpr auto kRequests = std::to_array<Op>({
    at(request),
    load(argLow(1)),
    jeq(terminalInjectTIOCSTI, refuse),
    jeq(terminalInjectTIOCLINUX, refuse),
    jeq(terminalTakeTIOCSETD, refuse),
    jeq(terminalTakeTIOCCONS, refuse),
    jeq(consoleVT_SETMODE, refuse),
    jge(consoleRequestsFirst, next, allow),
    jge(consoleRequestsLast + 1, allow, console),
    at(console),
    jeq(consoleKDSKBENT, refuse),
    jeq(consoleKDSKBSENT, refuse),
    jeq(consoleKDSETKEYCODE, refuse),
    jeq(consoleKDSKBMODE, refuse),
    jeq(consoleKDSKBMETA, refuse),
    jeq(consoleKDSKBLED, refuse),
    jeq(consoleKDSKBDIACR, refuse),
    jeq(consoleKDSKBDIACRUC, refuse),
    jeq(consoleKDSIGACCEPT, refuse),
    jeq(consolePIO_FONT, refuse),
    jeq(consolePIO_FONTX, refuse),
    jeq(consolePIO_FONTRESET, refuse),
    jeq(consoleKDFONTOP, refuse),
    jeq(consolePIO_SCRNMAP, refuse),
    jeq(consolePIO_UNISCRNMAP, refuse),
    jeq(consolePIO_UNIMAP, refuse),
    jeq(consolePIO_UNIMAPCLR, refuse, allow),
    at(allow),
    ret(kAllow),
    at(refuse),
    ret(kRefuse),
});

// Only the architecture and the call number decide for every call but
// ioctl, so kernels that cache constant filter results skip the program
// for them entirely.
constexpr auto kGuard = concat(std::to_array<Op>({
    load(kArchOffset),
    jeq(AUDIT_ARCH_X86_64, next, entry32),
    load(kNrOffset),
    jeq(kNative.ioctl, request),
    jge(kX32Bit, next, allow),
    jeq(kX32Bit | kIoctlX32, request),
    jeq(kX32Bit | kNative.ioctl, request, allow),
    at(entry32),
    jeq(AUDIT_ARCH_I386, next, refuse),
    load(kNrOffset),
    jeq(kI386.ioctl, request, allow),
}), kRequests);

// The same, and truncation by path refused. Only ioctl and the open calls
// look at an argument; truncate, openat2 and io_uring_setup are decided on
// their number like every other call.
constexpr auto kGuardRefusingTruncation = concat(std::to_array<Op>({
    load(kArchOffset),
    jeq(AUDIT_ARCH_X86_64, next, entry32),
    load(kNrOffset),
    jge(kX32Bit, x32),
    jeq(kNative.ioctl, request),
    jeq(kNative.truncate, refuse),
    jeq(kNative.open, flagsArg1),
    jeq(kNative.openat, flagsArg2),
    jeq(kNative.openByHandleAt, flagsArg2),
    jeq(kNative.openat2, noSuchCall),
    jeq(kNative.ioUringSetup, noSuchCall, allow),
    at(x32),
    jeq(kX32Bit | kIoctlX32, request),
    jeq(kX32Bit | kNative.ioctl, request),
    jeq(kX32Bit | kNative.truncate, refuse),
    jeq(kX32Bit | kNative.open, flagsArg1),
    jeq(kX32Bit | kNative.openat, flagsArg2),
    jeq(kX32Bit | kNative.openByHandleAt, flagsArg2),
    jeq(kX32Bit | kNative.openat2, noSuchCall),
    jeq(kX32Bit | kNative.ioUringSetup, noSuchCall, allow),
    at(entry32),
    jeq(AUDIT_ARCH_I386, next, refuse),
    load(kNrOffset),
    jeq(kI386.ioctl, request),
    jeq(kI386.truncate, refuse),
    jeq(kTruncate64I386, refuse),
    jeq(kI386.open, flagsArg1),
    jeq(kI386.openat, flagsArg2),
    jeq(kI386.openByHandleAt, flagsArg2),
    jeq(kI386.openat2, noSuchCall),
    jeq(kI386.ioUringSetup, noSuchCall, allow),
    // open's flags are its second argument; openat's and
    // open_by_handle_at's their third. O_TRUNC truncates whatever the
    // access mode, but Landlock checks the write right only for a file
    // opened for writing, O_WRONLY (1) or O_RDWR (2): the modes 0 and 3
    // are refused with O_TRUNC.
    at(flagsArg1),
    load(argLow(1)),
    ja(openFlags),
    at(flagsArg2),
    load(argLow(2)),
    at(openFlags),
    jset(O_TRUNC, next, allow),
    jset(1, accessOdd),
    jset(2, allow, refuse),
    at(accessOdd),
    jset(2, refuse, allow),
    at(noSuchCall),
    ret(kNoSuchCall),
}), kRequests);

// The guard handed to bwrap, which confines with read-only binds rather
// than Landlock and so can neither refuse named sockets made outside nor
// tell them from the command's own: no unix socket is made but a connected
// pair of stream or seqpacket sockets, whose ends cannot address a send.
// A datagram pair could send to any named socket; io_uring could make and
// connect sockets beyond the filter's sight. The 32-bit entry's socketcall
// hides the family behind a pointer, so every socket and socketpair made
// through it is refused.
constexpr auto kGuardWithoutSockets = concat(std::to_array<Op>({
    load(kArchOffset),
    jeq(AUDIT_ARCH_X86_64, next, entry32),
    load(kNrOffset),
    jge(kX32Bit, x32),
    jeq(kNative.ioctl, request),
    jeq(kNative.socket, unixSocket),
    jeq(kNative.socketpair, unixPair),
    jeq(kNative.ioUringSetup, noSuchCall, allow),
    at(x32),
    jeq(kX32Bit | kIoctlX32, request),
    jeq(kX32Bit | kNative.ioctl, request),
    jeq(kX32Bit | kNative.socket, unixSocket),
    jeq(kX32Bit | kNative.socketpair, unixPair),
    jeq(kX32Bit | kNative.ioUringSetup, noSuchCall, allow),
    at(entry32),
    jeq(AUDIT_ARCH_I386, next, refuse),
    load(kNrOffset),
    jeq(kI386.ioctl, request),
    jeq(kI386.socket, unixSocket),
    jeq(kI386.socketpair, unixPair),
    jeq(kSocketcallI386, socketMultiplexer),
    jeq(kI386.ioUringSetup, noSuchCall, allow),
    // The family is the first argument of both; the kernel reads it as an
    // int, as it does the type.
    at(unixSocket),
    load(argLow(0)),
    jeq(AF_UNIX, noAccess, allow),
    at(unixPair),
    load(argLow(0)),
    jeq(AF_UNIX, next, allow),
    load(argLow(1)),
    andK(~unsigned{SOCK_NONBLOCK | SOCK_CLOEXEC}),
    jeq(SOCK_STREAM, allow),
    jeq(SOCK_SEQPACKET, allow, noAccess),
    at(socketMultiplexer),
    load(argLow(0)),
    jeq(kSocketcallSocket, noAccess),
    jeq(kSocketcallSocketpair, noAccess, allow),
    at(noAccess),
    ret(kNoAccess),
    at(noSuchCall),
    ret(kNoSuchCall),
}), kRequests);

constexpr auto kProgram = assemble<countInstructions(kGuard)>(kGuard);
constexpr auto kProgramWithoutSockets =
    assemble<countInstructions(kGuardWithoutSockets)>(kGuardWithoutSockets);
constexpr auto kProgramRefusingTruncation =
    assemble<countInstructions(kGuardRefusingTruncation)>(kGuardRefusingTruncation);

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the low half of an argument is its first word");

}  // namespace

std::span<const sock_filter> terminalGuardProgram(bool refuseTruncate) {
  if (refuseTruncate) return kProgramRefusingTruncation;
  return kProgram;
}

std::span<const sock_filter> fallbackGuardProgram() { return kProgramWithoutSockets; }

Result<void> installTerminalGuard(int landlockAbi) {
  const auto program = terminalGuardProgram(landlockAbi == 1 || landlockAbi == 2);
  sock_fprog prog{static_cast<unsigned short>(program.size()),
                  const_cast<sock_filter*>(program.data())};
  // Some kernels (before 5.16, or booted with spec_store_bypass_disable=
  // seccomp) would also turn on speculation mitigations for a process that
  // installs a filter, slowing the whole command down; the guard is not
  // meant to change anything but the calls it refuses.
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
  const auto* bytes = reinterpret_cast<const char*>(kProgramWithoutSockets.data());
  const std::size_t size = kProgramWithoutSockets.size() * sizeof(sock_filter);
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
