// Confinement through the bwrap program, for kernels without Landlock.
#pragma once

#include <string>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/paths.h"
#include "sandbox/report.h"

namespace sandbox {

// The whole argument vector for bwrap, element 0 included: a read-only
// root with a private /dev, writable binds of the worktree, /tmp, /dev/null
// and `gitPaths`, binds keeping device access of `devBindPaths`, a private
// process namespace with a read-only /proc, no capabilities, then "--" and
// the command unchanged.
std::vector<std::string> buildBwrapArgv(const std::string& worktreeDir,
                                        const std::vector<std::string>& gitPaths,
                                        const std::vector<std::string>& devBindPaths,
                                        const std::vector<std::string>& cmdArgs);

// The git paths that may be bound: those that resolve where they must,
// and those that cannot be resolved at all (bwrap then reports them).
std::vector<std::string> bindableExtraPaths(const std::vector<ExtraPath>& extraPaths,
                                            const Reporter& report = {});

// Whether the private /dev that bwrap mounts already provides `path`
// writable, so that binding the host's over it would only break it: the
// pseudo-terminal multiplexer and its devpts instance.
bool providedByPrivateDev(const std::string& path);

// The caller's writable paths that are bound: those that exist and that
// the private /dev does not provide.
std::vector<std::string> bindableWritablePaths(const std::vector<std::string>& writablePaths,
                                               const Reporter& report = {});

// Replaces the process with bwrap running the command; returns only an
// error, when bwrap cannot be found or executed. With a `report`, each
// decision and bwrap's argument vector go to it first.
Error fallbackBwrap(const std::string& worktreeDir,
                    const std::vector<ExtraPath>& gitPaths,
                    const std::vector<std::string>& writablePaths,
                    const std::vector<std::string>& cmdArgs,
                    const EnvList& env, const Reporter& report = {});

}  // namespace sandbox
