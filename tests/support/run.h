// Running the built programs as black boxes, and small file-system fixtures.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RunOptions {
  bool asNobody = false;                      // drop to uid/gid 65534, no groups
  std::optional<std::vector<std::string>> env;  // exact environment; default: ours
  std::string cwd;                            // directory to run in; default: ours
  std::string file;                           // program to exec; default: argv[0]
};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that killed it, or 0
  std::string out;
  std::string err;
};

// Runs argv (argv[0] is the program unless options.file is set) and waits.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Paths of the built programs, copied once into a directory every user can
// reach (the build tree may sit under a home only root can enter).
const std::string& sandboxBin();
const std::string& failsysBin();
const std::string& trysysBin();
const std::string& loadprobeBin();
const std::string& ttyprobeBin();

// The user id tests drop to.
inline constexpr unsigned kNobody = 65534;

// A fresh directory outside /tmp (which the sandbox always allows), removed
// with everything in it at scope end. Mode 0755; owned by nobody on request.
class TempDir {
 public:
  explicit TempDir(bool ownedByNobody = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
// The content, or std::nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
bool exists(const std::string& path);
// Runs a shell script with /bin/sh -c and fails the test on a non-zero status.
void sh(const std::string& script);
// Gives a whole tree to nobody.
void chownNobody(const std::string& path);
bool runningAsRoot();

}  // namespace testing_support
