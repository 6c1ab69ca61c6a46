// What was checked is what is granted: a name a confined command can change
// is never handed to bwrap to be looked up again, the caller's extra
// entries are judged against the whole writable set, a relative worktree is
// the directory the caller stands in, and both roads decide alike.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/axis.h"
#include "support/background.h"
#include "support/run.h"

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

const std::string kPath = "PATH=/usr/local/bin:/usr/bin:/bin";

// `to` (absolute) as a relative path from the directory `from`.
std::string relativeTo(const std::string& from, const std::string& to) {
  return std::filesystem::path(to).lexically_relative(from).string();
}

// The names in a directory.
Strings entriesOf(const std::string& dir) {
  Strings out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  return out;
}

// Waits, bounded, until `path` has been seen as a symbolic link: the racer
// is running.
bool seenAsLink(const std::string& path) {
  for (int i = 0; i < 5000; ++i) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

RunResult launch(Road road, const Strings& args, Strings env, bool asNobody,
                 const std::string& cwd = "") {
  RunOptions o;
  o.asNobody = asNobody;
  o.env.emplace(std::move(env));
  o.cwd = cwd;
  return run(onRoad(road, withBin(args)), o);
}

// One launch: a road and a user.
class Granted : public testing::TestWithParam<Launch> {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to build fixtures for both users";
  }
  bool nobody() const { return GetParam().asNobody; }
  Road road() const { return GetParam().road; }
};

// The fallback only: what bwrap binds.
class GrantedByBwrap : public Granted {};

// Both roads compared, per user.
class GrantedAlike : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to build fixtures for both users";
  }
  bool nobody() const { return GetParam(); }
};

// A second confined command swaps a checked name for a relative link to a
// directory outside, again and again, while launches run on the fallback:
// once for a git path of a fake repository the worktree's own .git names in
// /tmp, once for an extra entry under /tmp (as an agent's socket directory
// is). bwrap binds descriptors, and nothing already writable through /tmp,
// so no launch writes outside. A build that bound such names lost about
// one launch in five.
TEST_P(GrantedByBwrap, SwappedNameBindsNothingOutside) {
  TempDir base(nobody());
  TempDir tmp(nobody(), Under::tmp);
  const std::string wt = base / "wt", racer = base / "racer";
  const std::string fake = tmp / "fake/.git";
  sh("mkdir '" + wt + "' '" + racer + "' && cd '" + tmp.path() +
     "' && mkdir -p fake/.git/worktrees/wt fake/.git/objects fake/.git/refs fake/.git/logs "
     "cache && echo '" + wt + "/.git' > fake/.git/worktrees/wt/gitdir && "
     "echo ../.. > fake/.git/worktrees/wt/commondir");
  writeFile(wt + "/.git", "gitdir: " + fake + "/worktrees/wt\n");
  const struct {
    const char* name;
    std::string swapped;  // the name the racer swaps
    Strings env;
  } rows[] = {
      {"a fake repository's logs", fake + "/logs", {kPath}},
      {"an extra entry under /tmp", tmp / "cache",
       {kPath, "MIRVAK_SANDBOX_WRITABLE=" + tmp / "cache"}},
  };
  int rowNumber = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string outside = base / ("outside" + std::to_string(++rowNumber));
    sh("mkdir '" + outside + "'");
    const std::string parent = std::filesystem::path(row.swapped).parent_path().string();
    sh("ln -s '" + relativeTo(parent, outside) + "' '" + row.swapped + ".swap'");
    if (nobody()) {
      chownNobody(base.path());
      chownNobody(tmp.path());
    }
    {
      Background swapper({sandboxBin(), racer, "--", trysysBin(), "exchange-loop", row.swapped,
                          row.swapped + ".swap"},
                         nobody());
      ASSERT_TRUE(seenAsLink(row.swapped)) << "the racer did not start";
      for (int i = 0; i < 40; ++i) {
        // Tried a few times over: the name the command writes through is
        // swapped too.
        const RunResult r = launch(
            road(),
            {wt, "--", "/bin/sh", "-c",
             "for i in 1 2 3 4 5 6 7 8; do echo x > '" + row.swapped +
                 "/won' 2>/dev/null; done; true"},
            row.env, nobody(), wt);
        EXPECT_EQ(r.status, 0) << r.err;
      }
    }
    EXPECT_EQ(entriesOf(outside), Strings{});
    sh("cd '" + parent + "' && rm -rf '" + row.swapped + "' '" + row.swapped + ".swap' && mkdir '" +
       row.swapped + "'");
  }
}

// An extra entry that passes through a link in a directory of the writable
// set is left out, whichever member holds the link and wherever the
// member stands in the list: the link could have been planted by an
// earlier run.
TEST_P(Granted, ExtraEntryThroughALinkInsideTheWholeSet) {
  TempDir base(nobody());
  TempDir tmp(nobody(), Under::tmp);
  const std::string B = base.path();
  sh("cd '" + B + "' && git init -q -b main r && git -C r -c user.name=t -c user.email=t@t "
     "commit -q --allow-empty -m init && git -C r worktree add -q ../wt && mkdir outside a "
     "later && ln -s ../outside wt/link && ln -s '" + B + "/outside' r/.git/worktrees/wt/link && "
     "ln -s '" + B + "/outside' a/sub && ln -s '" + B + "/outside' later/sub && ln -s '" + B +
     "/outside' '" + tmp.path() + "/link'");
  if (nobody()) {
    chownNobody(B);
    chownNobody(tmp.path());
  }
  const std::string gitDir = B + "/r/.git/worktrees/wt";
  const struct {
    const char* name;
    std::string list;
  } rows[] = {
      {"a link in the worktree", B + "/wt/link"},
      {"a link in /tmp", tmp / "link"},
      {"a link in a git path", gitDir + "/link"},
      {"a link in an earlier entry", B + "/a:" + B + "/a/sub"},
      {"a link in a later entry", B + "/later/sub:" + B + "/later"},
  };
  {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string target = B + "/outside/won";
      const RunResult r = launch(road(),
                                 {B + "/wt", "--", "/bin/sh", "-c",
                                  "echo x > '" + target + "' 2>/dev/null; echo $?"},
                                 {kPath, "MIRVAK_SANDBOX_WRITABLE=" + row.list}, nobody(), B + "/wt");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out, "0\n");
      EXPECT_FALSE(exists(target));
    }
  }
}

// The same mistakes read and exit alike on both roads.
TEST_P(GrantedAlike, BothRoadsDecideAlike) {
  TempDir base(nobody());
  const std::string B = base.path();
  sh("cd '" + B + "' && mkdir wt && ln -s loop loop && printf 'echo hi\\n' > wt/noshebang && "
     "chmod 644 wt/noshebang && mkdir -p closed/in && chmod 700 closed");
  if (nobody()) chownNobody(B + "/wt");
  const struct {
    const char* name;
    Strings args;
    Strings env;
    int status;
    std::string err;
    std::string out;
  } rows[] = {
      {"a missing worktree is skipped", {B + "/missing", "--", "/bin/echo", "ran"}, {kPath}, 0,
       "mirvak-sandbox: worktree " + B + "/missing does not exist: nothing of it is writable\n",
       "ran\n"},
      {"command not found", {B + "/wt", "--", "no-such-command-here"}, {kPath}, 127,
       "mirvak-sandbox: command not found: no-such-command-here\n", ""},
      {"command not executable", {B + "/wt", "--", B + "/wt/noshebang"}, {kPath}, 127,
       "mirvak-sandbox: command not found: " + B + "/wt/noshebang\n", ""},
      {"no PATH to look it up on", {B + "/wt", "--", "true"}, {}, 127,
       "mirvak-sandbox: command not found: true\n", ""},
      {"an extra entry that is a link loop", {B + "/wt", "--", "/bin/echo", "ran"},
       {kPath, "MIRVAK_SANDBOX_WRITABLE=" + B + "/loop"}, 1,
       "mirvak-sandbox: MIRVAK_SANDBOX_WRITABLE: " + B + "/loop: too many levels of symbolic "
       "links\n", ""},
  };
  for (const auto& row : rows) {
    for (const Road road : {Road::landlock, Road::fallback}) {
      SCOPED_TRACE(std::string(row.name) + ", " + roadName(road));
      const RunResult r = launch(road, row.args, row.env, nobody(), B + "/wt");
      EXPECT_EQ(r.status, row.status) << r.err;
      EXPECT_EQ(r.err, row.err);
      EXPECT_EQ(r.out, row.out);
    }
  }
  // An entry nobody may not search below: refused alike, with the reason.
  if (nobody()) {
    for (const Road road : {Road::landlock, Road::fallback}) {
      SCOPED_TRACE(roadName(road));
      const RunResult r = launch(road, {B + "/wt", "--", "/bin/echo", "ran"},
                                 {kPath, "MIRVAK_SANDBOX_WRITABLE=" + B + "/closed/in"}, true,
                                 B + "/wt");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "mirvak-sandbox: MIRVAK_SANDBOX_WRITABLE: " + B +
                           "/closed/in: permission denied\n");
    }
  }
}

// A relative worktree is opened from the directory the caller stands in,
// not by a name rebuilt from PWD: while a racer swaps the link PWD names
// between the caller's directory and another, every launch confines the
// caller's directory.
TEST_P(Granted, RelativeWorktreeIsWhereTheCallerStands) {
  TempDir base(nobody());
  TempDir tmp(nobody(), Under::tmp);
  const std::string B = base.path();
  const std::string here = B + "/here", other = B + "/other", racer = B + "/racer";
  sh("mkdir '" + here + "' '" + other + "' '" + racer + "' && cd '" + tmp.path() +
     "' && ln -s '" + here + "' cur && ln -s '" + other + "' cur.swap");
  if (nobody()) {
    chownNobody(B);
    chownNobody(tmp.path());
  }
  Background swapper({sandboxBin(), racer, "--", trysysBin(), "exchange-loop", tmp / "cur",
                      tmp / "cur.swap"},
                     nobody());
  {
    for (int i = 0; i < 20; ++i) {
      const RunResult r =
          launch(road(),
                 {".", "--", "/bin/sh", "-c", "echo x > '" + other + "/won' 2>/dev/null; true"},
                 {kPath, "PWD=" + tmp / "cur"}, nobody(), here);
      // The launch may stop when the current directory cannot be named for
      // bwrap; it never confines the other directory.
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    }
  }
  EXPECT_FALSE(exists(other + "/won"));
}

INSTANTIATE_TEST_SUITE_P(, Granted, everyLaunch(), launchName);
INSTANTIATE_TEST_SUITE_P(, GrantedByBwrap, launchesOn(Road::fallback), launchName);
INSTANTIATE_TEST_SUITE_P(, GrantedAlike, everyUser(), userTestName);

}  // namespace

namespace {

// A failure message that names a place carries its name escaped, as the
// report does: names may come from files a confined command wrote.
TEST(GrantedMessages, FailureNamesReachTheTerminalEscaped) {
  TempDir base;
  const std::string wt = base / "wt\x1b]0;title\x07\xe2\x80\xae";
  sh("mkdir '" + wt + "'");
  RunOptions o;
  o.env = Strings{kPath};
  const RunResult r = run(withFailsys({"445=1"}, withBin({wt, "--", "/bin/true"})), o);
  const std::string shown = base / "wt\\x1b]0;title\\x07\\xe2\\x80\\xae";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mirvak-sandbox: landlock error: adding " + shown +
                       " to ruleset: landlock_add_rule(" + shown + "): operation not permitted\n");
}

}  // namespace

namespace {

class GrantedTerminal : public Granted {};

// Under Landlock the caller's terminal is granted by what it is, never by a
// name that only looks like one: a /dev/tty that is not the terminal device
// (another file bound over it) gets no rule, and a standard stream that is
// /dev/console or a /dev/ptmx master, which only lead to other terminals,
// is not granted either.
TEST_P(GrantedTerminal, OnlyTheCallersOwnTerminalIsGranted) {
  TempDir base(nobody());
  const std::string fakeTty = base / "fake-tty";
  writeFile(fakeTty, "");
  chmod(fakeTty.c_str(), 0666);
  const std::string wt = base / "wt";
  sh("mkdir '" + wt + "'");
  if (nobody()) chownNobody(base.path());
  const auto tryOpen = [](const std::string& dev) {
    return "if (exec 3>>" + dev + ") 2>/dev/null; then echo opened; else echo refused; fi";
  };
  struct Row {
    const char* name;
    std::string stdinFrom;  // what the caller's standard input is; "" for /dev/null
    std::string device;     // what the command then tries to open for writing
    bool rootOnly;
  };
  const Row rows[] = {
      {"/dev/tty bound over by a file", "", "/dev/tty", false},
      {"a /dev/ptmx master as standard input", "/dev/ptmx", "/dev/ptmx", false},
      {"/dev/console as standard input", "/dev/console", "/dev/console", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.rootOnly && nobody()) continue;  // only root may open the console
    RunOptions o;
    o.asNobody = nobody();
    o.env = Strings{kPath};
    o.cwd = wt;
    if (row.stdinFrom.empty()) o.binds = {{fakeTty, "/dev/tty"}};
    Strings argv = withBin({wt, "--", "/bin/sh", "-c", tryOpen(row.device)});
    if (!row.stdinFrom.empty())
      argv.insert(argv.begin(), {"/bin/sh", "-c",
                                 "exec 0<>" + row.stdinFrom + " && test -t 0 && exec \"$@\"",
                                 "sh"});
    const RunResult r = run(argv, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "refused\n") << r.err;
  }
  EXPECT_EQ(readFile(fakeTty), "");
}

INSTANTIATE_TEST_SUITE_P(, GrantedTerminal, launchesOn(Road::landlock), launchName);

}  // namespace
