#include "sandbox/plan.h"

namespace sandbox {

Result<std::vector<std::string>> writableFromEnv(const EnvList& env) {
  const auto list = lookupEnv(env, kWritableVar);
  if (!list) return std::vector<std::string>{};
  auto parsed = parsePathList(*list);
  if (!parsed) return std::unexpected(parsed.error().wrap(kWritableVar));
  return parsed;
}

LaunchPlan planLaunch(const std::string& worktreeGiven, std::vector<std::string> extra,
                      Reporter report) {
  LaunchPlan plan;
  plan.extra = std::move(extra);
  plan.report = std::move(report);
  plan.worktreeGiven = worktreeGiven;
  if (worktreeGiven.empty()) return plan;
  // Opened once: its real place and its git paths both come from this
  // descriptor, so a link swapped meanwhile cannot split them.
  auto opened = openPath(worktreeGiven);
  auto real = opened ? descriptorPath(opened->get())
                     : Result<std::string>(std::unexpected(opened.error()));
  plan.worktree = real ? std::move(*real) : worktreeGiven;
  plan.git = real ? resolveWorktreeGitPaths(opened->get(), plan.worktree, plan.report)
                  : resolveWorktreeGitPaths(plan.worktree, plan.report);
  return plan;
}

}  // namespace sandbox
