// A guard that keeps a confined command from taking over the caller's
// terminal: a seccomp filter that refuses the ioctl requests that push input
// into a terminal (TIOCSTI, TIOCLINUX), change its line discipline
// (TIOCSETD), redirect the console to it (TIOCCONS) or change what the
// virtual console's keys type and how it shows text (keymaps, function-key
// strings, fonts), and lets everything else pass. On Landlock ABIs that
// cannot refuse truncation themselves (1 and 2) it also refuses the calls
// that truncate by path; on the bwrap fallback, making unix sockets that
// could reach a server outside. It is no system-call policy beyond that.
#pragma once

#include <linux/filter.h>

#include <span>

#include "sandbox/error.h"
#include "sandbox/sys.h"

namespace sandbox {

// ioctl requests that inject input: TIOCSTI queues a byte as if typed;
// TIOCLINUX can paste the console selection back as input.
inline constexpr unsigned terminalInjectTIOCSTI = 0x5412;
inline constexpr unsigned terminalInjectTIOCLINUX = 0x541C;
// ioctl requests that take the terminal away from its user: TIOCSETD
// changes the line discipline (N_NULL drops every key typed, and it stays
// after the command ends); TIOCCONS sends the console's output there.
inline constexpr unsigned terminalTakeTIOCSETD = 0x5423;
inline constexpr unsigned terminalTakeTIOCCONS = 0x541D;
// Virtual console requests that outlive the command and change what a key
// types (the keymap, function-key strings, accent tables, the keyboard's
// mode and meta handling, its lock flags, signals from keys) or how the
// console shows text (fonts, screen and Unicode maps), and VT_SETMODE, which
// hands console switching to the caller. The requests that read them pass.
inline constexpr unsigned consoleKDSKBENT = 0x4B47;
inline constexpr unsigned consoleKDSKBSENT = 0x4B49;
inline constexpr unsigned consoleKDSETKEYCODE = 0x4B4D;
inline constexpr unsigned consoleKDSKBMODE = 0x4B45;
inline constexpr unsigned consoleKDSKBMETA = 0x4B63;
inline constexpr unsigned consoleKDSKBLED = 0x4B65;
inline constexpr unsigned consoleKDSKBDIACR = 0x4B4B;
inline constexpr unsigned consoleKDSKBDIACRUC = 0x4BFB;
inline constexpr unsigned consoleKDSIGACCEPT = 0x4B4E;
inline constexpr unsigned consolePIO_FONT = 0x4B61;
inline constexpr unsigned consolePIO_FONTX = 0x4B6C;
inline constexpr unsigned consolePIO_FONTRESET = 0x4B6D;
inline constexpr unsigned consoleKDFONTOP = 0x4B72;
inline constexpr unsigned consolePIO_SCRNMAP = 0x4B41;
inline constexpr unsigned consolePIO_UNISCRNMAP = 0x4B6A;
inline constexpr unsigned consolePIO_UNIMAP = 0x4B67;
inline constexpr unsigned consolePIO_UNIMAPCLR = 0x4B68;
inline constexpr unsigned consoleVT_SETMODE = 0x5602;
// The keyboard and font requests above lie in this range.
inline constexpr unsigned consoleRequestsFirst = 0x4B41;
inline constexpr unsigned consoleRequestsLast = 0x4BFB;

// The filter program, classic BPF over struct seccomp_data. For the
// native architecture, its x32 calls and its 32-bit compat calls, ioctl
// with any of the terminal and console requests above (compared on the low
// 32 bits, as the kernel reads it) returns EPERM. With `refuseTruncate`, in addition and on the
// same three entries: truncate and truncate64 return EPERM; open, openat
// and open_by_handle_at return EPERM when their flags ask for O_TRUNC
// without write access (O_RDONLY, or the no-access mode 3); openat2, whose
// flags lie behind a pointer, and io_uring_setup, whose rings open files
// beyond the filter's sight, return ENOSYS, so that callers fall back to
// openat and plain calls. Every other call is allowed, decided on the
// architecture and number alone. A call of an architecture the program does
// not know returns EPERM.
std::span<const sock_filter> terminalGuardProgram(bool refuseTruncate);

// Installs the program on the calling thread with seccomp(2), leaving the
// process's speculation mitigations as they were; truncation is refused
// when `landlockAbi` (the ABI the Landlock ruleset was built for) is 1 or 2,
// which have no truncate right. It stays for everything the thread
// executes; no-new-privileges must already be set, unless the caller holds
// CAP_SYS_ADMIN. The error names the step.
Result<void> installTerminalGuard(int landlockAbi);

// The program for the bwrap fallback: without the truncation rules (its
// read-only binds refuse truncation), and refusing unix sockets instead,
// since its view cannot refuse reaching a server outside: on the same three
// entries, socket with family AF_UNIX and socketpair of AF_UNIX with any
// type but SOCK_STREAM and SOCK_SEQPACKET (SOCK_NONBLOCK and SOCK_CLOEXEC
// aside) return EACCES; on the 32-bit entry, socketcall's SYS_SOCKET and
// SYS_SOCKETPAIR return EACCES whatever the family, which lies behind a
// pointer; io_uring_setup returns ENOSYS.
std::span<const sock_filter> fallbackGuardProgram();

// fallbackGuardProgram() for bwrap's --seccomp: the read end of a pipe that
// holds the raw instructions and nothing after them (the write end is
// closed). The descriptor is inherited across exec, so that bwrap can read
// it; bwrap closes it once read. The error names the step.
Result<Fd> terminalGuardPipe();

}  // namespace sandbox
