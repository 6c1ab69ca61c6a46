// A guard that keeps a confined command from typing into the caller's
// terminal: a seccomp filter that refuses the two ioctl requests that push
// input into a terminal (TIOCSTI, TIOCLINUX) and lets everything else pass.
// It is no system-call policy beyond that.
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

// The filter program, classic BPF over struct seccomp_data. For the
// native architecture, its x32 calls and its 32-bit compat calls, ioctl
// with either request (compared on the low 32 bits, as the kernel reads
// it) returns EPERM; every other call is allowed. A call of an
// architecture the program does not know also returns EPERM.
std::span<const sock_filter> terminalGuardProgram();

// Installs the program on the calling thread with seccomp(2), leaving the
// process's speculation mitigations as they were. It stays for everything
// the thread executes; no-new-privileges must already be set, unless the
// caller holds CAP_SYS_ADMIN. The error names the step.
Result<void> installTerminalGuard();

// The program for bwrap's --seccomp: the read end of a pipe that holds the
// raw instructions and nothing after them (the write end is closed). The
// descriptor is inherited across exec, so that bwrap can read it; bwrap
// closes it once read. The error names the step.
Result<Fd> terminalGuardPipe();

}  // namespace sandbox
