// The worktree's .git file, whatever it holds, in a real repository layout.
// It is parsed as documented, and the writable paths it leads to never leave
// the repository's git directory: the worktree's git directory by name
// strictly inside .git/worktrees, then exactly .git/objects, refs and logs.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "sandbox/paths.h"
#include "sandbox/worktree.h"

using fuzz::require;
using sandbox::ExtraPath;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Repo& r = fuzz::Repo::get();
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  fuzz::writeWhole(r.wt + "/.git", content);

  const std::string_view trimmed = sandbox::trimSpace(content);
  const auto gitDir = sandbox::parseWorktreeGitDir(r.wt);
  if (!trimmed.starts_with("gitdir: ")) {
    require(!gitDir && gitDir.error().message() ==
                           "unexpected .git file content: " + std::string(trimmed),
            "other content is refused with its text");
    require(sandbox::resolveWorktreeGitPaths(r.wt).empty(), "refused content gives no paths");
    return 0;
  }
  const std::string_view path = trimmed.substr(8);
  require(gitDir.has_value(), "gitdir: is accepted");
  require(*gitDir == (sandbox::isAbsPath(path) ? sandbox::cleanPath(path)
                                               : sandbox::joinPath({r.wt, path})),
          "the path is taken to the end, relative to the worktree", *gitDir);
  require(sandbox::isAbsPath(*gitDir) && fuzz::isClean(*gitDir), "absolute and clean", *gitDir);

  // A clean absolute path has no "." or ".." element, so lying strictly
  // inside .git/worktrees by name is a matter of its prefix.
  char real[PATH_MAX];
  require(realpath((r.repo + "/.git").c_str(), real) != nullptr, "realpath");
  const std::string prefix = r.repo + "/.git/worktrees/";
  std::vector<ExtraPath> want;
  if (gitDir->size() > prefix.size() && gitDir->starts_with(prefix)) {
    want.push_back({*gitDir, std::string(real) + "/worktrees", true});
    // Only the fixture's own git directory holds a commondir.
    if (*gitDir == r.gitDir) {
      for (const char* shared : {"/objects", "/refs", "/logs"})
        want.push_back({r.repo + "/.git" + shared, std::string(real) + shared, false});
    }
  }
  require(sandbox::resolveWorktreeGitPaths(r.wt) == want,
          "only the worktree's git directory and the shared paths", *gitDir);
  return 0;
}
