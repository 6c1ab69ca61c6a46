// The socket broker: below Landlock ABI 9 the kernel cannot refuse named
// sockets made outside, so the launcher stays the command's parent and
// performs the command's connect and bind itself, deciding on descriptors
// it took from the command and on the file it opened, never on memory the
// command can still change. On ABI 1 to 5 it also decides which processes
// the command may signal; on ABI 1 to 8, which it may renice or set limits
// for. Everything that happens to a connect is in broker.cpp.
//
// The decisions are pure functions over facts gathered by the broker, so
// that they can be tabled in tests.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/paths.h"
#include "sandbox/plan.h"

namespace sandbox {

// Whether a launch under Landlock `abi` runs the broker (1 to 8; never on
// the fallback, 0, nor from ABI 9, where the kernel decides).
bool brokerRuns(int abi);

// Who decides named sockets on a launch under `abi` (0: the fallback), for
// the report and --version: "broker", "kernel (ABI 9)", "refused (fallback)".
std::string namedSocketsDecidedBy(int abi);

// A place the command may reach named sockets beneath (its real path) and,
// for an entry the caller listed, the entry's own identity.
struct SocketPlace {
  std::string place;
  std::optional<FileId> id;
};

// What named sockets the command may reach: beneath the worktree and the
// caller's extra entries, or an entry itself.
struct SocketPolicy {
  int abi = 0;
  std::vector<SocketPlace> places;
};

// The policy for a launch: the plan's worktree and the extra entries it
// kept.
SocketPolicy socketPolicyFor(const LaunchPlan& plan, int abi);

// Whether the absolute, clean path `place` is `dir` or lies beneath it.
bool placeBeneath(const std::string& place, const std::string& dir);

// A named socket file the command asks to connect to, as the broker found
// it: where its opened descriptor lies, its identity, and whether a socket
// the command bound under this broker still listens on it.
struct NamedSocketFacts {
  std::string place;
  FileId id;
  bool boundByCommand = false;
};

// 0 when the command may connect to it; otherwise the error it gets
// (EACCES, as Landlock ABI 9 answers).
int decideNamedConnect(const SocketPolicy& policy, const NamedSocketFacts& facts);

// For an abstract name: 0 when the broker performs the connect (from ABI 6
// the kernel's scope then decides, since the broker shares the command's
// domain), EPERM when it is a name the command did not bind on ABI 1 to 5.
int decideAbstractConnect(int abi, bool boundByCommand);

// The processes a signal, a limit or a priority is aimed at.
enum class TargetKind : std::uint8_t {
  process,       // one process or thread, by id
  group,         // every process of a process group
  everyProcess,  // kill(-1): every process the caller may signal
  user,          // every process of a user (setpriority PRIO_USER)
};

// 0 when every process in `inside` is inside the command's tree (true) or
// the target names nothing (an empty list: the kernel answers ESRCH), EPERM
// when any is outside; every process and every user always EPERM.
int decideProcessTarget(TargetKind kind, const std::vector<bool>& inside);

// Whether `pid` is the broker or one of its descendants, following
// `parentOf` (which answers 0 for a process that is gone or has no parent)
// at most a few thousand steps.
bool processInside(pid_t pid, pid_t broker, const std::function<pid_t(pid_t)>& parentOf);

// What a notification asks for.
enum class BrokerCall : std::uint8_t {
  none,        // not one the broker handles: answered ENOSYS
  connect,
  bind,
  kill,          // kill(pid, sig): pid > 0, 0, -1 or -pgid
  threadKill,    // tkill(tid, sig), rt_sigqueueinfo(tgid, ...)
  tgKill,        // tgkill(tgid, tid, ...), rt_tgsigqueueinfo(tgid, tid, ...)
  pidfdSignal,   // pidfd_send_signal(pidfd, sig, info, flags)
  prlimit,       // prlimit64(pid, ...)
  setPriority,   // setpriority(which, who, prio)
};

// The call behind an architecture (AUDIT_ARCH_*) and a number.
BrokerCall brokerCallFor(std::uint32_t arch, int nr);

// The filter the command runs under when the broker runs for `abi`: connect
// and bind go to the broker on every entry (x86-64, x32 and i386; i386's
// socketcall is refused with EACCES for socket, bind, connect and
// socketpair, whose arguments it keeps in memory); unix sockets other than
// stream and seqpacket are refused with EACCES; io_uring_setup answers
// ENOSYS; a filter with a listener of its own is refused with EACCES; on
// ABI 1 to 5 signals, and on 1 to 8 prlimit64 and setpriority aimed at
// another process, go to the broker.
std::vector<struct sock_filter> brokerFilterProgram(int abi);

// Starts the broker for `policy`. Returns only in the child, which is then
// under the broker's filter and goes on to execute the command; the parent
// becomes the broker and ends as the command did. An error means nothing
// runs: the launch must fail.
Result<void> startBroker(const SocketPolicy& policy);

// The caller's own sockets for tmux, screen and ssh-agent that lie in /tmp,
// where a confined command could replace them: from TMUX, STY,
// SSH_AUTH_SOCK and /tmp/tmux-UID.
std::vector<std::string> callerSocketsInTmp(const EnvList& env);

}  // namespace sandbox
