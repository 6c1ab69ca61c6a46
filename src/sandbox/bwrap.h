// Confinement through the bwrap program, for kernels without Landlock.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/paths.h"
#include "sandbox/worktree.h"

namespace sandbox {

// The whole argument vector for bwrap, element 0 included: a read-only
// root, a private /dev, writable binds of the worktree, /tmp, /dev/null and
// `extraPaths`, a private process namespace with a read-only /proc, no
// capabilities, death with the launcher, then "--" and the command
// unchanged.
std::vector<std::string> buildBwrapArgv(const std::string& worktreeDir,
                                        const std::vector<std::string>& extraPaths,
                                        const std::vector<std::string>& cmdArgs);

// The names of the git paths that still lead to the directories checked:
// bwrap binds by name, so each is checked again as late as possible.
std::vector<std::string> bindableGitPaths(const std::vector<GitPath>& gitPaths);

// The identities of the writable set, to keep bwrap from being run from a
// place an earlier confined command could have written.
std::vector<struct stat> writableIdentities(const std::string& worktreeDir,
                                            const std::vector<GitPath>& gitPaths);

// `candidate` with every link resolved, unless that lies inside one of
// `writable` (or cannot be resolved).
std::optional<std::string> outsideWritable(const std::string& candidate,
                                           const std::vector<struct stat>& writable);

// Replaces the process with bwrap running the command; returns only an
// error, when bwrap cannot be found or executed.
Error fallbackBwrap(const std::string& worktreeDir,
                    const std::vector<GitPath>& gitPaths,
                    const std::vector<std::string>& cmdArgs,
                    const EnvList& env);

}  // namespace sandbox
