// The caller's mistakes a launch names before it goes on: a worktree or an
// extra writable path that is not there, a variable of the program's that
// it does not know, git metadata a linked worktree needs but does not get,
// a worktree that is only a part of a checkout. Each would otherwise show
// up later as some other program's "Permission denied". None changes what
// is confined or the exit status.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/paths.h"
#include "sandbox/plan.h"

namespace sandbox {

// The variables a caller sets for one launch, besides kWritableVar; never
// read from files.
inline constexpr std::string_view kDebugVar = "MIRVAK_SANDBOX_DEBUG";
inline constexpr std::string_view kFallbackVar = "MIRVAK_SANDBOX_FALLBACK";

// Every variable of the program's own, and the prefix they share: a name
// with that prefix that is none of them is a mistake, most often a typo.
inline constexpr std::string_view kOwnVarPrefix = "MIRVAK_SANDBOX_";
inline constexpr std::array<std::string_view, 3> kOwnVars{kDebugVar, kFallbackVar, kWritableVar};

// One line for each variable in `env` whose name starts with kOwnVarPrefix
// but is none of kOwnVars, naming the ones it knows.
std::vector<std::string> unknownVarWarnings(const EnvList& env);

// The nearest directory above `place` (absolute, clean, every link
// resolved) that holds a .git, directory or file, where git run in `place`
// would find its repository; nothing when there is none.
std::optional<std::string> enclosingCheckout(const std::string& place);

// Every mistake of a launch with `plan` in `env`, one line each, without
// the program's prefix and not yet made safe for a terminal; none when
// everything named was found.
std::vector<std::string> launchWarnings(const LaunchPlan& plan, const EnvList& env);

}  // namespace sandbox
