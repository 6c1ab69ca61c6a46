// Command lookup on PATH and the final exec of the confined command.
#pragma once

#include <string>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/paths.h"

namespace sandbox {

// Resolves a command name to an executable file. A name holding "/" is used
// as given; any other is searched along PATH (taken from `env`). Errors read
// `exec: "NAME": REASON`.
Result<std::string> lookupCommand(const std::string& name, const EnvList& env);

// Calls execve with `argv` and `env`; returns only the error when it fails.
// Arguments holding a NUL byte fail with EINVAL without reaching the kernel.
Error execFile(const std::string& file, const std::vector<std::string>& argv,
               const EnvList& env);

// Writes "command not found: NAME" and exits with status 127.
[[noreturn]] void commandNotFound(const std::string& name);

// Replaces the process with the command, or prints why not and exits: with
// status 127 when the lookup finds no file the user may execute (missing,
// without execute permission, a directory), 126 when execve refuses the one
// it found (for example a script whose interpreter is missing, or a command
// line too long).
[[noreturn]] void execCmd(const std::vector<std::string>& cmdArgs,
                          const EnvList& env);

}  // namespace sandbox
