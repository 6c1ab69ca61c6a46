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
  auto real = resolvePath(worktreeGiven);
  plan.worktree = real ? std::move(*real) : worktreeGiven;
  plan.git = resolveWorktreeGitPaths(plan.worktree, plan.report);
  return plan;
}

}  // namespace sandbox
