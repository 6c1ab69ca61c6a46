// The built program as a black box: its command line, how it names the
// worktree, command lookup, and what reaches the command unchanged
// (arguments, environment, working directory, descriptors, exit status).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/landlock.h"
#include "support/run.h"

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

const Strings kPathEnv = {"PATH=/usr/bin:/bin"};

std::string nulJoined(const Strings& items) {
  std::string out;
  for (const std::string& s : items) out += s + '\0';
  return out;
}

std::string usageLine(const std::string& name) {
  return "usage: " + name + " <worktree-dir> [--] <command...>\n";
}

// Rows of the failure tables that need no fixture beyond a worktree.
TEST(Cli, CommandLineFailures) {
  const TempDir wt;
  const std::string w = wt.path();
  const std::string bin = sandboxBin();
  const std::string notFound = "mirvak-sandbox: command not found: ";
  struct Case {
    const char* name;
    Strings argv;  // entry 0 included; the program file is always the sandbox
    std::string err;
    int status;
    std::optional<Strings> env = std::nullopt;
  };
  const Case cases[] = {
      {"program alone", {bin}, usageLine(bin), 1},
      {"one argument", {bin, w}, usageLine(bin), 1},
      {"entry 0 verbatim", {"./odd name\t\x01%s"}, usageLine("./odd name\t\x01%s"), 1},
      {"entry 0 empty", {"", w}, usageLine("mirvak-sandbox"), 1},
      {"entry 0 relative", {"../x/mirvak", "--"}, usageLine("../x/mirvak"), 1},
      {"only --", {bin, w, "--"}, "mirvak-sandbox: no command provided\n", 1},
      {"only -- with empty worktree", {bin, "", "--"}, "mirvak-sandbox: no command provided\n", 1},
      {"second -- is the command", {bin, w, "--", "--", "ls"}, notFound + "--\n", 127},
      {"-- later belongs to the command", {bin, w, "no-such-cmd-x", "--"},
       notFound + "no-such-cmd-x\n", 127},
      {"empty command", {bin, w, "--", ""}, notFound + "\n", 127},
      {"empty command without separator", {bin, w, "", "x"}, notFound + "\n", 127},
      {"dot", {bin, w, "."}, notFound + ".\n", 127},
      {"dot dot", {bin, w, "--", ".."}, notFound + "..\n", 127},
      {"not on PATH", {bin, w, "no-such-cmd-x"}, notFound + "no-such-cmd-x\n", 127},
      {"PATH unset", {bin, w, "ls"}, notFound + "ls\n", 127, Strings{"HOME=/"}},
      {"PATH empty", {bin, w, "ls"}, notFound + "ls\n", 127, Strings{"PATH="}},
      {"first PATH wins", {bin, w, "ls"}, notFound + "ls\n", 127,
       Strings{"PATH=/nonexistent", "PATH=/usr/bin:/bin"}},
      {"PATH without = is no PATH", {bin, w, "ls"}, notFound + "ls\n", 127,
       Strings{"PATH"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.file = bin;
    o.env = c.env ? *c.env : kPathEnv;
    const RunResult r = run(c.argv, o);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Cli, EmptyArgumentVector) {
  RunOptions o;
  o.file = sandboxBin();
  const RunResult r = run({}, o);
  // Since Linux 5.18 the kernel hands a program started with no arguments
  // one empty argument; with or without it there is no name to show.
  EXPECT_EQ(r.err, usageLine("mirvak-sandbox"));
  EXPECT_EQ(r.status, 1);
  const RunResult empty = run({""}, o);
  EXPECT_EQ(empty.err, usageLine("mirvak-sandbox"));
  EXPECT_EQ(empty.status, 1);
}

// The Landlock and prctl calls in strace's output, in order, without their
// results: addresses read "ADDR" and the descriptor of the ruleset made after
// the probe reads "RULESET", so that the list says which calls were made on
// what, not where memory or descriptors happened to lie.
Strings landlockCalls(const std::string& trace) {
  Strings calls;
  std::string ruleset;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("landlock_") && !line.starts_with("prctl(")) continue;
    // PR_CAPBSET_DROP: a root launch's capability drop after the restriction,
    // which Capabilities.CallsOnlyWhereSomethingIsHeld counts.
    if (line.starts_with("prctl(0x18,")) continue;
    // NAME(ARG, ARG...) = RESULT, the call padded with blanks up to a column.
    const std::size_t open = line.find('('), close = line.rfind(')'), eq = line.rfind(" = ");
    if (close == std::string::npos || eq == std::string::npos || close > eq) {
      calls.push_back(line);
      continue;
    }
    const std::string name = line.substr(0, open);
    const bool onRuleset = name == "landlock_add_rule" || name == "landlock_restrict_self";
    std::string call = name + "(";
    std::istringstream args(line.substr(open + 1, close - open - 1));
    bool first = true;
    for (std::string arg; std::getline(args, arg, ',');) {
      if (arg.starts_with(' ')) arg.erase(0, 1);
      if (arg.starts_with("0x") && arg.size() >= 8) arg = "ADDR";
      if (first && onRuleset && arg == ruleset) arg = "RULESET";
      call += (first ? "" : ", ") + arg;
      first = false;
    }
    call += ")";
    if (name == "landlock_create_ruleset" && !call.ends_with(", 0x1)"))
      ruleset = line.substr(eq + 3, line.find(' ', eq + 3) - eq - 3);
    calls.push_back(call);
  }
  return calls;
}

// The probe runs once at start, even when the command line is wrong, and a
// wrong command line stops the program before any other Landlock step; a
// launch then makes one ruleset, adds the worktree, /tmp and /dev/null to
// it and restricts itself with it, in that order. Below ABI 9 the launcher
// then stays as the socket broker: a child subreaper that no one may look
// into.
TEST(Cli, ProbeBeforeCommandLineAndNothingAfter) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const TempDir wt;
  const std::string probe = "landlock_create_ruleset(0, 0, 0x1)";
  const std::string addRule = "landlock_add_rule(RULESET, 0x1, ADDR, 0)";
  Strings launch = {probe, "prctl(0x26, 0x1, 0, 0, 0)", "landlock_create_ruleset(ADDR, 0x18, 0)",
                    addRule, addRule, addRule, "landlock_restrict_self(RULESET, 0)"};
  if (sandbox::queryLandlockABI() < 9)
    launch.insert(launch.end(), {"prctl(0x24, 0x1, 0, 0, 0)", "prctl(0x4, 0, 0, 0, 0)"});
  const struct {
    const char* name;
    Strings args;
    int status;
    Strings calls;
  } cases[] = {
      {"usage", {}, 1, {probe}},
      {"no command", {wt.path(), "--"}, 1, {probe}},
      {"launch", {wt.path(), "--", "/bin/true"}, 0, launch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Strings argv = {"/usr/bin/strace", "-qq", "-e", "raw=all", "-e",
                    "trace=landlock_create_ruleset,landlock_add_rule,"
                    "landlock_restrict_self,prctl",
                    sandboxBin()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run(argv);
    if (r.err.find("PTRACE_TRACEME") != std::string::npos ||
        r.err.find("ptrace(") != std::string::npos)
      GTEST_SKIP() << "ptrace is not permitted here: " << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(landlockCalls(r.err), c.calls) << r.err;
  }
}

// The worktree is named from the current directory as the caller names it:
// a lexical ".." after a symbolic link in PWD leads elsewhere than the same
// ".." after the kernel's answer. The command tries to write into every
// candidate; only the one the program chose (and what lies beneath it)
// takes the write.
class CliWorktreeName : public ::testing::Test {
 protected:
  void SetUp() override {
    sh("cd '" + t_.path() + "' && mkdir -p a/b/real/-- a/b/sib sib && ln -s a/b/real link");
    chownNobody(t_.path());
  }
  std::string dir(const std::string& key) const {
    if (key == "sib") return t_ / "sib";
    if (key == "psib") return t_ / "a/b/sib";
    if (key == "real") return t_ / "a/b/real";
    return t_ / "a/b/real/--";
  }
  // Which candidate directories the command could write into.
  std::set<std::string> written(const Strings& worktreeAndSep, const Strings& env,
                                bool asNobody) {
    const Strings keys = {"sib", "psib", "real", "dash"};
    std::string script;
    for (const std::string& k : keys) script += "touch '" + dir(k) + "/m' 2>/dev/null; ";
    script += "exit 0";
    Strings args = worktreeAndSep;
    args.insert(args.end(), {"/bin/sh", "-c", script});
    RunOptions o;
    o.cwd = t_ / "link";
    o.env = env;
    o.asNobody = asNobody;
    const RunResult r = run(withBin(args), o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::set<std::string> out;
    for (const std::string& k : keys) {
      if (exists(dir(k) + "/m")) out.insert(k);
      std::remove((dir(k) + "/m").c_str());
    }
    return out;
  }
  const TempDir t_{true};
};

TEST_F(CliWorktreeName, RelativeAndAbsolute) {
  const std::string link = t_ / "link";
  const std::string path = "PATH=/usr/bin:/bin";
  const std::set<std::string> sib = {"sib"}, psib = {"psib"}, real = {"real", "dash"},
                              dash = {"dash"};
  struct Case {
    const char* name;
    Strings worktree;  // the worktree argument, and "--" when given
    Strings env;
    std::set<std::string> want;
  };
  // A relative worktree is opened from the directory the caller stands in,
  // whatever PWD says: ".." is that directory's parent, not the lexical
  // parent of a name PWD gives through a link.
  const Case cases[] = {
      {"PWD through a link", {"../sib"}, {path, "PWD=" + link}, psib},
      {"PWD with trailing slash", {"../sib", "--"}, {path, "PWD=" + link + "/"}, psib},
      {"PWD unset", {"../sib"}, {path}, psib},
      {"PWD names the real path", {"../sib"}, {path, "PWD=" + t_ / "a/b/real"}, psib},
      {"PWD relative", {"../sib"}, {path, "PWD=link"}, psib},
      {"PWD empty", {"../sib"}, {path, "PWD="}, psib},
      {"PWD another directory", {"../sib"}, {path, "PWD=" + t_.path()}, psib},
      {"PWD missing", {"../sib"}, {path, "PWD=" + t_ / "missing"}, psib},
      {"first PWD wins", {"../sib"}, {path, "PWD=" + link, "PWD=" + t_.path()}, psib},
      {"first PWD wins, unusable", {"../sib"}, {path, "PWD=" + t_.path(), "PWD=" + link}, psib},
      {"empty worktree is the current directory", {"", "--"}, {path, "PWD=" + link}, real},
      {"dot", {"."}, {path}, real},
      {"worktree named --", {"--"}, {path, "PWD=" + link}, dash},
      {"worktree named -- with separator", {"--", "--"}, {path}, dash},
      {"absolute, cleaned lexically", {link + "/../sib/"}, {path}, sib},
      {"absolute ignores PWD", {t_ / "a/b/sib"}, {path, "PWD=" + link}, psib},
  };
  for (const bool nobody : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nobody ? " (nobody)" : " (root)"));
      EXPECT_EQ(written(c.worktree, c.env, nobody), c.want);
    }
  }
}

// Without search permission on the current directory "." cannot be looked
// up; PWD then makes the failure visible. The kernel's answer needs no
// permission, but a relative worktree is opened from the current directory
// itself, never rebuilt into a name, so it cannot be reached either.
TEST_F(CliWorktreeName, CurrentDirectoryWithoutSearchPermission) {
  const std::string locked = t_ / "a/b/locked";
  sh("mkdir '" + locked + "' && chmod 0700 '" + locked + "'");
  const std::string marker = t_ / "sib/m";
  const Strings args = {"../sib", "/bin/sh", "-c", "touch '" + marker + "'"};
  RunOptions o;
  o.cwd = locked;
  o.asNobody = true;

  o.env = Strings{"PATH=/usr/bin:/bin", "PWD=" + locked};
  RunResult r = run(withBin(args), o);
  EXPECT_EQ(r.err, "mirvak-sandbox: failed to resolve worktree path: stat .: permission denied\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(marker));

  o.env = Strings{"PATH=/usr/bin:/bin"};
  r = run(withBin({"../sib", "/bin/sh", "-c", "touch '" + t_ / "a/b/sib/m" + "'"}), o);
  EXPECT_EQ(r.err, "mirvak-sandbox: landlock error: adding " + t_ / "a/b/sib" +
                       " to ruleset: permission denied\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists(t_ / "a/b/sib/m"));
}

// The current directory is removed before the program starts.
TEST(Cli, CurrentDirectoryRemoved) {
  const TempDir t;
  sh("mkdir '" + t / "wt" + "'");
  const std::string gone = t / "gone";
  const std::string getwd =
      "mirvak-sandbox: failed to resolve worktree path: getwd: no such file or directory\n";
  const struct {
    const char* name;
    Strings envArgs;  // for /usr/bin/env in front of the program
    std::string worktree;
    std::string err;
    int status;
  } cases[] = {
      {"relative, PWD unset", {"-u", "PWD"}, "wt", getwd, 1},
      {"relative, PWD the removed path", {"PWD=" + gone}, "wt", getwd, 1},
      {"relative, PWD elsewhere", {"PWD=/"}, "../wt", getwd, 1},
      {"absolute", {"-u", "PWD"}, t / "wt", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sh("mkdir '" + gone + "'");
    Strings argv = {"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"",
                    "sh", gone, "/usr/bin/env"};
    argv.insert(argv.end(), c.envArgs.begin(), c.envArgs.end());
    argv.insert(argv.end(), {sandboxBin(), c.worktree, "/usr/bin/touch", t / "wt/m"});
    RunOptions o;
    o.env = kPathEnv;
    const RunResult r = run(argv, o);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(exists(t / "wt/m"), c.status == 0);
    std::remove((t / "wt/m").c_str());
  }
}

// Command lookup: which file runs, or the status when none does. The
// scripts print $0, which the kernel sets to the path it executed.
class CliLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string T = t_.path();
    sh("cd '" + T + "' && mkdir -p bin other dirfirst/mycmd noexec rootonly wt");
    for (const char* f : {"bin/mycmd", "other/mycmd", "mycmd", "script.sh", "noexec/mycmd",
                          "rootonly/mycmd"})
      writeFile(T + "/" + f, "#!/bin/sh\necho \"$0\"\n");
    writeFile(T + "/plain.sh", "echo no interpreter line\n");
    writeFile(T + "/badinterp.sh", "#!/nonexistent/interp\n");
    sh("cd '" + T + "' && chmod 0755 bin/mycmd other/mycmd mycmd script.sh plain.sh "
       "badinterp.sh && chmod 0644 noexec/mycmd && chmod 0700 rootonly/mycmd && "
       "ln -s bin/mycmd linkcmd && ln -s missing dangling");
  }
  const TempDir t_;
};

TEST_F(CliLookup, Table) {
  const std::string T = t_.path();
  const std::string nf = "mirvak-sandbox: command not found: ";
  struct Case {
    const char* name;
    Strings env;
    std::string cmd;
    int status;
    std::string out;  // when status is 0
    std::string err;
    bool asNobody = false;
  };
  const std::string binCmd = T + "/bin/mycmd\n";
  const Case cases[] = {
      {"found on PATH", {"PATH=" + T + "/bin"}, "mycmd", 0, binCmd, ""},
      {"first directory wins", {"PATH=" + T + "/bin:" + T + "/other"}, "mycmd", 0, binCmd, ""},
      {"empty entry first, command in cwd", {"PATH=:" + T + "/bin"}, "mycmd", 127, "",
       nf + "mycmd\n"},
      {"empty entry in the middle", {"PATH=/nonexistent::" + T + "/bin"}, "mycmd", 127, "",
       nf + "mycmd\n"},
      {"dot entry first", {"PATH=.:" + T + "/bin"}, "mycmd", 127, "", nf + "mycmd\n"},
      {"empty entry after the match", {"PATH=" + T + "/bin:"}, "mycmd", 0, binCmd, ""},
      {"directory of that name skipped", {"PATH=" + T + "/dirfirst:" + T + "/bin"}, "mycmd", 0,
       binCmd, ""},
      {"only a directory of that name", {"PATH=" + T + "/dirfirst"}, "mycmd", 127, "",
       nf + "mycmd\n"},
      {"not executable skipped", {"PATH=" + T + "/noexec:" + T + "/bin"}, "mycmd", 0, binCmd,
       ""},
      {"only not executable", {"PATH=" + T + "/noexec"}, "mycmd", 127, "", nf + "mycmd\n"},
      {"missing directory skipped", {"PATH=" + T + "/missing:" + T + "/bin"}, "mycmd", 0, binCmd,
       ""},
      {"candidate cleaned", {"PATH=" + T + "/x/../bin//"}, "mycmd", 0, binCmd, ""},
      {"first PATH entry of the environment",
       {"PATH=" + T + "/noexec", "PATH=" + T + "/bin"}, "mycmd", 127, "", nf + "mycmd\n"},
      {"execute bit for root", {"PATH=" + T + "/rootonly:" + T + "/bin"}, "mycmd", 0,
       T + "/rootonly/mycmd\n", ""},
      {"execute bit for nobody", {"PATH=" + T + "/rootonly:" + T + "/bin"}, "mycmd", 0,
       binCmd, "", true},
      {"relative path not searched", {"PATH=/usr/bin:/bin"}, "./script.sh", 0,
       "./script.sh\n", ""},
      {"relative path with dirs", {"PATH=/nonexistent"}, "bin/../script.sh", 0,
       "bin/../script.sh\n", ""},
      {"name without slash not taken from cwd", {"PATH=/usr/bin:/bin"}, "script.sh", 127, "",
       nf + "script.sh\n"},
      {"symbolic link followed", {"PATH=/usr/bin:/bin"}, T + "/linkcmd", 0,
       T + "/linkcmd\n", ""},
      {"dangling link", {"PATH=/usr/bin:/bin"}, "./dangling", 127, "", nf + "./dangling\n"},
      {"path not executable", {"PATH=/usr/bin:/bin"}, "./noexec/mycmd", 127, "",
       nf + "./noexec/mycmd\n"},
      {"path is a directory", {"PATH=/usr/bin:/bin"}, "./dirfirst/mycmd", 127, "",
       nf + "./dirfirst/mycmd\n"},
      {"path missing", {"PATH=/usr/bin:/bin"}, T + "/missing", 127, "",
       nf + T + "/missing\n"},
      {"path only root may run", {"PATH=/usr/bin:/bin"}, T + "/rootonly/mycmd", 127, "",
       nf + T + "/rootonly/mycmd\n", true},
      {"no interpreter line", {"PATH=/usr/bin:/bin"}, "./plain.sh", 126, "",
       "mirvak-sandbox: exec failed: exec format error\n"},
      {"no interpreter line on PATH", {"PATH=" + T}, "plain.sh", 126, "",
       "mirvak-sandbox: exec failed: exec format error\n"},
      {"missing interpreter", {"PATH=/usr/bin:/bin"}, "./badinterp.sh", 126, "",
       "mirvak-sandbox: exec failed: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.cwd = T;
    o.env = c.env;
    o.asNobody = c.asNobody;
    const RunResult r = run(withBin({T + "/wt", c.cmd}), o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The command's argument vector, as the kernel holds it for the shell.
TEST(Cli, ArgumentVectorUnchanged) {
  const TempDir wt;
  const std::string show = "cat /proc/$$/cmdline";
  const Strings cases[] = {
      {"sh", "-c", show},
      {"/bin/../bin/sh", "-c", show, "zero"},
      {"sh", "-c", show, "zero", "", "a b", "line\nbreak", "", "--", "*", "$HOME", "\xff"},
      {"sh", "-c", show, "--", "--"},
  };
  for (const Strings& cmd : cases) {
    SCOPED_TRACE(nulJoined(cmd));
    for (const bool separator : {false, true}) {
      Strings args = {wt.path()};
      if (separator) args.push_back("--");
      args.insert(args.end(), cmd.begin(), cmd.end());
      RunOptions o;
      o.env = kPathEnv;
      const RunResult r = run(withBin(args), o);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, nulJoined(cmd));
    }
  }
}

TEST(Cli, EnvironmentList) {
  const TempDir wt;
  // A caller without TMPDIR hands on TMPDIR=/tmp as a new last entry; one
  // that set it, even empty, keeps it where it stands.
  const std::string tmp = "TMPDIR=/tmp";
  const struct {
    const char* name;
    Strings env;
    Strings want;
  } cases[] = {
      {"as given", {"PATH=/usr/bin:/bin", "B=2", "A=1"}, {"PATH=/usr/bin:/bin", "B=2", "A=1", tmp}},
      {"empty", {}, {tmp}},
      {"repeated name keeps the first",
       {"A=first", "PATH=/usr/bin:/bin", "A=second", "PATH=/x", "A="},
       {"A=first", "PATH=/usr/bin:/bin", tmp}},
      {"empty entry dropped", {"", "A=1", ""}, {"A=1", tmp}},
      {"entry without = kept", {"NOEQ", "A=1", "NOEQ", "A"}, {"NOEQ", "A=1", "NOEQ", "A", tmp}},
      {"value with = and odd bytes", {"V=a=b\n\xff ", "V=c"}, {"V=a=b\n\xff ", tmp}},
      {"PWD handed on as given", {"PWD=/nonexistent", "PWD=/"}, {"PWD=/nonexistent", tmp}},
      {"TMPDIR set stays in place", {"TMPDIR=/var/tmp", "A=1", "TMPDIR=/x"},
       {"TMPDIR=/var/tmp", "A=1"}},
      {"TMPDIR empty stays empty", {"A=1", "TMPDIR="}, {"A=1", "TMPDIR="}},
      {"TMPDIR without = sets nothing", {"TMPDIR", "A=1"}, {"TMPDIR", "A=1", tmp}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.env = c.env;
    const RunResult r = run(withBin({wt.path(), "/bin/cat", "/proc/self/environ"}), o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, nulJoined(c.want));
  }
}

TEST(Cli, WorkingDirectoryUnchanged) {
  const TempDir t;
  const std::string here = t / "dir with space";
  sh("mkdir -p '" + here + "' '" + t / "wt" + "'");
  for (const std::string& worktree : {t / "wt", std::string("."), std::string("../wt")}) {
    SCOPED_TRACE(worktree);
    RunOptions o;
    o.cwd = here;
    o.env = kPathEnv;
    const RunResult r = run(withBin({worktree, "/bin/sh", "-c", "pwd -P"}), o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, here + "\n");
  }
}

TEST(Cli, ExitStatusAndSignalReachTheCaller) {
  const TempDir wt;
  const struct {
    const char* script;
    int status;
    int signal;
  } cases[] = {
      {"echo out; echo err >&2; exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 126", 126, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -USR1 $$", -1, SIGUSR1},
      {"kill -KILL $$", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    RunOptions o;
    o.env = kPathEnv;
    const RunResult r = run(withBin({wt.path(), "--", "sh", "-c", c.script}), o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    if (c.status == 0) {
      EXPECT_EQ(r.out, "out\n");
      EXPECT_EQ(r.err, "err\n");
    }
  }
}

// The command holds exactly the descriptors it would hold when started
// directly: those the caller passed, and none of the program's own.
TEST(Cli, OnlyTheCallersDescriptorsReachTheCommand) {
  const TempDir wt;
  const std::string list =
      "for f in /proc/$$/fd/*; do t=$(readlink \"$f\"); case $t in pipe:*) t=pipe;; esac; "
      "printf '%s %s\\n' \"${f##*/}\" \"$t\"; done";
  // One descriptor the command must inherit, one it must not.
  const int kept = open("/dev/null", O_RDONLY);
  const int closed = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_GE(closed, 0);
  RunOptions o;
  o.env = kPathEnv;
  const RunResult direct = run({"/bin/sh", "-c", list}, o);
  const RunResult confined = run(withBin({wt.path(), "/bin/sh", "-c", list}), o);
  close(kept);
  close(closed);
  EXPECT_EQ(confined.status, 0) << confined.err;
  EXPECT_EQ(confined.out, direct.out);
  EXPECT_NE(direct.out.find(std::to_string(kept) + " /dev/null\n"), std::string::npos)
      << direct.out;
  EXPECT_EQ(confined.out.find("/dev/zero"), std::string::npos);
  EXPECT_EQ(confined.out.find("anon_inode"), std::string::npos);
}

}  // namespace
