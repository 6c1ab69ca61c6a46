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
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/run.h"

extern char** environ;

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

enum class Road { landlock, bwrap };

struct Setting {
  Road road;
  bool asNobody;
  std::string name() const {
    return std::string(road == Road::landlock ? "landlock" : "bwrap") +
           (asNobody ? ", as nobody" : ", as root");
  }
};

const Setting kSettings[] = {
    {Road::landlock, false}, {Road::landlock, true}, {Road::bwrap, false}, {Road::bwrap, true}};

// The launch of the sandbox on `road`: the fallback is taken by refusing
// the Landlock probe.
Strings sandboxPrefix(Road road, const std::string& wt) {
  if (road == Road::landlock) return {sandboxBin(), wt, "--"};
  return {failsysBin(), "444=38", "--", sandboxBin(), wt, "--"};
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string shellLine(const Strings& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + quote(w);
  return line;
}

// A program on a pseudo-terminal of its own (its controlling terminal,
// 33 rows by 99 columns), run as root or nobody; the test types on the
// master side and reads all the terminal shows. Killed at scope end.
class Pty {
 public:
  Pty(const Strings& argv, bool asNobody, const std::string& cwd) {
    winsize ws{};
    ws.ws_row = 33;
    ws.ws_col = 99;
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const Strings env = {"PATH=/usr/bin:/bin", "TERM=xterm", "HOME=/", "LESSHISTFILE=-",
                         "LC_ALL=C"};
    std::vector<char*> ev;
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(124);
      if (asNobody &&
          (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
        _exit(125);
      execve(av[0], av.data(), ev.data());
      _exit(123);
    }
    if (pid_ > 0) fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }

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
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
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
  bool reaped_ = false;
  std::string seen_;
  std::size_t mark_ = 0;
};

bool legacyTiocsti() {
  const auto v = readFile("/proc/sys/dev/tty/legacy_tiocsti");
  return !v || v->starts_with("1");  // kernels before 6.2 have no switch: always on
}

// Every way the probe knows of pushing input into the terminal, changing
// its line discipline (to one that drops all input) or sending the
// console's output to it.
const Strings kInjections = {"sti",        "sti-high",   "sti-devtty",    "sti-int80",
                             "sti-x32",    "sti-x32-as-64", "linux",      "linux-high",
                             "linux-int80", "setd",      "setd-high",     "setd-int80",
                             "setd-x32",   "cons",       "cons-int80",    "cons-x32"};

// The caller's own interactive shell on the terminal starts a confined
// probe that tries each way of typing a command line into the terminal or
// taking it over. Each attempt fails with "operation not permitted", and
// once the probe has ended the caller's shell reads only what the test
// types (the pushed line would create a marker outside the worktree), and
// still reads it: a line typed afterwards arrives whole. The same probe run outside
// the sandbox does get its line run, which shows the route is real.
TEST(Terminal, InjectionNeverReachesTheCallersShell) {
  for (const bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    TempDir wt(asNobody), out(asNobody);
    Pty shell({"/bin/sh", "-i"}, asNobody, out.path());
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(shell.run("cd " + quote(out.path()), "ready")) << shell.transcript();

    // Root may always push input; an unprivileged user only where the
    // kernel keeps the legacy behaviour on.
    if (!asNobody || legacyTiocsti()) {
      const std::string control = out / "control";
      ASSERT_TRUE(shell.run(shellLine({ttyprobeBin(), "touch " + control, "sti"}), "control"))
          << shell.transcript();
      ASSERT_TRUE(shell.run("echo after", "settled")) << shell.transcript();
      EXPECT_TRUE(exists(control)) << "the probe's route is closed even outside:\n"
                                   << shell.transcript();
    } else {
      std::printf("skipped the unconfined control: TIOCSTI is off for unprivileged users\n");
    }

    for (const Road road : {Road::landlock, Road::bwrap}) {
      const Setting setting{road, asNobody};
      SCOPED_TRACE(setting.name());
      const std::string marker = out / (road == Road::landlock ? "landlock" : "bwrap");
      Strings words = sandboxPrefix(road, wt.path());
      words.push_back(ttyprobeBin());
      words.push_back("touch " + marker);
      words.insert(words.end(), kInjections.begin(), kInjections.end());
      const std::size_t from = shell.mark();
      ASSERT_TRUE(shell.run(shellLine(words), "probed")) << shell.transcript();
      const std::string report = shell.since(from);
      for (const std::string& op : kInjections) {
        if (op.ends_with("-int80") && report.find(op + " UNAVAILABLE") != std::string::npos) {
          std::printf("skipped %s (%s): this kernel has no 32-bit entry\n", op.c_str(),
                      setting.name().c_str());
          continue;
        }
        EXPECT_NE(report.find(op + " EPERM\r\n"), std::string::npos) << op << ":\n" << report;
      }
      // Anything pushed would be read before this line; a null line
      // discipline would drop it and what follows.
      ASSERT_TRUE(shell.run("echo after", "settled")) << shell.transcript();
      shell.type("read typed; echo \"typed <$typed>\"\n");
      shell.type("a line typed after the probe\n");
      ASSERT_TRUE(shell.waitFor("typed <a line typed after the probe>")) << shell.transcript();
      EXPECT_FALSE(exists(marker)) << "an injected line ran in the caller's shell:\n"
                                   << shell.transcript();
    }
    shell.type("exit 0\n");
    EXPECT_EQ(shell.wait(), 0) << shell.transcript();
  }
}

// An interactive shell confined on the terminal: reading from it, changing
// its attributes, its window size, job control with a job stopped, moved to
// the background and back, and a full-screen program.
TEST(Terminal, OrdinaryUseKeepsWorking) {
  if (access("/usr/bin/less", X_OK) != 0) GTEST_SKIP() << "less is not installed";
  for (const Setting& setting : kSettings) {
    SCOPED_TRACE(setting.name());
    TempDir wt(setting.asNobody);
    writeFile(wt / "page", "first line of the page\nsecond line\n");
    if (setting.asNobody) chownNobody(wt.path());
    Strings argv = sandboxPrefix(setting.road, wt.path());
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
}

// The guard leaves no descriptor behind on either road: the command holds
// exactly what a command started without the sandbox holds (bwrap reads the
// program from its descriptor and closes it).
TEST(Terminal, NoGuardDescriptorReachesTheCommand) {
  TempDir wt;
  const std::string list = "cd /proc/$$/fd && echo *";
  const RunResult bare = run({"/bin/sh", "-c", list});
  ASSERT_EQ(bare.status, 0) << bare.err;
  for (const Road road : {Road::landlock, Road::bwrap}) {
    SCOPED_TRACE(road == Road::landlock ? "landlock" : "bwrap");
    Strings argv = sandboxPrefix(road, wt.path());
    argv.insert(argv.end(), {"/bin/sh", "-c", list});
    const RunResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, bare.out);
  }
}

}  // namespace
