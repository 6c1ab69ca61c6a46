// The caller's terminal, on both roads, as root and as nobody, through a
// real pseudo-terminal driven from its master side: a confined command
// cannot push input into it (TIOCSTI, TIOCLINUX) nor take it over (TIOCSETD,
// TIOCCONS), by every entry the kernel has, so nothing reaches the caller's
// shell once the command has ended and the terminal still takes what is
// typed; and everything ordinary about a terminal keeps working inside.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/axis.h"
#include "support/run.h"

extern char** environ;

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

// The launch of the sandbox on `launch`'s road: the fallback is taken by
// refusing the Landlock probe.
Strings sandboxPrefix(const Launch& launch, const std::string& wt) { return launch.prefix(wt); }

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string shellLine(const Strings& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + quote(w);
  return line;
}

// Kills every process of the session `leader` leads, the leader too. The
// leader must not have been reaped yet: until then no other session can
// take its number.
void killSession(pid_t leader) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = readFile(entry.path() / "stat");
    if (!stat) continue;
    // After the command name in parentheses: state, parent, group, session.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0, group = 0, session = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d %d", &state, &parent, &group,
                    &session) == 4 &&
        session == leader)
      kill(std::stoi(name), SIGKILL);
  }
}

// A program on a pseudo-terminal of its own (its controlling terminal,
// 33 rows by 99 columns), run as root or nobody; the test types on the
// master side and reads all the terminal shows. Once constructed and
// started(), the program runs: the terminal is its user's, it leads its
// session and the terminal is that session's. At scope end it is killed
// with everything else in its session (jobs it left, processes a confined
// command left running).
class Pty {
 public:
  Pty(const Strings& argv, bool asNobody, const std::string& cwd, const Strings& extraEnv = {}) {
    winsize ws{};
    ws.ws_row = 33;
    ws.ws_col = 99;
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    Strings env = {"PATH=/usr/bin:/bin", "TERM=xterm", "HOME=/", "LESSHISTFILE=-", "LC_ALL=C"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> ev;
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) return;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    // The terminal belongs to the user who works on it, as after a login,
    // before anyone may look at it.
    int ready[2];
    if ((asNobody && fchown(slave, kNobody, static_cast<gid_t>(-1)) != 0) ||
        pipe2(ready, O_CLOEXEC) != 0) {
      close(slave);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const auto fail = [&](char why) {
        if (write(ready[1], &why, 1) < 0) _exit(121);
        _exit(122);
      };
      if (login_tty(slave) != 0) fail('t');
      if (chdir(cwd.c_str()) != 0) fail('d');
      if (asNobody &&
          (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
        fail('u');
      execve(av[0], av.data(), ev.data());
      fail('x');
    }
    close(slave);
    close(ready[1]);
    // The pipe closes without a word once the program is in place: exec
    // closed it.
    char why = 0;
    ssize_t n;
    while ((n = read(ready[0], &why, 1)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    running_ = pid_ > 0 && n == 0;
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      killSession(pid_);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool started() const { return running_; }
  // The terminal's own device, as /dev/pts/N.
  std::string device() const {
    const char* name = ptsname(master_);
    return name != nullptr ? name : "";
  }

  void type(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(master_, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        return;
      } else {
        pollfd p{master_, POLLOUT, 0};
        poll(&p, 1, 100);
      }
    }
  }

  // Reads until `pattern` shows after what earlier waits consumed; false
  // when the terminal closes first or nothing comes for a long while (a
  // hang, not a measure of speed).
  bool waitFor(const std::string& pattern) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const std::size_t at = seen_.find(pattern, mark_);
      if (at != std::string::npos) {
        mark_ = at + pattern.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) {
        seen_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        return seen_.find(pattern, mark_) != std::string::npos;  // closed
      }
    }
  }

  // Types `line` and a newline, then waits for the shell on the terminal to
  // have run it: the line ends by printing `tag`-2, which its own echo on
  // the terminal does not show ("$((1+1))" is shown there).
  bool run(const std::string& line, const std::string& tag) {
    type(line + "; echo " + tag + "-$((1+1))\n");
    return waitFor(tag + "-2");
  }

  // What the terminal showed since the last successful wait and up to it.
  std::string since(std::size_t from) const { return seen_.substr(from, mark_ - from); }
  std::size_t mark() const { return mark_; }
  const std::string& transcript() const { return seen_; }

  // The terminal's foreground process group, as the master side sees it.
  pid_t foreground() const { return tcgetpgrp(master_); }

  // Waits until a process group other than `idle` holds the terminal.
  bool waitForegroundOtherThan(pid_t idle) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t now = foreground();
      if (now > 0 && now != idle) return true;
      usleep(10 * 1000);
    }
    return false;
  }

  void resize(unsigned short rows, unsigned short cols) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    ioctl(master_, TIOCSWINSZ, &ws);
  }

  // The exit status, or -1 when it did not end by itself in time.
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;)
        seen_.append(buf, static_cast<std::size_t>(n));
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        // Whatever it left in its session goes with it, before its number
        // is free for another session.
        killSession(pid_);
        int st = 0;
        waitpid(pid_, &st, 0);
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      // The master reports a hang-up at once when the other side is gone.
      usleep(20 * 1000);
    }
    return -1;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool running_ = false;
  bool reaped_ = false;
  std::string seen_;
  std::size_t mark_ = 0;
};

bool legacyTiocsti() {
  const auto v = readFile("/proc/sys/dev/tty/legacy_tiocsti");
  return !v || v->starts_with("1");  // kernels before 6.2 have no switch: always on
}

// Every way the probe knows of pushing input into the terminal, changing
// its line discipline (to one that drops all input), sending the console's
// output to it or, on a virtual console, changing what a key types, through
// the 64-bit entry and the x32 numbers.
const Strings kInjections = {"sti",   "sti-high",  "sti-devtty", "sti-x32", "sti-x32-as-64",
                             "linux", "linux-high", "setd",      "setd-high", "setd-x32",
                             "cons",  "cons-x32",  "kbsent",     "kbsent-x32"};
// The same through the 32-bit entry (int 0x80), which a kernel may lack.
const Strings kInjections32 = {"sti-int80", "linux-int80", "setd-int80", "cons-int80",
                               "kbsent-int80"};

// The roads and users every terminal test holds for.
class Terminal : public testing::TestWithParam<Launch> {};
INSTANTIATE_TEST_SUITE_P(, Terminal, everyLaunch(), launchName);

// The caller's shell starts a confined probe that tries each of `ops` to
// type a command line into the terminal (which would create `marker`) or to
// take the terminal over. Returns what the probe printed, once the caller's
// shell has shown that it still reads what the test types: a line typed
// afterwards arrives whole. Anything pushed would be read before that line;
// a null line discipline would drop it and what follows.
std::string probeFromCallersShell(Pty& shell, const Launch& launch, const std::string& wt,
                                  const std::string& marker, const Strings& ops) {
  Strings words = sandboxPrefix(launch, wt);
  words.push_back(ttyprobeBin());
  words.push_back("touch " + marker);
  words.insert(words.end(), ops.begin(), ops.end());
  const std::size_t from = shell.mark();
  EXPECT_TRUE(shell.run(shellLine(words), "probed")) << shell.transcript();
  const std::string report = shell.since(from);
  EXPECT_TRUE(shell.run("echo after", "settled")) << shell.transcript();
  shell.type("read typed; echo \"typed <$typed>\"\n");
  shell.type("a line typed after the probe\n");
  EXPECT_TRUE(shell.waitFor("typed <a line typed after the probe>")) << shell.transcript();
  shell.type("exit 0\n");
  EXPECT_EQ(shell.wait(), 0) << shell.transcript();
  EXPECT_FALSE(exists(marker)) << "an injected line ran in the caller's shell:\n"
                               << shell.transcript();
  return report;
}

// A confined probe tries each way of typing a command line into the
// caller's terminal or taking it over. Each attempt fails with "operation
// not permitted", and once the probe has ended the caller's shell reads
// only what the test types, and still reads it.
TEST_P(Terminal, InjectionNeverReachesTheCallersShell) {
  const Launch launch = GetParam();
  TempDir wt(launch.asNobody), out(launch.asNobody);
  Pty shell({"/bin/sh", "-i"}, launch.asNobody, out.path());
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(shell.run("cd " + quote(out.path()), "ready")) << shell.transcript();
  const std::string report =
      probeFromCallersShell(shell, launch, wt.path(), out / "injected", kInjections);
  for (const std::string& op : kInjections)
    EXPECT_NE(report.find(op + " EPERM\r\n"), std::string::npos) << op << ":\n" << report;
}

// The same through the 32-bit entry, where the kernel has one.
TEST_P(Terminal, InjectionThroughThe32BitEntryNeverReachesTheCallersShell) {
  const Launch launch = GetParam();
  TempDir wt(launch.asNobody), out(launch.asNobody);
  Pty shell({"/bin/sh", "-i"}, launch.asNobody, out.path());
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(shell.run("cd " + quote(out.path()), "ready")) << shell.transcript();
  const std::string report =
      probeFromCallersShell(shell, launch, wt.path(), out / "injected", kInjections32);
  Strings missing;
  for (const std::string& op : kInjections32) {
    if (report.find(op + " UNAVAILABLE") != std::string::npos) {
      missing.push_back(op);
      continue;
    }
    EXPECT_NE(report.find(op + " EPERM\r\n"), std::string::npos) << op << ":\n" << report;
  }
  if (!missing.empty()) {
    std::string names;
    for (const std::string& op : missing) names += " " + op;
    GTEST_SKIP() << "this kernel has no 32-bit entry; not run:" << names;
  }
}

// The probe's first route, run by the caller's shell outside the sandbox,
// does get its line run: the route the tests above close is real.
class TerminalOutside : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(, TerminalOutside, everyUser(), userTestName);

TEST_P(TerminalOutside, InjectionRouteIsReal) {
  const bool asNobody = GetParam();
  // Root may always push input; an unprivileged user only where the kernel
  // keeps the legacy behaviour on.
  if (asNobody && !legacyTiocsti())
    GTEST_SKIP() << "TIOCSTI is off for unprivileged users here (dev.tty.legacy_tiocsti = 0)";
  TempDir out(asNobody);
  Pty shell({"/bin/sh", "-i"}, asNobody, out.path());
  ASSERT_TRUE(shell.started());
  const std::string control = out / "control";
  ASSERT_TRUE(shell.run(shellLine({ttyprobeBin(), "touch " + control, "sti"}), "control"))
      << shell.transcript();
  ASSERT_TRUE(shell.run("echo after", "settled")) << shell.transcript();
  EXPECT_TRUE(exists(control)) << "the probe's route is closed even outside:\n"
                               << shell.transcript();
  shell.type("exit 0\n");
  EXPECT_EQ(shell.wait(), 0) << shell.transcript();
}

// An interactive shell confined on the terminal: reading from it, changing
// its attributes, its window size, job control with a job stopped, moved to
// the background and back, and a full-screen program.
TEST_P(Terminal, OrdinaryUseKeepsWorking) {
  if (access("/usr/bin/less", X_OK) != 0) GTEST_SKIP() << "less is not installed";
  const Launch setting = GetParam();
  TempDir wt(setting.asNobody);
  writeFile(wt / "page", "first line of the page\nsecond line\n");
  if (setting.asNobody) chownNobody(wt.path());
  Strings argv = sandboxPrefix(setting, wt.path());
  argv.insert(argv.end(), {"/bin/sh", "-i"});
  Pty pty(argv, setting.asNobody, wt.path());
  ASSERT_TRUE(pty.started());
  const auto step = [&](const std::string& line, const std::string& tag) {
    const std::size_t from = pty.mark();
    const bool done = pty.run(line, tag);
    EXPECT_TRUE(done) << line << "\n" << pty.transcript();
    return done ? pty.since(from) : std::string();
  };

  // Window size, as set when the terminal was made and after a change.
  EXPECT_NE(step("stty size", "size").find("33 99\r\n"), std::string::npos);
  pty.resize(40, 120);
  EXPECT_NE(step("stty size", "resized").find("40 120\r\n"), std::string::npos);

  // Attributes changed and read back, then restored.
  const std::string attrs =
      step("stty -icanon min 1; stty -a | tr ' ;' '\\n\\n' | grep -x -- -icanon; stty sane",
           "attrs");
  EXPECT_NE(attrs.find("-icanon\r\n"), std::string::npos) << attrs;

  // Reading a line typed on the terminal.
  pty.type("read answer; echo \"got <$answer>\"\n");
  pty.type("typed here\n");
  EXPECT_TRUE(pty.waitFor("got <typed here>")) << pty.transcript();

  // Job control: a job in the foreground stopped from the keyboard,
  // resumed in the background, brought back and interrupted.
  const pid_t shellGroup = pty.foreground();
  pty.type("sleep 300\n");
  EXPECT_TRUE(pty.waitForegroundOtherThan(shellGroup));
  pty.type("\x1a");  // VSUSP, ^Z
  EXPECT_TRUE(pty.waitFor("Stopped")) << pty.transcript();
  EXPECT_NE(step("bg; jobs", "bg").find("Running"), std::string::npos) << pty.transcript();
  pty.type("fg\n");
  EXPECT_TRUE(pty.waitForegroundOtherThan(shellGroup));
  pty.type("\x03");  // VINTR, ^C
  EXPECT_NE(step("jobs; echo jobs-left-$(jobs | wc -l)", "fg").find("jobs-left-0"),
            std::string::npos)
      << pty.transcript();

  // A full-screen program: alternate screen, raw keys from /dev/tty.
  pty.type("less page\n");
  EXPECT_TRUE(pty.waitFor("second line")) << pty.transcript();
  pty.type("q");
  EXPECT_TRUE(pty.run("echo less-done", "less")) << pty.transcript();
  EXPECT_NE(pty.transcript().find("\x1b[?1049h"), std::string::npos) << "no alternate screen";

  pty.type("exit 7\n");
  const int status = pty.wait();
  if (setting.road == Road::landlock) {
    EXPECT_EQ(status, 7) << pty.transcript();
  } else {
    // Under bwrap the terminal's process group at the start is bwrap's,
    // outside the command's process namespace: an interactive dash cannot
    // hand the terminal back to it at exit, says so and ends with status
    // 2. The caller's shell takes the terminal back itself.
    EXPECT_EQ(status, 2) << pty.transcript();
    EXPECT_NE(pty.transcript().find("Cannot set tty process group (No such process)"),
              std::string::npos);
  }
}

// The guard leaves no descriptor behind on either road: the command holds
// exactly what a command started without the sandbox holds (bwrap reads the
// program from its descriptor and closes it).
TEST_P(Terminal, NoGuardDescriptorReachesTheCommand) {
  const Launch setting = GetParam();
  TempDir wt;
  const std::string list = "cd /proc/$$/fd && echo *";
  RunOptions options;
  options.asNobody = setting.asNobody;
  const RunResult bare = run({"/bin/sh", "-c", list}, options);
  ASSERT_EQ(bare.status, 0) << bare.err;
  Strings argv = sandboxPrefix(setting, wt.path());
  argv.insert(argv.end(), {"/bin/sh", "-c", list});
  const RunResult r = run(argv, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, bare.out);
}

// What `command`, confined on `setting`'s road as its user, printed on the
// pseudo-terminal that is the launcher's controlling terminal and all its
// standard streams; `extraEnv` is added to the launch's environment.
std::string confinedOnTerminal(const Launch& setting, const std::string& wt,
                               const Strings& command, const Strings& extraEnv = {}) {
  Strings argv = sandboxPrefix(setting, wt);
  argv.insert(argv.end(), command.begin(), command.end());
  Pty pty(argv, setting.asNobody, wt, extraEnv);
  EXPECT_TRUE(pty.started());
  const int status = pty.wait();
  EXPECT_EQ(status, 0) << pty.transcript();
  return pty.transcript();
}

// What each trysys operation came to, in order, from its output on a
// terminal (one "OP RESULT" line per operation).
Strings results(const std::string& transcript) {
  static const Strings kOps = {"tty-ioctl", "tty-adopt", "write", "pty-peer", "pty-name"};
  Strings found;
  std::size_t at = 0;
  while (at < transcript.size()) {
    std::size_t end = transcript.find('\n', at);
    if (end == std::string::npos) end = transcript.size();
    std::string line = transcript.substr(at, end - at);
    if (line.ends_with('\r')) line.pop_back();
    // What the command itself wrote to the terminal may come first.
    for (const std::string& op : kOps)
      if (const std::size_t o = line.find(op + " "); o != std::string::npos &&
          line.find(' ', o + op.size() + 1) == std::string::npos)
        found.push_back(line.substr(o + op.size() + 1));
    at = end + 1;
  }
  return found;
}

// A terminal of the same user that is no session's controlling terminal
// (as a harness that has not yet handed it to a program holds it), open
// from this side at scope end.
class LooseTerminal {
 public:
  explicit LooseTerminal(bool asNobody) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    if (asNobody && fchown(slave_, kNobody, static_cast<gid_t>(-1)) != 0) return;
    const char* name = ptsname(master_);
    device_ = name != nullptr ? name : "";
  }
  ~LooseTerminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  LooseTerminal(const LooseTerminal&) = delete;
  LooseTerminal& operator=(const LooseTerminal&) = delete;
  const std::string& device() const { return device_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string device_;
};

// A pager and a password prompt that reach the terminal by name rather than
// through their standard streams, driven by single keys: less reading its
// page from a pipe and its keys from the terminal, jumping to the end on G
// and quitting on q, each without Enter; and a prompt that turns echo off on
// /dev/tty, so what is typed there is not shown. Before the caller's
// terminal was granted by name, the Landlock road refused the terminal
// ioctls there: less then read keys only after Enter, and the prompt echoed
// the password.
TEST_P(Terminal, PagerAndPromptReadTheTerminalByName) {
  if (access("/usr/bin/less", X_OK) != 0) GTEST_SKIP() << "less is not installed";
  const Launch setting = GetParam();
  TempDir wt(setting.asNobody);
  {
    Strings argv = sandboxPrefix(setting, wt.path());
    argv.insert(argv.end(), {"/bin/sh", "-c", "seq 1 500 | less"});
    Pty pty(argv, setting.asNobody, wt.path());
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.waitFor("\n32")) << pty.transcript();
    pty.type("G");
    EXPECT_TRUE(pty.waitFor("500")) << "less did not act on a single key:\n" << pty.transcript();
    pty.type("q");
    EXPECT_EQ(pty.wait(), 0) << "less did not quit on a single key:\n" << pty.transcript();
  }
  {
    Strings argv = sandboxPrefix(setting, wt.path());
    argv.insert(argv.end(),
                {"/bin/sh", "-c",
                 "exec </dev/null; stty -echo </dev/tty && printf 'Password: ' >/dev/tty && "
                 "read pw </dev/tty; stty echo </dev/tty; echo; echo \"got <$pw>\""});
    Pty pty(argv, setting.asNobody, wt.path());
    ASSERT_TRUE(pty.started());
    ASSERT_TRUE(pty.waitFor("Password: ")) << pty.transcript();
    pty.type("hunter2\n");
    EXPECT_TRUE(pty.waitFor("got <hunter2>")) << pty.transcript();
    EXPECT_EQ(pty.wait(), 0) << pty.transcript();
    EXPECT_EQ(pty.transcript().find("hunter2\r\n"), std::string::npos)
        << "the password was echoed:\n" << pty.transcript();
  }
}

// The caller's terminal is reachable by name (/dev/tty, and on the Landlock
// road its own device under /dev/pts), and no other terminal of the same
// user is: not for writing, not for terminal ioctls, and not by becoming
// its controlling terminal in a session of its own. The one exception is
// asserted as SECURITY.md states it: a terminal that is no session's
// controlling terminal can be adopted that way on the Landlock road and is
// then reached through /dev/tty.
TEST_P(Terminal, GrantReachesNoOtherTerminal) {
  const Launch setting = GetParam();
  TempDir wt(setting.asNobody);
  Pty other({"/bin/sleep", "300"}, setting.asNobody, "/");
  ASSERT_TRUE(other.started());
  const LooseTerminal loose(setting.asNobody);
  ASSERT_FALSE(other.device().empty());
  ASSERT_FALSE(loose.device().empty());
  const std::string& theirs = other.device();
  const std::string out = confinedOnTerminal(
      setting, wt.path(),
      {trysysBin(), "tty-ioctl", "/dev/tty", ";", "write", theirs, ";", "tty-ioctl", theirs, ";",
       "tty-adopt", theirs, ";", "tty-adopt", loose.device()});
  const Strings expected =
      setting.road == Road::landlock
          // Opened for reading, the other session's terminal stays theirs:
          // no /dev/tty in the new session.
          ? Strings{"OK", "open:EACCES", "EACCES", "devtty:ENXIO", "OK"}
          // bwrap's own /dev holds none of the machine's terminals.
          : Strings{"OK", "open:ENOENT", "open:ENOENT", "open:ENOENT", "open:ENOENT"};
  EXPECT_EQ(results(out), expected) << out;
}

// On the Landlock road the caller's own terminal device is granted too, as
// the pager in the test above needs it, and its standard streams were that
// terminal already.
class LandlockTerminal : public testing::TestWithParam<Launch> {};
INSTANTIATE_TEST_SUITE_P(, LandlockTerminal, launchesOn(Road::landlock), launchName);

TEST_P(LandlockTerminal, CallersOwnDeviceWritableByName) {
  const Launch setting = GetParam();
  TempDir wt(setting.asNobody);
  const std::string out = confinedOnTerminal(
      setting, wt.path(),
      {"/bin/sh", "-c", "dev=$(tty); exec " + shellLine({trysysBin()}) +
                            " write \"$dev\" \\; tty-ioctl \"$dev\""});
  EXPECT_EQ(results(out), (Strings{"OK", "OK"})) << out;
}

// Making a pseudo-terminal on the Landlock road: the multiplexer alone is
// not enough, whether the other side is opened by its name under /dev/pts
// or through the master (TIOCGPTPEER), since the kernel checks that open
// against /dev/pts as well. The recipe of README.md, /dev/ptmx:/dev/pts,
// works and hands the command every terminal of its user, for writing and
// terminal ioctls. Under the fallback the command makes its own
// pseudo-terminals without the recipe and sees none of the machine's.
TEST_P(Terminal, PseudoTerminalRecipeAndWhatItHandsOver) {
  struct Row {
    Road road;
    const char* writable;
    const char *peer, *name, *write, *ioctl;
  };
  const Row rows[] = {
      {Road::landlock, "", "ptmx:EACCES", "ptmx:EACCES", "open:EACCES", "EACCES"},
      {Road::landlock, "/dev/ptmx", "peer:EACCES", "open:EACCES", "open:EACCES", "EACCES"},
      {Road::landlock, "/dev/ptmx:/dev/pts", "OK", "OK", "OK", "OK"},
      {Road::fallback, "", "OK", "OK", "open:ENOENT", "open:ENOENT"},
      {Road::fallback, "/dev/ptmx:/dev/pts", "OK", "OK", "open:ENOENT", "open:ENOENT"},
  };
  const Launch setting = GetParam();
  Pty other({"/bin/sleep", "300"}, setting.asNobody, "/");
  ASSERT_TRUE(other.started());
  const std::string theirs = other.device();
  for (const Row& row : rows) {
    if (row.road != setting.road) continue;
    SCOPED_TRACE(std::string("MIRVAK_SANDBOX_WRITABLE=") + row.writable);
    TempDir wt(setting.asNobody);
    const std::string out = confinedOnTerminal(
        setting, wt.path(),
        {trysysBin(), "pty-peer", ";", "pty-name", ";", "write", theirs, ";", "tty-ioctl",
         theirs},
        {std::string("MIRVAK_SANDBOX_WRITABLE=") + row.writable});
    EXPECT_EQ(results(out), (Strings{row.peer, row.name, row.write, row.ioctl})) << out;
  }
}

// A number of seconds no other run sleeps for: what marks this test's own
// leftover among every process on the machine, whichever terminal it has.
std::string uniqueNap() {
  std::random_device random;
  return std::to_string(100000000u + random() % 900000000u);
}

// What a process the command leaves running keeps once the launch has
// returned to the caller's shell: on the Landlock road it lives on with the
// caller's terminal on its standard output; under the fallback it dies
// with bwrap.
TEST_P(Terminal, ProcessLeftRunning) {
  const Launch setting = GetParam();
  TempDir wt(setting.asNobody);
  Pty shell({"/bin/sh", "-i"}, setting.asNobody, wt.path());
  ASSERT_TRUE(shell.started());
  const std::string tag = uniqueNap();
  Strings words = sandboxPrefix(setting, wt.path());
  words.insert(words.end(), {"/bin/sh", "-c",
                             // Ends once the leftover runs as itself.
                             "sleep " + tag +
                                 " & until grep -q ^sleep /proc/$!/cmdline; do :; done"});
  ASSERT_TRUE(shell.run(shellLine(words), "launched")) << shell.transcript();
  const auto leftover = [&] {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto cmdline = readFile(entry.path() / "cmdline");
      if (!cmdline || *cmdline != "sleep" + std::string(1, '\0') + tag + '\0') continue;
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path() / "fd/1", ec).string() != shell.device())
        continue;
      found.push_back(std::stoi(entry.path().filename()));
    }
    return found;
  };
  std::vector<pid_t> left = leftover();
  if (setting.road == Road::landlock) {
    EXPECT_EQ(left.size(), 1u) << "no process was left running";
  } else {
    // bwrap returns the command's status as soon as the command ends; the
    // rest of its process namespace is killed a moment later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      usleep(10 * 1000);
      left = leftover();
    }
    EXPECT_TRUE(left.empty()) << "a process outlived bwrap";
  }
  // The leftover is in the shell's session: it ends with the shell.
  shell.type("exit 0\n");
  EXPECT_EQ(shell.wait(), 0) << shell.transcript();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!leftover().empty() && std::chrono::steady_clock::now() < deadline) usleep(10 * 1000);
  EXPECT_TRUE(leftover().empty()) << "the leftover outlived the caller's shell";
}

// The caller's own shell runs a launch in the foreground: ^Z stops it as it
// stops any job, fg brings it back with the terminal, and its status is the
// command's. Below Landlock ABI 9 the launcher stays as the command's
// parent and takes part in all of it.
TEST_P(Terminal, CallersJobControlOverALaunch) {
  const Launch setting = GetParam();
  TempDir wt(setting.asNobody);
  Strings launch = sandboxPrefix(setting, wt.path());
  // What the command prints differs from its echo as typed.
  launch.insert(launch.end(),
                {"/bin/sh", "-c", "echo st$((0))arted; read x; echo \"got <$x>\"; exit 42"});
  Pty pty({"/bin/sh", "-i"}, setting.asNobody, wt.path());
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.run("echo ready", "ready")) << pty.transcript();
  const pid_t shellGroup = pty.foreground();
  pty.type(shellLine(launch) + "\n");
  EXPECT_TRUE(pty.waitFor("st0arted")) << pty.transcript();
  EXPECT_TRUE(pty.waitForegroundOtherThan(shellGroup));
  pty.type("\x1a");  // VSUSP, ^Z
  EXPECT_TRUE(pty.waitFor("Stopped")) << pty.transcript();
  EXPECT_TRUE(pty.run("echo back", "back")) << pty.transcript();
  pty.type("fg\n");
  EXPECT_TRUE(pty.waitForegroundOtherThan(shellGroup));
  pty.type("typed after fg\n");
  EXPECT_TRUE(pty.waitFor("got <typed after fg>")) << pty.transcript();
  EXPECT_TRUE(pty.run("echo status-$?", "status")) << pty.transcript();
  EXPECT_NE(pty.transcript().find("status-42"), std::string::npos) << pty.transcript();
  pty.type("exit 0\n");
  EXPECT_EQ(pty.wait(), 0) << pty.transcript();
}

}  // namespace
