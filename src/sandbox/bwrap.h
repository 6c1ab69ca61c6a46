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

// The whole argument vector for bwrap, element 0 included: a read-only
// root, a private /dev, writable binds of the worktree, /tmp, /dev/null and
// `gitPaths`, binds keeping device access of `devBindPaths`, a private
// process namespace with a read-only /proc, no capabilities, death with the
// launcher, the seccomp program to be read from descriptor `seccompFd`, then
// "--" and the command unchanged.
std::vector<std::string> buildBwrapArgv(const std::string& worktreeDir,
                                        const std::vector<std::string>& gitPaths,
                                        const std::vector<std::string>& devBindPaths,
                                        int seccompFd,
                                        const std::vector<std::string>& cmdArgs);

// The names of the git paths that still lead to the directories checked:
// bwrap binds by name, so each is checked again as late as possible.
std::vector<std::string> bindableGitPaths(const std::vector<GitPath>& gitPaths,
                                          const Reporter& report = {});

// Whether the private /dev that bwrap mounts already provides `path`, so
// that binding the host's over it would only break it: the pseudo-terminal
// multiplexer and its devpts instance.
bool providedByPrivateDev(const std::string& path);

// The caller's writable paths that are bound: those that exist and that
// the private /dev does not provide.
std::vector<std::string> bindableWritablePaths(const std::vector<std::string>& writablePaths,
                                               const Reporter& report = {});

// The identities of the plan's writable set, to keep bwrap from being run
// from a place an earlier confined command could have written.
std::vector<struct stat> writableIdentities(const LaunchPlan& plan);

// `candidate` with every link resolved, unless that lies inside one of
// `writable` (or cannot be resolved).
std::optional<std::string> outsideWritable(const std::string& candidate,
                                           const std::vector<struct stat>& writable);

// The bwrap a launch would run: the first on PATH that lies outside
// `writable`.
Result<std::string> lookupBwrap(const EnvList& env, const std::vector<struct stat>& writable);

// Replaces the process with bwrap running the command under the terminal
// guard; returns only an error, when bwrap cannot be found or executed or
// the guard cannot be handed over. With the plan's report, each decision
// and bwrap's argument vector go to it first.
Error fallbackBwrap(const LaunchPlan& plan, const std::vector<std::string>& cmdArgs,
                    const EnvList& env);

}  // namespace sandbox
