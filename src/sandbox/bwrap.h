// Confinement through the bwrap program, for kernels without Landlock.
#pragma once

#include <string>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/paths.h"

namespace sandbox {

// The whole argument vector for bwrap, element 0 included: a read-only
// root, writable binds of the worktree, /tmp, /dev/null and `extraPaths`, a
// private process namespace with a read-only /proc, no capabilities, the
// seccomp program to be read from descriptor `seccompFd`, then "--" and the
// command unchanged.
std::vector<std::string> buildBwrapArgv(const std::string& worktreeDir,
                                        const std::vector<std::string>& extraPaths,
                                        int seccompFd,
                                        const std::vector<std::string>& cmdArgs);

// The extra paths that may be bound: those that resolve where they must,
// and those that cannot be resolved at all (bwrap then reports them).
std::vector<std::string> bindableExtraPaths(const std::vector<ExtraPath>& extraPaths);

// Replaces the process with bwrap running the command under the terminal
// guard; returns only an error, when bwrap cannot be found or executed or
// the guard cannot be handed over.
Error fallbackBwrap(const std::string& worktreeDir,
                    const std::vector<ExtraPath>& extraPaths,
                    const std::vector<std::string>& cmdArgs,
                    const EnvList& env);

}  // namespace sandbox
