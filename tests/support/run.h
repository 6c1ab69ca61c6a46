// Running the built programs as black boxes, and small file-system fixtures.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct RunOptions {
  bool asNobody = false;                      // drop to uid/gid 65534, no groups
  std::optional<std::vector<std::string>> env;  // exact environment; default: ours
  std::string cwd;  // directory to run in; default: ours (as nobody: "/" when ours is out of reach)
  std::string file;                           // program to exec; default: argv[0]
  // Each SOURCE bound over TARGET in a private mount namespace of the run's
  // own, before privileges are dropped and the program starts (needs root).
  // This is how tests put a bwrap stand-in where the program looks for
  // bwrap, never on the machine itself.
  std::vector<std::pair<std::string, std::string>> binds;
  // A directory to run in as the root of the file system (needs root): the
  // run's own mount namespace binds /dev, /proc, /tmp and /var/tmp into it
  // and pivots there, so that scratch trees and the copied programs keep
  // their names, before `binds` and before privileges are dropped. Not a
  // chroot, so that bwrap may still make its namespaces inside.
  std::string root;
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
// reach (the build tree may sit under a home only root can enter). The copies
// are removed when the test program exits, whether its tests passed or not.
const std::string& sandboxBin();
const std::string& failsysBin();
const std::string& trysysBin();
const std::string& loadprobeBin();
const std::string& ttyprobeBin();
const std::string& netprobeBin();

// The sandbox program followed by `args`.
std::vector<std::string> withBin(const std::vector<std::string>& args);

// argv run under failsys with `rules` (each NR=ERRNO or NR:ARG=VALUE=ERRNO),
// which makes those system calls fail for argv[0] and all it starts. With no
// rules failsys still runs, refusing nothing.
std::vector<std::string> withFailsys(const std::vector<std::string>& rules,
                                     const std::vector<std::string>& argv);

// The two ways the program confines a command on this kernel: Landlock, or
// the bubblewrap fallback, taken by refusing the Landlock probe with
// "function not implemented" so that the kernel looks like one without it.
enum class Road { landlock, fallback };

// "landlock" or "bwrap fallback".
const char* roadName(Road road);

// argv as it runs on `road`: unchanged for Landlock; under failsys refusing
// the probe (444=38) for the fallback.
std::vector<std::string> onRoad(Road road, const std::vector<std::string>& argv);

// What a write the sandbox refuses says on `road`, as the C library words it:
// "Permission denied" under Landlock, "Read-only file system" under bwrap.
const char* refusal(Road road);

// The user id tests drop to.
inline constexpr unsigned kNobody = 65534;

// Where a TempDir is made: in /var/tmp, outside the sandbox's writable set,
// or in /tmp, which the sandbox always lets a command write.
enum class Under { varTmp, tmp };

// A fresh directory, removed with everything in it at scope end (also when
// the test fails). Mode 0755; owned by nobody on request.
class TempDir {
 public:
  explicit TempDir(bool ownedByNobody = false, Under under = Under::varTmp);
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

// The first directory the program searches for bwrap that exists on this
// machine (/usr/local/sbin, else /usr/local/bin): where stand-ins are bound.
const std::string& standInDir();

// A bind that makes the system's bwrap (/usr/bin/bwrap) unusable for one
// run: a device node over it, which the program passes over as "not a
// regular file".
std::pair<std::string, std::string> hideSystemBwrap();

// A directory holding a program named bwrap that records its argument
// vector, environment and seccomp program instead of confining anything.
// The directory and the program belong to root and only root may write
// them, so that the program trusts the stand-in once it is bound over
// standInDir(); what it records goes to a subdirectory any user may write.
class RecordingBwrap {
 public:
  RecordingBwrap();
  const std::string& dir() const { return dir_.path(); }
  // Where the program finds it during a run with binds().
  std::string path() const { return standInDir() + "/bwrap"; }
  // The binds that put it in place for a run.
  std::vector<std::pair<std::string, std::string>> binds() const {
    return {{dir_.path(), standInDir()}};
  }
  // What it was started with, or nothing when it did not run. The number
  // after each "--bind-fd" reads "fd=" and where that descriptor led
  // ("fd=closed" when it was not open).
  std::optional<std::vector<std::string>> argv() const;
  std::optional<std::vector<std::string>> env() const { return entries("env"); }
  // What it read from the descriptor after "--seccomp".
  std::optional<std::string> seccomp() const;
  // The descriptor named after "--seccomp" where the vector has it, else "".
  std::string seccompFd() const;

 private:
  std::optional<std::vector<std::string>> entries(const std::string& name) const;
  TempDir dir_;
};

// A process of the given user outside any sandbox (a sleep), killed at
// scope end.
class Outsider {
 public:
  explicit Outsider(bool asNobody);
  ~Outsider();
  Outsider(const Outsider&) = delete;
  Outsider& operator=(const Outsider&) = delete;
  int pid() const { return pid_; }

 private:
  int pid_;
};

}  // namespace testing_support
