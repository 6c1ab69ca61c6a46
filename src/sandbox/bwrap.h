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

// The whole argument vector for bwrap, element 0 included: a read-only
// root, a private /dev, writable binds of the worktree, /tmp, /dev/null and
// `gitPaths`, binds keeping device access of `devBindPaths`, a private
// process namespace with a read-only /proc, no capabilities, death with the
// launcher, the seccomp program to be read from descriptor `seccompFd`, one
// "--setenv" NAME VALUE per entry of `setenv`, "--chdir" `cwd`, then "--"
// and the command unchanged.
std::vector<std::string> buildBwrapArgv(const std::string& worktreeDir,
                                        const std::vector<std::string>& gitPaths,
                                        const std::vector<std::string>& devBindPaths,
                                        int seccompFd, const std::vector<SetEnv>& setenv,
                                        const std::string& cwd,
                                        const std::vector<std::string>& cmdArgs);

// The names of the git paths that still lead to the directories checked,
// given what each name leads to now (`leadsTo`, one per path, in order):
// bwrap binds by name, so a name that leads elsewhere, or nowhere, since
// the check is left out.
std::vector<std::string> chooseBindableGitPaths(const std::vector<GitPath>& gitPaths,
                                                const std::vector<Result<FileId>>& leadsTo,
                                                const Reporter& report = {});
// `env` split for a loader that must not be steered: the entries without
// the loader's variables (names starting with "LD_"), for bwrap itself, and
// those variables in the order met, for the command.
struct LoaderSplit {
  EnvList clean;
  std::vector<SetEnv> loader;
};
LoaderSplit splitLoaderVars(const EnvList& env);

// The names of the git paths that still lead to the directories checked:
// bwrap binds by name, so each is looked up again as late as possible.
std::vector<std::string> bindableGitPaths(const std::vector<GitPath>& gitPaths,
                                          const Reporter& report = {});

// Whether the private /dev that bwrap mounts already provides `path`, so
// that binding the host's over it would only break it: the pseudo-terminal
// multiplexer and its devpts instance.
bool providedByPrivateDev(const std::string& path);

// The places of the caller's extra entries that are bound: those opened
// that still lead to what was checked, and that the private /dev does not
// provide.
std::vector<std::string> bindableWritablePaths(const std::vector<ExtraEntry>& extra,
                                               const Reporter& report = {});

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
                                             const std::vector<struct stat>& writable);

// The bwrap a launch runs: the first file named bwrap in kBwrapDirs that
// the current user may execute and that is trusted, named by its resolved
// path (what is executed). Each candidate passed over goes to `report`
// with the reason.
Result<std::string> lookupBwrap(const std::vector<struct stat>& writable,
                                const Reporter& report = {});

// Why a launch takes the fallback: the kernel has no Landlock, or the
// caller asked for it.
enum class FallbackWhy { landlockUnavailable, asked };

// Replaces the process with bwrap running the command under the terminal
// guard in `cwd`; returns only an error, when bwrap cannot be found or
// executed or the guard cannot be handed over. bwrap starts without the
// loader's variables, which reach the command through "--setenv". With the
// plan's report, each decision (the road and `why` first) and bwrap's
// argument vector go to it first.
Error fallbackBwrap(const LaunchPlan& plan, const std::vector<std::string>& cmdArgs,
                    const EnvList& env, const std::string& cwd,
                    FallbackWhy why = FallbackWhy::landlockUnavailable);

}  // namespace sandbox
