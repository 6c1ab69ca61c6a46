// The worktree's .git file, whatever it holds, in a real repository layout.
// It is parsed as documented, and the writable paths it leads to are the
// fixture's own git directory and shared directories, each held open as the
// directory its name leads to, or nothing at all.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Repo& r = fuzz::Repo::get();
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  fuzz::writeWhole(r.wt + "/.git", content);

  const std::string_view trimmed = sandbox::trimSpace(content);
  const auto gitDir = sandbox::parseGitFile(content, r.wt);
  const bool wellFormed = trimmed.starts_with("gitdir: ") &&
                          trimmed.find('\0') == std::string_view::npos;
  require(gitDir.has_value() == wellFormed, "only a gitdir: line without NUL is accepted");
  if (gitDir) {
    const std::string_view path = trimmed.substr(8);
    require(*gitDir == (sandbox::isAbsPath(path) ? sandbox::cleanPath(path)
                                                 : sandbox::joinPath({r.wt, path})),
            "the path is taken to the end, relative to the worktree", *gitDir);
    require(sandbox::isAbsPath(*gitDir) && fuzz::isClean(*gitDir), "absolute and clean",
            *gitDir);
  }

  // Only a .git that names the fixture's git directory, exactly one name
  // below a worktrees directory and under its own last name, gets paths,
  // and then all four.
  char real[PATH_MAX];
  require(realpath((r.repo + "/.git").c_str(), real) != nullptr, "realpath");
  const std::string git = real;
  const std::vector<std::string> all = {git + "/worktrees/wt", git + "/objects", git + "/refs",
                                        git + "/logs"};
  const bool names = gitDir && size <= sandbox::kMaxGitFile && gitDir->ends_with("/wt") &&
                     sandbox::splitLinkedGitDir(*gitDir).has_value() &&
                     fuzz::sameFile(fuzz::identity(*gitDir), fuzz::identity(r.gitDir));
  const sandbox::WorktreeGit found = sandbox::resolveWorktreeGitPaths(r.wt);
  std::vector<std::string> got;
  for (const sandbox::GitPath& g : found.paths) {
    const struct stat st = fuzz::identity(g.name);
    require(st.st_dev == g.id.dev && st.st_ino == g.id.ino, "a path is the directory it names",
            g.name);
    got.push_back(g.name);
  }
  require(got == (names ? all : std::vector<std::string>{}),
          "only the worktree's git directory and the shared paths", gitDir ? *gitDir : "");
  return 0;
}
