// What the caller sees of a launch whatever state it starts in: killing the
// pid it started ends the command on both roads, a closed stderr does not
// change the status, its signal mask and dispositions reach the command,
// and a huge environment is handed on whole.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/axis.h"
#include "support/run.h"

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

// The sandbox's command line, under failsys on the fallback.
Strings launch(Road road, const Strings& args) { return onRoad(road, withBin(args)); }

// Both roads; what the caller sees does not depend on its user.
class Caller : public testing::TestWithParam<Road> {};
INSTANTIATE_TEST_SUITE_P(, Caller, everyRoad(), roadTestName);

std::vector<char*> cStrings(const Strings& s) {
  std::vector<char*> out;
  for (const std::string& e : s) out.push_back(const_cast<char*>(e.c_str()));
  out.push_back(nullptr);
  return out;
}

// Everything until end of file.
std::string readAndClose(int fd) {
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

// The pids of the processes that run with exactly this argument vector.
std::vector<pid_t> processesRunning(const Strings& argv) {
  std::string want;
  for (const std::string& a : argv) want += a + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (readFile(entry.path() / "cmdline") == want)
      found.push_back(std::stoi(entry.path().filename()));
  }
  return found;
}

// Whether `condition` comes true within a long while (a hang, not a
// measure of speed).
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A duration no other process sleeps for, in seconds: the command's sleep
// is told apart from every other run's by its argument vector alone.
std::string uniqueNap() {
  std::random_device random;
  return std::to_string(100000000u + random() % 900000000u);
}

// The launcher is started from the worktree and its command replaces the
// shell with a sleep; the launcher's pid, the one the caller holds, gets
// SIGTERM once the sleep runs. The sleep ends with it.
TEST_P(Caller, KillingTheLauncherEndsTheCommand) {
  const TempDir wt;
  const Strings command = {"/bin/sleep", uniqueNap()};
  const Strings argv =
      launch(GetParam(), {wt.path(), "/bin/sh", "-c", "exec " + command[0] + " " + command[1]});
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(wt.path().c_str()) != 0) _exit(125);
    execv(argv[0].c_str(), cStrings(argv).data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Nothing of this launch outlives the test, whatever fails.
  struct Reaper {
    pid_t launcher;
    const Strings& command;
    bool reaped = false;
    ~Reaper() {
      if (!reaped) {
        kill(launcher, SIGKILL);
        waitpid(launcher, nullptr, 0);
      }
      for (const pid_t left : processesRunning(command)) kill(left, SIGKILL);
    }
  } reaper{pid, command};
  // The shell runs first and becomes the sleep only at its exec.
  ASSERT_TRUE(eventually([&] { return processesRunning(command).size() == 1; }))
      << "the command never ran";
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  reaper.reaped = true;
  EXPECT_TRUE(eventually([&] { return processesRunning(command).empty(); }))
      << "the command outlived the launcher";
}

// Runs argv with stderr a pipe whose reader is gone; the exit status, or
// -1 when a signal ended it.
int statusWithClosedStderr(const Strings& argv) {
  int p[2];
  if (pipe(p) != 0) return -2;
  close(p[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], STDERR_FILENO);
    signal(SIGPIPE, SIG_DFL);
    execv(argv[0].c_str(), cStrings(argv).data());
    _exit(125);
  }
  close(p[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_P(Caller, ClosedStderrKeepsTheStatus) {
  const TempDir wt, empty;
  EXPECT_EQ(statusWithClosedStderr(launch(GetParam(), {wt.path(), "--"})), 1);
  EXPECT_EQ(statusWithClosedStderr(launch(GetParam(), {wt.path()})), 1);
  if (GetParam() == Road::landlock) {
    EXPECT_EQ(statusWithClosedStderr(launch(GetParam(), {wt.path(), "no-such-command-here"})),
              127);
  } else {
    // The fallback's own failure: the terminal guard cannot be handed over.
    const std::string path = "PATH=" + empty.path();
    EXPECT_EQ(statusWithClosedStderr({"/usr/bin/env", "-i", path, failsysBin(), "444=38",
                                      "293=24", "--", sandboxBin(), wt.path(), "true"}),
              1);
  }
}

// The caller's blocked and ignored signals, as the command sees them.
std::string signalState(const Strings& argv) {
  int p[2];
  if (pipe(p) != 0) return "pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], STDOUT_FILENO);
    close(p[0]);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGPIPE);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGHUP, SIG_IGN);
    execv(argv[0].c_str(), cStrings(argv).data());
    _exit(125);
  }
  close(p[1]);
  const std::string out = readAndClose(p[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST_P(Caller, SignalMaskAndDispositionsReachTheCommand) {
  const TempDir wt;
  const std::string script = "grep -E '^Sig(Blk|Ign)' /proc/self/status";
  const std::string direct = signalState({"/bin/sh", "-c", script});
  ASSERT_NE(direct.find("SigBlk"), std::string::npos);
  EXPECT_EQ(signalState(launch(GetParam(), {wt.path(), "/bin/sh", "-c", script})), direct);
}

// Some hundred thousand entries, repeated names among them: the command
// gets each name once, the first value.
TEST(CallerEnvironment, HugeEnvironmentHandedOnWhole) {
  const TempDir wt;
  Strings env = {"PATH=/usr/bin:/bin"};
  constexpr int kEntries = 100000;
  for (int i = 0; i < kEntries; ++i) env.push_back("V" + std::to_string(i % (kEntries / 2)) + "=" +
                                                   std::to_string(i));
  const Strings argv = launch(Road::landlock, {wt.path(), "/bin/sh", "-c",
                                      "env | grep -c '^V'; echo \"$V7\""});
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    // The entries fill most of the argument space the kernel allows, a
    // quarter of the stack limit.
    const rlimit stack = {256 << 20, 256 << 20};
    setrlimit(RLIMIT_STACK, &stack);
    dup2(p[1], STDOUT_FILENO);
    close(p[0]);
    execve(argv[0].c_str(), cStrings(argv).data(), cStrings(env).data());
    _exit(125);
  }
  close(p[1]);
  const std::string out = readAndClose(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, std::to_string(kEntries / 2) + "\n7\n");
}

}  // namespace
