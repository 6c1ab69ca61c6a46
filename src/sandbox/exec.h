// Command lookup on PATH and the final exec of the confined command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/paths.h"

namespace sandbox {

// Resolves a command name to an executable file. A name holding "/" is used
// as given; any other is searched along PATH (taken from `env`). Errors read
// `exec: "NAME": REASON`.
//
// `accept`, when given, sees each candidate that qualifies and returns the
// file to run in its place, or nothing to pass it over and search on.
using CandidateFilter = std::function<std::optional<std::string>(const std::string&)>;
Result<std::string> lookupCommand(const std::string& name, const EnvList& env,
                                  const CandidateFilter& accept = {});

// Calls execve with `argv` and `env`; returns only the error when it fails.
// Arguments holding a NUL byte fail with EINVAL without reaching the kernel.
Error execFile(const std::string& file, const std::vector<std::string>& argv,
               const EnvList& env);

// Replaces the process with the command, or prints why not and exits with
// status 127 (not found) or 126 (found but not executable).
[[noreturn]] void execCmd(const std::vector<std::string>& cmdArgs,
                          const EnvList& env);

}  // namespace sandbox
