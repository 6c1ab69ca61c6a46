#include "sandbox/warn.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace sandbox {

std::vector<std::string> unknownVarWarnings(const EnvList& env) {
  std::vector<std::string> out;
  for (std::string_view entry : env) {
    if (!entry.starts_with(kOwnVarPrefix)) continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;  // sets nothing
    const std::string_view name = entry.substr(0, eq);
    if (std::find(kOwnVars.begin(), kOwnVars.end(), name) != kOwnVars.end()) continue;
    std::string known;
    for (std::string_view v : kOwnVars) known += (known.empty() ? "" : ", ") + std::string(v);
    out.push_back(std::string(name) + " ignored: not a variable this program knows (" + known +
                  ")");
  }
  return out;
}

std::optional<std::string> enclosingCheckout(const std::string& place) {
  if (!isAbsPath(place)) return std::nullopt;
  for (std::string dir = place; dir != "/";) {
    dir = parentPath(dir);
    const std::string dotGit = dir == "/" ? "/.git" : dir + "/.git";
    struct stat st {};
    if (::stat(dotGit.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
      return dir;
  }
  return std::nullopt;
}

std::vector<std::string> launchWarnings(const LaunchPlan& plan, const EnvList& env) {
  // A misspelt variable first: it may be why something below is missing.
  std::vector<std::string> out = unknownVarWarnings(env);
  if (plan.worktreeError && plan.worktreeError->osCode() == ENOENT)
    out.push_back("worktree " + plan.worktreeGiven +
                  " does not exist: nothing of it is writable");
  for (const std::string& why : plan.git.leftOut)
    out.push_back("git cannot write all it needs here: " + why);
  // Git run in a subdirectory of a checkout writes the checkout's .git,
  // which lies outside the worktree. Looked for only when the worktree has
  // no .git of its own, so a checkout or a linked worktree pays nothing.
  if (plan.git.noDotGit && plan.worktreeFd.get() >= 0) {
    if (auto checkout = enclosingCheckout(worktreePlace(plan)))
      out.push_back("worktree " + plan.worktreeGiven +
                    " has no .git of its own but lies inside the checkout " + *checkout +
                    ": git cannot write there; naming the checkout as the worktree lets git "
                    "write");
  }
  for (const ExtraEntry& e : plan.extra) {
    const std::string entry = std::string(kWritableVar) + " entry " + e.name;
    if (e.refused) {
      out.push_back(entry + " skipped: it " + e.refusedWhy);
    } else if (e.error && e.error->osCode() == ENOENT) {
      // The likeliest reason a listed path is missing: two paths joined
      // the way other lists join them.
      const bool comma = e.name.find(',') != std::string::npos;
      out.push_back(entry + " does not exist: skipped" +
                    (comma ? " (entries are separated by colons, not commas)" : ""));
    }
  }
  return out;
}

}  // namespace sandbox
