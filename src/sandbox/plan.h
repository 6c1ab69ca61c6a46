// What one launch makes writable, decided once before either road is
// taken: both roads, --version and the debug report work from it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/paths.h"
#include "sandbox/report.h"
#include "sandbox/sys.h"
#include "sandbox/worktree.h"

namespace sandbox {

// Writable on every launch, whatever the worktree. `device` marks the one
// that must keep device access (bwrap binds it with --dev-bind).
struct AlwaysWritable {
  const char* path;
  bool device;
};
inline constexpr std::array<AlwaysWritable, 2> kAlwaysWritable{{
    {"/tmp", false},
    {"/dev/null", true},
}};

// The variable a caller lists extra writable paths in, colon-separated.
inline constexpr std::string_view kWritableVar = "MIRVAK_SANDBOX_WRITABLE";

struct LaunchPlan {
  // The worktree as the caller named it, made absolute and clean; empty when
  // the plan serves --version.
  std::string worktreeGiven;
  // Its real place, every link resolved, found once: what both roads
  // confine. The name as given when it does not resolve (a missing
  // worktree gets no rule, and bwrap refuses it).
  std::string worktree;
  // The git metadata the worktree needs, decided on opened descriptors.
  WorktreeGit git;
  // The caller's extra writable paths, cleaned, in the order listed.
  std::vector<std::string> extra;
  // Where decisions go when the caller asked for a report; empty otherwise.
  Reporter report;
};

// The caller's extra writable paths from `env`; an entry that is not
// absolute is an error naming the variable.
Result<std::vector<std::string>> writableFromEnv(const EnvList& env);

// The plan for running in `worktreeGiven` (absolute, clean; empty for none)
// with the caller's `extra` paths.
LaunchPlan planLaunch(const std::string& worktreeGiven, std::vector<std::string> extra,
                      Reporter report);

}  // namespace sandbox
