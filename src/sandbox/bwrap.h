// Confinement through the bwrap program, for kernels without Landlock.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/paths.h"
#include "sandbox/plan.h"
#include "sandbox/report.h"
#include "sandbox/worktree.h"

namespace sandbox {

// A variable handed on to the command through bwrap's "--setenv".
struct SetEnv {
  std::string name;
  std::string value;
};

// One writable bind handed to bwrap: "--bind-fd" with a checked
// descriptor's number, so that bwrap binds the very file that was checked,
// or "--dev-bind" with a name, only for a device in a place no run can
// write (bwrap has no descriptor form that keeps device access).
struct BwrapBind {
  std::string option;
  std::string source;
  std::string dest;
  bool operator==(const BwrapBind&) const = default;
};

// The whole argument vector for bwrap, element 0 included: a read-only
// root, a private /dev, the worktree's bind (none when it is missing or
// lies in /tmp or an extra entry), writable binds of /tmp and /dev/null, a
// private process namespace with a read-only /proc, no capabilities, death
// with the launcher, the seccomp program to be read from descriptor
// `seccompFd`, `binds` (the git paths, then the extra entries), one
// "--setenv" NAME VALUE per entry of `setenv`, "--chdir" `cwd`, then "--"
// and the command unchanged.
std::vector<std::string> buildBwrapArgv(const std::optional<BwrapBind>& worktree,
                                        const std::vector<BwrapBind>& binds, int seccompFd,
                                        const std::vector<SetEnv>& setenv,
                                        const std::string& cwd,
                                        const std::vector<std::string>& cmdArgs);

// A place the fallback would bind writable, as the plan checked it.
struct BindCandidate {
  // "always", "worktree", "git path" or "extra", and the name reports use.
  std::string kind;
  std::string name;
  // Where it lies, as the kernel names it: bwrap mounts it there.
  std::string dest;
  // The checked descriptor, its identity, and the identities of the
  // directories above it up to the root (its own first).
  int fd = -1;
  FileId id;
  std::vector<FileId> upward;
  // A device in a place no run can write: bound by name with device access.
  // For "always", whether it is bound with device access.
  bool devByName = false;
  // Why it is not bound at all, decided before (missing, provided by the
  // private /dev); empty for a candidate.
  std::string skipped;
};

// What the fallback does with each candidate, in order, given what each destination leads to now (`leadsTo`, one
// per candidate). A candidate whose destination leads elsewhere, or
// nowhere, since the check is left out; one that lies in another place
// bound writable (itself or below it; the earlier of two that are the
// same) is writable through that bind already and is not bound again, so
// that no name below a writable place is ever handed to bwrap. "always"
// candidates are bound by name in any case and serve as places others may
// lie in; `skipped` ones are only reported. With a `report`, each decision
// goes to it, in the candidates' order.
struct BindChoice {
  std::optional<BwrapBind> bind;  // nothing: not bound
  bool changed = false;           // left out because it changed
  bool operator==(const BindChoice&) const = default;
};
std::vector<BindChoice> chooseBinds(const std::vector<BindCandidate>& candidates,
                                    const std::vector<Result<FileId>>& leadsTo,
                                    const Reporter& report = {});

// `env` split for a program that must not be steered before the
// confinement: the entries without the variables the C library ignores for
// privileged programs (names starting with "LD_" or "MALLOC_", GCONV_PATH,
// GLIBC_TUNABLES, LOCPATH, NLSPATH, TZDIR and the rest), for bwrap itself,
// and those variables in the order met, for the command.
struct UnsecureSplit {
  EnvList clean;
  std::vector<SetEnv> withheld;
};
UnsecureSplit splitUnsecureVars(const EnvList& env);

// Whether the private /dev that bwrap mounts already provides `path`, so
// that binding the host's over it would only break it: the pseudo-terminal
// multiplexer and its devpts instance.
bool providedByPrivateDev(const std::string& path);

// The directories searched for bwrap, in order: the system's own, as sudo
// and cron use them. The caller's PATH is never searched: it often holds
// directories a confined command could write (a .venv/bin, a
// node_modules/.bin, in this worktree or another).
inline constexpr std::string_view kBwrapDirs =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// One element of a candidate's resolved path as examined: its status
// without following a link, and whether it is one of this launch's
// writable places.
struct PathElement {
  std::string path;
  uid_t owner = 0;
  mode_t mode = 0;  // type and permission bits
  bool writable = false;
};

// Whether a device whose resolved path has `elements` (the root first, the
// device last) lies where no run can change the name: every directory
// above it is owned by root, writable by no one else and not a writable
// place of this launch.
bool deviceNameTrusted(const std::vector<PathElement>& elements);

// Why a bwrap whose resolved path has `elements` (the root first, the file
// last) is not to be trusted; nothing when it is. It is trusted when no
// element is a writable place of this launch (nor, then, lies below one),
// the last is a regular file, every other a directory, and each is owned
// by root and writable by no one else: only root outside any sandbox could
// have put it there or can change it. An element that is a link means the
// path changed while it was examined.
std::optional<std::string> untrustedBecause(const std::vector<PathElement>& elements);

// The elements of `resolved` (an absolute path without links), examined
// one by one.
Result<std::vector<PathElement>> examinePath(const std::string& resolved,
                                             const std::vector<FileId>& writable);

// The bwrap a launch runs: the first file named bwrap in kBwrapDirs that
// the current user may execute and that is trusted, named by its resolved
// path (what is executed). Each candidate passed over goes to `report`
// with the reason.
Result<std::string> lookupBwrap(const std::vector<FileId>& writable,
                                const Reporter& report = {});

// Why a launch takes the fallback: the kernel has no Landlock, or the
// caller asked for it.
enum class FallbackWhy { landlockUnavailable, asked };

// Replaces the process with bwrap running the command under the terminal
// guard in `cwd`; returns only an error, when the worktree cannot be bound
// as checked, or bwrap cannot be found or executed, or the guard cannot be
// handed over. bwrap starts without the variables of splitUnsecureVars,
// which reach the command through "--setenv", and receives the checked
// descriptors it binds, which it closes before the command starts. With
// the plan's report, each decision (the road and `why` first) and bwrap's
// argument vector go to it first.
Error fallbackBwrap(const LaunchPlan& plan, const std::vector<std::string>& cmdArgs,
                    const EnvList& env, const std::string& cwd,
                    FallbackWhy why = FallbackWhy::landlockUnavailable);

}  // namespace sandbox
