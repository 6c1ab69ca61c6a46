// The git directory's commondir file, whatever it holds. The first byte of
// the input chooses how the rest becomes the file: as it is, or, to reach
// the 65536-byte limit on the first line with small inputs, after a run of
// one filler byte whose length the next two bytes give.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "sandbox/paths.h"
#include "sandbox/worktree.h"

using fuzz::require;

namespace {

constexpr std::size_t kMaxLine = 65536;

std::string fileContent(std::string_view in) {
  if (in.empty()) return {};
  const unsigned mode = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  if ((mode & 1) == 0 || in.size() < 3) return std::string(in);
  const std::size_t run = static_cast<unsigned char>(in[0]) |
                          static_cast<std::size_t>(static_cast<unsigned char>(in[1])) << 8;
  return std::string(run, in[2]) + std::string(in.substr(3));
}

// The trimmed first line, or nothing when no newline ends it within the
// first kMaxLine bytes of a file that long, or when it holds a NUL.
std::optional<std::string> firstLine(std::string_view content) {
  const std::size_t nl = content.find('\n');
  if (nl == std::string_view::npos && content.size() >= kMaxLine) return std::nullopt;
  if (nl != std::string_view::npos && nl >= kMaxLine) return std::nullopt;
  std::string_view line = content.substr(0, nl);
  if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(sandbox::trimSpace(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Repo& r = fuzz::Repo::get();
  const std::string content = fileContent({reinterpret_cast<const char*>(data), size});
  fuzz::writeWhole(r.gitDir + "/commondir", content);

  const auto want = firstLine(content);
  const auto got = sandbox::firstLine(content);
  require(got.has_value() == want.has_value(), "a first line beyond the limit is refused");
  if (want) require(*got == *want, "the trimmed first line", *got);

  // The shared paths come only when the line leads to the repository's own
  // git directory; the git directory itself always.
  char real[PATH_MAX];
  require(realpath((r.repo + "/.git").c_str(), real) != nullptr, "realpath");
  const std::string git = real;
  bool shared = false;
  if (want && !want->empty()) {
    const std::string common = sandbox::isAbsPath(*want) ? sandbox::cleanPath(*want)
                                                         : sandbox::joinPath({r.gitDir, *want});
    shared = fuzz::sameFile(fuzz::identity(common), fuzz::identity(r.repo + "/.git"));
  }
  std::vector<std::string> expected = {git + "/worktrees/wt"};
  if (shared) expected.insert(expected.end(), {git + "/objects", git + "/refs", git + "/logs"});
  std::vector<std::string> names;
  for (const sandbox::GitPath& g : sandbox::resolveWorktreeGitPaths(r.wt).paths)
    names.push_back(g.name);
  require(names == expected, "the shared paths only for the repository's own", want.value_or(""));
  return 0;
}
