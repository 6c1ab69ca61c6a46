// A guard that keeps a confined command from taking over the caller's
// terminal: a seccomp filter that refuses the ioctl requests that push input
// into a terminal (TIOCSTI, TIOCLINUX), change its line discipline
// (TIOCSETD) or redirect the console to it (TIOCCONS), and lets everything
// else pass. On Landlock ABIs that cannot refuse truncation themselves
// (1 and 2) it also refuses the calls that truncate by path. It is no
// system-call policy beyond that.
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

// The filter program, classic BPF over struct seccomp_data. For the
// native architecture, its x32 calls and its 32-bit compat calls, ioctl
// with any of the four requests (compared on the low 32 bits, as the kernel
// reads it) returns EPERM. With `refuseTruncate`, in addition and on the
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

// The program without the truncation rules, for bwrap's --seccomp (its
// read-only binds refuse truncation): the read end of a pipe that holds the
// raw instructions and nothing after them (the write end is closed). The
// descriptor is inherited across exec, so that bwrap can read it; bwrap
// closes it once read. The error names the step.
Result<Fd> terminalGuardPipe();

}  // namespace sandbox
