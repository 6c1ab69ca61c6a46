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
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

// The sandbox's command line, under failsys on the fallback.
Strings launch(bool fallback, const Strings& args) {
  return onRoad(fallback ? Road::fallback : Road::landlock, withBin(args));
}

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

// Whether some process runs with exactly this argument vector.
bool processRuns(const Strings& argv) {
  std::string want;
  for (const std::string& a : argv) want += a + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (readFile(entry.path() / "cmdline") == want) return true;
  }
  return false;
}

TEST(Caller, KillingTheLauncherEndsTheCommand) {
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "bwrap fallback" : "landlock");
    const TempDir wt;
    // A duration no other process will be sleeping for.
    const std::string nap = std::to_string(4000 + getpid() % 1000) + ".25";
    const Strings argv = launch(fallback, {wt.path(), "/bin/sh", "-c",
                                           "touch started; exec /bin/sleep " + nap});
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(wt.path().c_str()) != 0) _exit(125);
      execv(argv[0].c_str(), cStrings(argv).data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 200 && !exists(wt / "started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(exists(wt / "started"));
    // The shell touches the file before it executes the sleep.
    bool running = false;
    for (int i = 0; i < 200 && !(running = processRuns({"/bin/sleep", nap})); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(running);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !(gone = !processRuns({"/bin/sleep", nap})); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(gone) << "the command outlived the launcher";
    if (!gone) sh("pkill -KILL -f '^/bin/sleep " + nap + "$' || true");
  }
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

TEST(Caller, ClosedStderrKeepsTheStatus) {
  const TempDir wt, empty;
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "bwrap fallback" : "landlock");
    EXPECT_EQ(statusWithClosedStderr(launch(fallback, {wt.path(), "--"})), 1);
    EXPECT_EQ(statusWithClosedStderr(launch(fallback, {wt.path()})), 1);
    if (!fallback) {
      EXPECT_EQ(statusWithClosedStderr(launch(fallback, {wt.path(), "no-such-command-here"})),
                127);
    }
  }
  // The fallback's own failure: the terminal guard cannot be handed over.
  const std::string path = "PATH=" + empty.path();
  EXPECT_EQ(statusWithClosedStderr({"/usr/bin/env", "-i", path, failsysBin(), "444=38", "293=24",
                                    "--", sandboxBin(), wt.path(), "true"}),
            1);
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

TEST(Caller, SignalMaskAndDispositionsReachTheCommand) {
  const TempDir wt;
  const std::string script = "grep -E '^Sig(Blk|Ign)' /proc/self/status";
  const std::string direct = signalState({"/bin/sh", "-c", script});
  ASSERT_NE(direct.find("SigBlk"), std::string::npos);
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "bwrap fallback" : "landlock");
    EXPECT_EQ(signalState(launch(fallback, {wt.path(), "/bin/sh", "-c", script})), direct);
  }
}

// Some hundred thousand entries, repeated names among them: the command
// gets each name once, the first value.
TEST(Caller, HugeEnvironmentHandedOnWhole) {
  const TempDir wt;
  Strings env = {"PATH=/usr/bin:/bin"};
  constexpr int kEntries = 100000;
  for (int i = 0; i < kEntries; ++i) env.push_back("V" + std::to_string(i % (kEntries / 2)) + "=" +
                                                   std::to_string(i));
  const Strings argv = launch(false, {wt.path(), "/bin/sh", "-c",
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
