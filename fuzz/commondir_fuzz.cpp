// The git directory's commondir file, whatever it holds. The first byte of
// the input chooses how the rest becomes the file: as it is, or, to reach
// the 65536-byte limit on the first line with small inputs, after a run of
// one filler byte whose length the next two bytes give.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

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
// first kMaxLine bytes of a file that long.
std::optional<std::string> firstLine(std::string_view content) {
  const std::size_t nl = content.find('\n');
  if (nl == std::string_view::npos && content.size() >= kMaxLine) return std::nullopt;
  if (nl != std::string_view::npos && nl >= kMaxLine) return std::nullopt;
  std::string_view line = content.substr(0, nl);
  if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(sandbox::trimSpace(line));
}

// Kept unless a lookup says it does not exist. A path holding a NUL byte
// cannot be looked up at all, which is another failure.
std::string ifPresent(const std::string& path) {
  if (path.find('\0') != std::string::npos) return path;
  struct stat st;
  return stat(path.c_str(), &st) != 0 && errno == ENOENT ? "" : path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Repo& r = fuzz::Repo::get();
  const std::string content = fileContent({reinterpret_cast<const char*>(data), size});
  const std::string file = r.gitDir + "/commondir";
  fuzz::writeWhole(file, content);

  const auto want = firstLine(content);
  const auto got = sandbox::readFirstLine(file);
  if (!want) {
    require(!got && got.error().message() == "first line too long: " + file,
            "a first line beyond the limit is refused");
  } else {
    require(got && *got == *want, "the trimmed first line", got ? *got : "(error)");
  }

  sandbox::CommonPaths wantPaths;
  if (want && !want->empty()) {
    const std::string common = sandbox::isAbsPath(*want) ? sandbox::cleanPath(*want)
                                                         : sandbox::joinPath({r.gitDir, *want});
    wantPaths = {ifPresent(common + (common == "/" ? "" : "/") + "objects"),
                 ifPresent(common + (common == "/" ? "" : "/") + "refs"),
                 ifPresent(common + (common == "/" ? "" : "/") + "logs")};
  }
  const sandbox::CommonPaths paths = sandbox::parseCommondirPaths(r.gitDir);
  require(paths.objects == wantPaths.objects && paths.refs == wantPaths.refs &&
              paths.logs == wantPaths.logs,
          "the shared paths lie in the named directory", paths.objects);

  // Whatever the file names, each shared path is held to the real place it
  // must resolve to.
  char real[PATH_MAX];
  require(realpath((r.repo + "/.git").c_str(), real) != nullptr, "realpath");
  const auto list = sandbox::resolveWorktreeGitPaths(r.wt);
  require(!list.empty() && list[0].path == r.gitDir, "the git directory comes first");
  const char* shared[] = {"/objects", "/refs", "/logs"};
  for (std::size_t k = 1; k < list.size(); ++k)
    require(list[k].anchor == std::string(real) + shared[k - 1] && !list[k].beneath,
            "a shared path is anchored at the repository's own", list[k].path);
  return 0;
}
