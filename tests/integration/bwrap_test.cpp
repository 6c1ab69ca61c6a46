// The bubblewrap fallback, taken on this Landlock kernel by refusing the
// Landlock probe with a seccomp filter: the exact bwrap command line (seen
// by a recording stand-in), its failures, and the real bwrap's confinement.

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/seccomp.h"
#include "support/run.h"

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

// The fallback's guard as bwrap must receive it: the raw instructions.
std::string guardBytes() {
  const auto prog = sandbox::fallbackGuardProgram();
  return std::string(reinterpret_cast<const char*>(prog.data()), prog.size_bytes());
}

// A descriptor number the launcher may pass: a plain decimal, never one of
// the standard streams.
bool plausibleFd(const std::string& fd) {
  return !fd.empty() && fd.find_first_not_of("0123456789") == std::string::npos &&
         std::stoi(fd) > 2;
}

// Runs the sandbox under failsys with `rules`; "444=38" makes the probe
// report no Landlock.
RunResult runWithRules(const Strings& rules, const Strings& sandboxArgs,
                       const RunOptions& options = {}) {
  return run(withFailsys(rules, withBin(sandboxArgs)), options);
}

RunResult runFallback(const Strings& sandboxArgs, const RunOptions& options = {}) {
  return run(onRoad(Road::fallback, withBin(sandboxArgs)), options);
}

// The first twenty-five entries of every bwrap command line for worktree
// `wt`, the seccomp program read from descriptor `fd`.
Strings vectorHead(const std::string& wt, const std::string& fd) {
  return {"bwrap",
          "--ro-bind", "/", "/",
          "--dev", "/dev",
          "--bind", wt, wt,
          "--bind", "/tmp", "/tmp",
          "--dev-bind", "/dev/null", "/dev/null",
          "--unshare-pid",
          "--proc", "/proc",
          "--remount-ro", "/proc",
          "--cap-drop", "ALL",
          "--die-with-parent",
          "--seccomp", fd};
}

Strings concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A run with the recording stand-in where the program looks for bwrap,
// standing in `cwd`.
RunOptions withStandIn(const RecordingBwrap& rec, const std::string& cwd,
                       Strings env = {"PATH=/usr/bin:/bin"}) {
  RunOptions o;
  o.env = std::move(env);
  o.cwd = cwd;
  o.binds = rec.binds();
  return o;
}

// A repository directory holding a worktree "w" whose .git file has
// `gitFile` as content.
void makeNestedLayout(const std::string& repo, const std::string& gitFile) {
  sh("mkdir -p '" + repo + "/.git/worktrees' '" + repo + "/w'");
  writeFile(repo + "/w/.git", gitFile);
}

}  // namespace

TEST(BwrapVector, ExactCommandLines) {
  TempDir wt;
  TempDir repoParent;
  const std::string repo = repoParent / "repo";
  sh("cd '" + repoParent.path() + "' && git init -q repo && cd repo && "
     "git -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m init && "
     "git worktree add -q wt");
  const std::string linked = repo + "/wt";

  struct Row {
    const char* name;
    Strings sandboxArgs;
    std::string worktree;
    Strings tail;
  };
  const Row rows[] = {
      {"make test", {wt.path(), "--", "make", "test"}, wt.path(),
       {"--chdir", wt.path(), "--", "make", "test"}},
      {"without separator, worktree cleaned", {wt.path() + "/x/..//", "make", "test"},
       wt.path(), {"--chdir", wt.path(), "--", "make", "test"}},
      {"command named --", {wt.path(), "--", "--", "make"}, wt.path(),
       {"--chdir", wt.path(), "--", "--", "make"}},
      {"linked worktree",
       {linked, "git", "status"},
       linked,
              {"--bind", repo + "/.git/worktrees/wt", repo + "/.git/worktrees/wt",
               "--bind", repo + "/.git/objects", repo + "/.git/objects",
               "--bind", repo + "/.git/refs", repo + "/.git/refs",
               "--bind", repo + "/.git/logs", repo + "/.git/logs",
               "--chdir", wt.path(), "--", "git", "status"}},
  };
  ASSERT_EQ(concat(vectorHead(wt.path(), "3"), rows[0].tail).size(), 30u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingBwrap bwrap;
    const RunResult r = runFallback(row.sandboxArgs, withStandIn(bwrap, wt.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string fd = bwrap.seccompFd();
    EXPECT_TRUE(plausibleFd(fd)) << fd;
    EXPECT_EQ(bwrap.argv(), concat(vectorHead(row.worktree, fd), row.tail));
    // The descriptor holds the guard and ends there: bwrap reads to the end.
    EXPECT_EQ(bwrap.seccomp(), guardBytes());
  }
}

TEST(BwrapVector, EnvironmentListReachesBwrap) {
  TempDir wt;
  RecordingBwrap bwrap;
  const RunResult r = runFallback(
      {wt.path(), "true"},
      withStandIn(bwrap, wt.path(),
                  {"PATH=/x", "A=1", "", "A=2", "NOEQ", "PATH=/usr/bin", "B=x=y", "NOEQ"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bwrap.env(), (Strings{"PATH=/x", "A=1", "NOEQ", "B=x=y", "NOEQ"}));
}

// bwrap starts without the loader's variables; each reaches the command
// through "--setenv", in the environment's order, the value unchanged.
TEST(BwrapVector, LoaderVariablesGoToTheCommand) {
  TempDir wt;
  RecordingBwrap bwrap;
  const RunResult r = runFallback(
      {wt.path(), "true"},
      withStandIn(bwrap, wt.path(),
                  {"A=1", "LD_PRELOAD=" + wt / "p.so", "LD_NOEQ", "LD_LIBRARY_PATH=",
                   "B=2", "LD_AUDIT=a=b:c", "LD_PRELOAD=/second"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bwrap.env(), (Strings{"A=1", "LD_NOEQ", "B=2"}));
  EXPECT_EQ(bwrap.argv(),
            concat(vectorHead(wt.path(), bwrap.seccompFd()),
                   {"--setenv", "LD_PRELOAD", wt / "p.so", "--setenv", "LD_LIBRARY_PATH", "",
                    "--setenv", "LD_AUDIT", "a=b:c", "--chdir", wt.path(), "--", "true"}));
}

// Any refusal of the probe means no Landlock; a refusal after the probe
// reported an ABI is a Landlock error and never a fallback.
TEST(BwrapVector, WhichRefusalsTakeTheFallback) {
  TempDir wt;
  const std::string llErr = "mirvak-sandbox: landlock error: ";
  struct Row {
    Strings rules;
    std::string err;  // empty: the fallback is taken
  };
  const Row rows[] = {
      {{"444=38"}, ""},  // function not implemented
      {{"444=95"}, ""},  // operation not supported
      {{"444=1"}, ""},   // operation not permitted
      // No no-new-privileges on the fallback road: a refused prctl is not noticed.
      {{"444=38", "157=1"}, ""},
      {{"157=1"}, llErr + "prctl(PR_SET_NO_NEW_PRIVS): operation not permitted\n"},
      {{"444:2=0=1"}, llErr + "landlock_create_ruleset: operation not permitted\n"},
      {{"444:2=0=38"}, llErr + "landlock_create_ruleset: function not implemented\n"},
      {{"446=1"}, llErr + "landlock_restrict_self: operation not permitted\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rules.back());
    RecordingBwrap bwrap;
    const RunResult r = runWithRules(row.rules, {wt.path(), "true"}, withStandIn(bwrap, wt.path()));
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.err.empty() ? 0 : 1);
    if (row.err.empty())
      EXPECT_EQ(bwrap.argv(), concat(vectorHead(wt.path(), bwrap.seccompFd()),
                                     {"--chdir", wt.path(), "--", "true"}));
    else
      EXPECT_EQ(bwrap.argv(), std::nullopt);
  }
}

TEST(BwrapFailure, MessagesAndStatus) {
  TempDir wt, bin;
  const std::string pre = "mirvak-sandbox: bwrap fallback failed: ";
  const std::string notFound = pre +
      "bwrap not found (and landlock unavailable): no trusted bwrap in "
      "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n";
  RecordingBwrap rec;
  // Stand-ins that do not qualify, each in a directory of its own bound
  // where the program looks.
  sh("cd '" + bin.path() + "' && mkdir empty dir dir/bwrap noexec noshebang && "
     "chmod 755 empty dir noexec noshebang");
  writeFile(bin / "noexec/bwrap", "#!/bin/sh\n");
  chmod((bin / "noexec/bwrap").c_str(), 0644);
  writeFile(bin / "noshebang/bwrap", "echo hi\n");
  chmod((bin / "noshebang/bwrap").c_str(), 0755);
  const auto over = [&](const std::string& dir, bool hide) {
    RunOptions o;
    o.env = Strings{"PATH=" + rec.dir() + ":/usr/bin:/bin"};
    o.cwd = wt.path();
    o.binds = {{dir, standInDir()}};
    if (hide) o.binds.push_back(hideSystemBwrap());
    return o;
  };

  struct Row {
    const char* name;
    Strings rules;
    RunOptions options;
    std::string err;
  };
  const Row rows[] = {
      // A trusted-looking bwrap on PATH is not looked at.
      {"none in the system's directories, one on PATH", {"444=38"}, over(bin / "empty", true),
       notFound},
      {"only a directory named bwrap", {"444=38"}, over(bin / "dir", true), notFound},
      {"bwrap without execute bits", {"444=38"}, over(bin / "noexec", true), notFound},
      {"script without #!", {"444=38"}, over(bin / "noshebang", false),
       pre + "exec format error\n"},
      {"execve refused", {"444=38", "59=13"}, over(rec.dir(), false), pre + "permission denied\n"},
      // The terminal guard cannot be handed over: bwrap is not started.
      {"pipe for the seccomp program refused", {"444=38", "293=24"}, over(rec.dir(), false),
       pre + "seccomp filter: pipe2: too many open files\n"},
      {"pipe for the seccomp program, ENOMEM", {"444=38", "293=12"}, over(rec.dir(), false),
       pre + "seccomp filter: pipe2: cannot allocate memory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunResult r = runWithRules(row.rules, {wt.path(), "true"}, row.options);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(rec.argv(), std::nullopt) << "bwrap was run";
  }
}

// A bwrap is trusted only when root alone could have put it where it is:
// the file and every directory above it root's and writable by no one
// else, none of them in this launch's writable set. Each one passed over
// is reported with the reason, and --version names the one a launch runs.
TEST(BwrapTrust, WhichStandInsQualify) {
  const TempDir wt;
  struct Row {
    const char* name;
    std::string setup;  // run in the stand-in's directory, after it is in place
    bool asNobody;
    std::string writable;  // MIRVAK_SANDBOX_WRITABLE
    std::string reason;    // empty: the stand-in runs
  };
  const std::string D = standInDir();
  const Row rows[] = {
      {"root's own", "", false, "", ""},
      {"root's own, run by nobody", "", true, "", ""},
      {"file owned by nobody", "chown 65534 bwrap", false, "",
       D + "/bwrap is owned by uid 65534, not root"},
      {"file writable by its group", "chmod 775 bwrap", false, "",
       D + "/bwrap is writable by its group or others"},
      {"directory owned by nobody", "chown 65534 .", true, "",
       D + " is owned by uid 65534, not root"},
      {"directory writable by all, sticky", "chmod 1777 .", false, "",
       D + " is writable by its group or others"},
      {"inside an extra writable path", "", false, "@", D + " is writable by this launch's command"},
      {"a link to a file elsewhere in the stand-in's tree", "mv bwrap real && ln -s real bwrap",
       false, "", ""},
      {"a link into /tmp", "cp bwrap @/bwrap && rm bwrap && ln -s @/bwrap bwrap", false, "",
       "/tmp is writable by this launch's command"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingBwrap rec;
    const TempDir tmp(false, Under::tmp);
    const auto sub = [&](std::string text, const std::string& by) {
      for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, by);
      return text;
    };
    if (!row.setup.empty()) sh("cd '" + rec.dir() + "' && " + sub(row.setup, tmp.path()));
    RunOptions o = withStandIn(rec, wt.path(),
                               {"PATH=/usr/bin:/bin", "MIRVAK_SANDBOX_DEBUG=1",
                                "MIRVAK_SANDBOX_WRITABLE=" + sub(row.writable, D)});
    o.binds.push_back(hideSystemBwrap());
    o.asNobody = row.asNobody;
    if (row.asNobody) chownNobody(wt.path());
    const RunResult r = runFallback({wt.path(), "true"}, o);
    const RunResult v = runFallback({"--version"}, o);
    std::string resolved = D + "/bwrap";
    if (std::string(row.name).starts_with("a link to a file")) resolved = D + "/real";
    if (row.reason.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(rec.argv(), std::nullopt);
      EXPECT_NE(r.err.find("running " + resolved + "\n"), std::string::npos) << r.err;
      EXPECT_TRUE(v.out.starts_with("mirvak-sandbox " MIRVAK_VERSION
                                    "\nLandlock unavailable: commands are confined by " +
                                    resolved + "\nbwrap fallback: "))
          << v.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(rec.argv(), std::nullopt);
      EXPECT_NE(r.err.find("mirvak-sandbox: bwrap " + D + "/bwrap"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(": passed over, " + sub(row.reason, tmp.path()) + "\n"),
                std::string::npos)
          << r.err;
      EXPECT_NE(v.out.find("Landlock unavailable and no trusted bwrap in "), std::string::npos)
          << v.out;
    }
  }
}

// The real bwrap, as root and as nobody: the allowed set is writable, the
// rest of the file system is a read-only view, and the command's status
// comes back.
TEST(BwrapReal, WritesAndStatus) {
  for (const bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    TempDir wt(asNobody), out(asNobody), tmp(asNobody, Under::tmp);
    writeFile(out / "victim", "orig");
    if (asNobody) chownNobody(out.path());
    const std::string tmpFile = tmp / "file";
    const std::string script =
        "echo in > '" + wt / "inside" + "' || exit 11\n"
        "echo tmp > '" + tmpFile + "' || exit 12\n"
        "echo null > /dev/null || exit 13\n"
        "echo new > '" + out / "victim" + "'\n"
        "echo new > '" + out / "created" + "'\n"
        "mkdir '" + out / "dir" + "'\n"
        "exit 7\n";
    RunOptions o;
    o.asNobody = asNobody;
    const RunResult r = runFallback({wt.path(), "sh", "-c", script}, o);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(readFile(wt / "inside"), "in\n");
    EXPECT_EQ(readFile(tmpFile), "tmp\n");
    EXPECT_EQ(readFile(out / "victim"), "orig");
    EXPECT_FALSE(exists(out / "created"));
    EXPECT_FALSE(exists(out / "dir"));
    for (const char* name : {"victim", "created"})
      EXPECT_NE(r.err.find("cannot create " + out / name + ": " + refusal(Road::fallback)),
                std::string::npos)
          << r.err;
  }
}

// Without its own process namespace, read-only /proc and dropped
// capabilities, a command could write through /proc/PID/root of a process
// outside, remount / read-write (when started by root) or change kernel
// settings through a fresh /proc. Each attempt prints only when it works.
TEST(BwrapReal, NoWayOutOfTheReadOnlyView) {
  for (const bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    TempDir wt(asNobody), out(asNobody);
    const Outsider outsider(asNobody);
    const std::string viaProc =
        "/proc/" + std::to_string(outsider.pid()) + "/root" + out / "via-proc";
    const std::string script =
        "echo x > '" + viaProc + "' && echo WROTE via-proc\n"
        "mount -o remount,rw / 2>/dev/null; echo x > '" + out / "after-remount" +
        "' && echo WROTE after-remount\n"
        // Writes the value back unchanged, so a failing test harms nothing.
        "v=$(cat /proc/sys/kernel/domainname) && "
        "printf '%s\\n' \"$v\" > /proc/sys/kernel/domainname && echo WROTE sysctl\n"
        // A program the command starts holds no capabilities either.
        "grep -q '^CapEff:.*[1-9a-f]' /proc/self/status && echo HOLDS capabilities\n"
        "exit 0\n";
    RunOptions o;
    o.asNobody = asNobody;
    const RunResult r = runFallback({wt.path(), "sh", "-c", script}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(out / "via-proc"));
    EXPECT_FALSE(exists(out / "after-remount"));
    // The route itself is open outside the sandbox, so the test means something.
    EXPECT_TRUE(exists("/proc/" + std::to_string(outsider.pid()) + "/root" + out.path()));
  }
}

// What a .git file names but cannot be found, or holds a NUL byte, is left
// out before bwrap sees it: the command runs with the worktree alone.
TEST(BwrapReal, UnusableGitDirectoryIsLeftOut) {
  for (const std::string& gitFile : {std::string("gitdir: @/.git/worktrees/gone\n"),
                                    std::string("gitdir: @/.git/worktrees/w\0x\n", 29)}) {
    TempDir repo;
    std::string content = gitFile;
    content.replace(content.find('@'), 1, repo.path());
    makeNestedLayout(repo.path(), content);
    sh("mkdir '" + repo / ".git/worktrees/w" + "'");
    RunOptions inWorktree;
    inWorktree.cwd = repo / "w";
    const RunResult r = runFallback({repo / "w", "/bin/sh", "-c", "echo ok > ok"}, inWorktree);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exists(repo / "w/ok"));
  }
}

// bwrap installs the terminal guard itself; when a filter outside refuses
// that, bwrap stops before the command and says so.
TEST(BwrapReal, RefusedGuardStopsBwrap) {
  for (const bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "as nobody" : "as root");
    TempDir wt(asNobody);
    RunOptions o;
    o.asNobody = asNobody;
    // prctl option 22 is PR_SET_SECCOMP; the launcher's own prctl passes.
    const RunResult r = runWithRules({"444=38", "157:0=22=1"},
                                     {wt.path(), "sh", "-c", "echo ran; touch '" + wt / "ran" + "'"},
                                     o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(wt / "ran"));
    // bwrap's two processes may both report it, their writes interleaved.
    EXPECT_NE(r.err.find("prctl(PR_SET_SECCOMP)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Operation not permitted"), std::string::npos) << r.err;
  }
}
