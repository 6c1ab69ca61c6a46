// A caller's mistakes named the moment they are made, the TMPDIR a command
// gets, and the fallback chosen by the caller: on both roads, as root and as
// nobody, against real files, git repositories, SQLite and bwrap.

#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/landlock.h"
#include "support/run.h"

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

const std::string kPath = "PATH=/usr/bin:/bin";
const std::string kABI = std::to_string(sandbox::queryLandlockABI());

struct Launch {
  Road road;
  bool asNobody;
};

std::string launchName(const testing::TestParamInfo<Launch>& info) {
  return std::string(info.param.road == Road::landlock ? "Landlock" : "Fallback") +
         (info.param.asNobody ? "Nobody" : "Root");
}

// Each line prefixed as the program prints it.
std::string said(const Strings& lines) {
  std::string out;
  for (const std::string& line : lines) out += "mirvak-sandbox: " + line + "\n";
  return out;
}

class Mistakes : public testing::TestWithParam<Launch> {
 protected:
  // Runs the sandbox with `args` on this road, as this user, from "/", with
  // exactly `env`.
  RunResult launch(const Strings& args, Strings env) const {
    RunOptions o;
    o.env = std::move(env);
    o.asNobody = GetParam().asNobody;
    o.cwd = "/";
    return run(onRoad(GetParam().road, withBin(args)), o);
  }
};

// The lines for each mistake, and none when everything named was found;
// the status and the command are those of a launch without the mistake.
TEST_P(Mistakes, EachIsNamedAndTheCommandRuns) {
  const bool nobody = GetParam().asNobody;
  // The plain directory below must lie in no checkout.
  for (const char* dotGit : {"/.git", "/var/.git", "/var/tmp/.git"})
    ASSERT_FALSE(exists(dotGit)) << dotGit << " makes every directory below it a checkout";
  const TempDir t;
  const std::string T = t.path();
  sh("cd '" + T + "' && mkdir wt shm outside && ln -s '" + T + "/outside' wt/link && "
     "git init -q r && mkdir r/src && "
     "git -C r -c user.name=t -c user.email=t@t commit -q --allow-empty -m init && "
     "git -C r worktree add -q linked && "
     "git clone -q --bare r bare.git && git -C bare.git worktree add -q ../bwt");
  if (nobody) chownNobody(T);
  const std::string known =
      "(MIRVAK_SANDBOX_DEBUG, MIRVAK_SANDBOX_FALLBACK, MIRVAK_SANDBOX_WRITABLE)";
  const std::string writable = "MIRVAK_SANDBOX_WRITABLE=";
  struct Row {
    const char* name;
    std::string worktree;
    Strings env;  // besides PATH
    Strings lines;
  };
  const Row rows[] = {
      {"a checkout", T + "/r", {writable + T + "/shm"}, {}},
      {"a linked worktree with all its git paths", T + "/r/linked", {}, {}},
      {"a directory in no checkout", T + "/wt", {}, {}},
      {"a misspelt variable", T + "/wt", {"MIRVAK_SANDBOX_WRITEABLE=" + T + "/shm"},
       {"MIRVAK_SANDBOX_WRITEABLE ignored: not a variable this program knows " + known}},
      {"a variable that is not the program's", T + "/wt", {"MIRVAK_SANDBOXWRITABLE=/x"}, {}},
      {"a missing entry, and two joined by a comma", T + "/wt",
       {writable + T + "/shmm:" + T + "/shm," + T + "/outside"},
       {"MIRVAK_SANDBOX_WRITABLE entry " + T + "/shmm does not exist: skipped",
        "MIRVAK_SANDBOX_WRITABLE entry " + T + "/shm," + T +
            "/outside does not exist: skipped (entries are separated by colons, not commas)"}},
      {"an entry through a link inside the worktree", T + "/wt", {writable + T + "/wt/link"},
       {"MIRVAK_SANDBOX_WRITABLE entry " + T +
        "/wt/link skipped: it passes through a link inside the writable set (" + T +
        "/wt/link)"}},
      {"a missing entry named with terminal controls", T + "/wt",
       {writable + T + "/gone\x1b]0;owned\x07"},
       {"MIRVAK_SANDBOX_WRITABLE entry " + T +
        "/gone\\x1b]0;owned\\x07 does not exist: skipped"}},
      {"a bare repository's worktree before its first logged update", T + "/bwt", {},
       {"git cannot write all it needs here: git path " + T +
        "/bare.git/logs: left out: not a real directory (no such file or directory); commits "
        "cannot log until it exists: run \"mkdir " + T + "/bare.git/logs\" once, outside the "
        "sandbox"}},
      {"a subdirectory of a checkout", T + "/r/src", {},
       {"worktree " + T + "/r/src has no .git of its own but lies inside the checkout " + T +
        "/r: git cannot write there; naming the checkout as the worktree lets git write"}},
      {"a missing worktree", T + "/wtt", {},
       {"worktree " + T + "/wtt does not exist: nothing of it is writable"}},
  };
  std::string notRun;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Strings env = {kPath};
    env.insert(env.end(), row.env.begin(), row.env.end());
    const RunResult r = launch({row.worktree, "/bin/sh", "-c", "echo ran"}, env);
    if (GetParam().road == Road::fallback &&
        r.err.find("bwrap: Can't find source path") != std::string::npos) {
      // The fallback still hands bwrap the missing worktree to bind.
      EXPECT_TRUE(r.err.starts_with(said(row.lines))) << r.err;
      notRun += std::string(row.name) + ": " + r.err;
      continue;
    }
    EXPECT_EQ(r.err, said(row.lines));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ran\n");
  }
  if (!notRun.empty()) GTEST_SKIP() << "bwrap refused to start, so the command did not run: "
                                    << notRun;
}

// A command's own failure keeps its status; the mistake is named before it.
TEST_P(Mistakes, TheCommandsStatusIsKept) {
  const TempDir t;
  if (GetParam().asNobody) chownNobody(t.path());
  const RunResult r = launch({t.path(), "/bin/sh", "-c", "echo ran; exit 3"},
                             {kPath, "MIRVAK_SANDBOX_WRITABLE=" + t.path() + "/none"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "ran\n");
  EXPECT_EQ(r.err, said({"MIRVAK_SANDBOX_WRITABLE entry " + t.path() +
                         "/none does not exist: skipped"}));
}

// The TMPDIR a command sees: /tmp, as a last new entry, when the caller set
// none; the caller's own, empty or not, where it stood.
TEST_P(Mistakes, TmpDirWhereTheCallerSetNone) {
  const TempDir t;
  sh("mkdir '" + t / "mine" + "'");
  if (GetParam().asNobody) chownNobody(t.path());
  const struct {
    const char* name;
    Strings env;
    Strings seen;
  } rows[] = {
      {"unset", {kPath, "A=1"}, {kPath, "A=1", "TMPDIR=/tmp"}},
      {"empty", {"TMPDIR=", kPath}, {"TMPDIR=", kPath}},
      {"set", {kPath, "TMPDIR=" + t / "mine", "A=1"}, {kPath, "TMPDIR=" + t / "mine", "A=1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // env prints the environment in its order; a shell would reorder it.
    const RunResult r = launch({t.path(), "/usr/bin/env"}, row.env);
    EXPECT_EQ(r.status, 0) << r.err;
    Strings seen;
    std::size_t start = 0;
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
      // bwrap sets PWD, where the launch had none, as it always did.
      if (const std::string line = r.out.substr(start, end - start); !line.starts_with("PWD="))
        seen.push_back(line);
    // bwrap starts without TMPDIR, as the C library's programs with
    // privileges do; it reaches the command last, through --setenv.
    Strings want = row.seen;
    if (GetParam().road == Road::fallback)
      std::stable_partition(want.begin(), want.end(),
                            [](const std::string& e) { return !e.starts_with("TMPDIR="); });
    EXPECT_EQ(seen, want);
    EXPECT_EQ(r.err, "");
  }
  // The report says where TMPDIR came from.
  const RunResult r =
      launch({t.path(), "true"}, {kPath, "MIRVAK_SANDBOX_DEBUG=1"});
  EXPECT_NE(r.err.find("mirvak-sandbox: TMPDIR: unset by the caller; the command gets "
                       "TMPDIR=/tmp\n"),
            std::string::npos)
      << r.err;
}

// SQLite puts a temporary table that outgrows its cache in a file in
// TMPDIR, or in /var/tmp when that is unset; the command can write only
// the first.
TEST_P(Mistakes, SqliteTemporaryTableWithoutTmpDir) {
  if (!exists("/usr/bin/sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  const TempDir t;
  if (GetParam().asNobody) chownNobody(t.path());
  const std::string query =
      "PRAGMA temp_store=FILE; PRAGMA cache_size=-16; CREATE TEMP TABLE t(x); "
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<20000) "
      "INSERT INTO t SELECT randomblob(200) FROM c; SELECT count(*) FROM t;";
  const Strings cmd = {t.path(), "sqlite3", t / "db.sqlite", query};
  const RunResult r = launch(cmd, {kPath});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "20000\n");
  EXPECT_EQ(r.err, "");
  // The table needs its file: where the command cannot write, SQLite fails.
  if (GetParam().road == Road::landlock) {
    const RunResult outside = launch(cmd, {kPath, "TMPDIR=/var/tmp"});
    EXPECT_NE(outside.status, 0);
    EXPECT_NE(outside.err.find("unable to open database file"), std::string::npos)
        << outside.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, Mistakes,
                         testing::Values(Launch{Road::landlock, false},
                                         Launch{Road::landlock, true},
                                         Launch{Road::fallback, false},
                                         Launch{Road::fallback, true}),
                         launchName);

// MIRVAK_SANDBOX_FALLBACK=1 takes the fallback on a kernel with Landlock; on
// one without, the kernel's reason is given. Any other value ends the launch.
class ChosenFallback : public testing::TestWithParam<bool> {
 protected:
  RunResult launch(Road road, const Strings& args, Strings env,
                   std::vector<std::pair<std::string, std::string>> binds = {}) const {
    RunOptions o;
    o.env = std::move(env);
    o.asNobody = GetParam();
    o.cwd = "/";
    o.binds = std::move(binds);
    return run(onRoad(road, withBin(args)), o);
  }
};

TEST_P(ChosenFallback, ReadOnlyRootOutsideTheWorktree) {
  const TempDir t;
  sh("mkdir '" + t / "wt" + "' '" + t / "out" + "'");
  if (GetParam()) chownNobody(t.path());
  const Strings cmd = {t / "wt", trysysBin(), "mkdir", t / "out/x", ";", "mkdir", t / "wt/x"};
  const std::string asked = "MIRVAK_SANDBOX_FALLBACK=1";
  const RunResult r = launch(Road::landlock, cmd, {kPath, asked, "MIRVAK_SANDBOX_DEBUG=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "mkdir EROFS\nmkdir OK\n");
  EXPECT_NE(r.err.find("\nmirvak-sandbox: road: bwrap fallback (MIRVAK_SANDBOX_FALLBACK=1, "
                       "Landlock ABI " + kABI + " left unused), running /usr/bin/bwrap\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(t / "out/x"));

  // Without it, the same kernel takes Landlock.
  const RunResult plain = launch(Road::landlock, {t / "wt", trysysBin(), "mkdir", t / "out/y"},
                                 {kPath});
  EXPECT_EQ(plain.out, "mkdir EACCES\n");

  // Where the kernel has no Landlock, that is the reason given.
  const RunResult without = launch(Road::fallback, {t / "wt", "true"},
                                   {kPath, asked, "MIRVAK_SANDBOX_DEBUG=1"});
  EXPECT_EQ(without.status, 0) << without.err;
  EXPECT_NE(without.err.find("\nmirvak-sandbox: road: bwrap fallback (Landlock unavailable), "
                             "running /usr/bin/bwrap\n"),
            std::string::npos)
      << without.err;
}

// --version without its last line when that names the caller's sockets in
// /tmp, which other programs on the machine may have put there.
std::string withoutTmpSockets(std::string out) {
  const std::size_t at = out.find("\nsockets in /tmp that a command can replace");
  if (at != std::string::npos) out.resize(at + 1);
  return out;
}

TEST_P(ChosenFallback, VersionSaysWhichRoadAndWhy) {
  const std::string version = "mirvak-sandbox " MIRVAK_VERSION "\n";
  const std::string why = "MIRVAK_SANDBOX_FALLBACK=1 (Landlock ABI " + kABI + " left unused)";
  const RunResult r = launch(Road::landlock, {"--version"}, {kPath, "MIRVAK_SANDBOX_FALLBACK=1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(version + why + ": commands are confined by /usr/bin/bwrap\n" +
                                "bwrap fallback: "))
      << r.out;
  const RunResult none = launch(Road::landlock, {"--version"},
                                {kPath, "MIRVAK_SANDBOX_FALLBACK=1"}, {hideSystemBwrap()});
  EXPECT_EQ(withoutTmpSockets(none.out), version + why +
                          " and no trusted bwrap in "
                          "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin: "
                          "commands cannot run\n");
  const RunResult wrong =
      launch(Road::landlock, {"--version"}, {kPath, "MIRVAK_SANDBOX_FALLBACK=yes"});
  EXPECT_EQ(wrong.status, 0);
  EXPECT_EQ(withoutTmpSockets(wrong.out), version +
                           "MIRVAK_SANDBOX_FALLBACK: must be 1 or unset, not \"yes\": commands "
                           "cannot run\n");
}

// Any value but 1 is a mistake that must not pass for either road: the
// launch ends before anything runs.
TEST_P(ChosenFallback, AnyOtherValueEndsTheLaunch) {
  const TempDir t;
  if (GetParam()) chownNobody(t.path());
  const struct {
    std::string value;
    std::string shown;
  } rows[] = {{"0", "0"}, {"", ""}, {"yes", "yes"}, {"1 ", "1 "}, {"\x1b[2J", "\\x1b[2J"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    for (const Road road : {Road::landlock, Road::fallback}) {
      SCOPED_TRACE(roadName(road));
      const RunResult r = launch(road, {t.path(), trysysBin(), "mkdir", t / "ran"},
                                 {kPath, "MIRVAK_SANDBOX_FALLBACK=" + row.value});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "mirvak-sandbox: MIRVAK_SANDBOX_FALLBACK: must be 1 or unset, not \"" +
                           row.shown + "\"\n");
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(exists(t / "ran"));
    }
  }
}

// With no bwrap to run, the caller's choice is not overridden: nothing runs.
TEST_P(ChosenFallback, NoTrustedBwrapRunsNothing) {
  const TempDir t;
  if (GetParam()) chownNobody(t.path());
  const RunResult r = launch(Road::landlock, {t.path(), trysysBin(), "mkdir", t / "ran"},
                             {kPath, "MIRVAK_SANDBOX_FALLBACK=1"}, {hideSystemBwrap()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "mirvak-sandbox: bwrap fallback failed: bwrap not found (and asked for by "
            "MIRVAK_SANDBOX_FALLBACK=1): no trusted bwrap in "
            "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
  EXPECT_FALSE(exists(t / "ran"));
}

INSTANTIATE_TEST_SUITE_P(Users, ChosenFallback, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& user) {
                           return std::string(user.param ? "Nobody" : "Root");
                         });

}  // namespace
