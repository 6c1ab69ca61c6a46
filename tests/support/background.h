// A program kept running beside a test: a server outside, a racer, a
// launch to be signalled.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"

namespace testing_support {

// A name no other test of any run on this machine uses: "mirvak-WHAT-PID-N".
inline std::string uniqueName(const char* what) {
  static std::atomic<int> n{0};
  return std::string("mirvak-") + what + "-" + std::to_string(getpid()) + "-" +
         std::to_string(n++);
}

// Waits (bounded, ten seconds) until `path` exists; false when it never came.
inline bool waitForPath(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (exists(path)) return true;
    usleep(20'000);
  }
  return false;
}

// A program of the given user in "/", in a process group of its own, with
// `env` (ours when none is given); killed with its group at scope end.
// pid() is the program's own.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv, bool asNobody = false,
                      const std::optional<std::vector<std::string>>& env = std::nullopt) {
    // Built before the fork: the child only executes.
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    if (env) {
      for (const auto& e : *env) ev.push_back(const_cast<char*>(e.c_str()));
      ev.push_back(nullptr);
    }
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (chdir("/") != 0) _exit(124);
      if (asNobody &&
          (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
        _exit(125);
      execve(av[0], av.data(), env ? ev.data() : environ);
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~Background() {
    kill(-pid_, SIGKILL);
    if (!reaped_) waitpid(pid_, nullptr, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }
  // The status once it ended by itself, or -1 after half a minute.
  int wait() {
    for (int i = 0; i < 1500; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return st;
      }
      usleep(20'000);
    }
    return -1;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

}  // namespace testing_support
