// Seeing and widening what is writable: --help and --version, the decision
// report of MIRVAK_SANDBOX_DEBUG, and the extra paths of
// MIRVAK_SANDBOX_WRITABLE, on both roads (the fallback taken on this
// Landlock kernel by refusing the probe).

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/broker.h"
#include "sandbox/landlock.h"
#include "support/run.h"

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

const std::string kPath = "PATH=/usr/bin:/bin";

// Runs the sandbox with `args` on `road`.
RunResult launch(Road road, const Strings& args, const RunOptions& options) {
  return run(onRoad(road, withBin(args)), options);
}

// Runs stand in "/", which the fallback's vector then names.
RunOptions withEnv(Strings env, bool asNobody = false) {
  RunOptions o;
  o.env = std::move(env);
  o.asNobody = asNobody;
  o.cwd = "/";
  return o;
}

// The lines of `text` that start with `prefix`, prefix removed.
Strings linesWith(const std::string& text, const std::string& prefix) {
  Strings out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return out;
}

// The guard's descriptor number depends on what the caller left open: "FD"
// stands for it, in a vector and in a shell-quoted vector alike.
Strings anyGuardFd(Strings lines) {
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (lines[k] == "--seccomp" && k + 1 < lines.size()) lines[k + 1] = "FD";
    // And the checked descriptors bwrap binds.
    for (const std::string opt : {"--seccomp ", "--bind-fd "}) {
      for (std::size_t at = lines[k].find(opt); at != std::string::npos;
           at = lines[k].find(opt, at + 1)) {
        const std::size_t from = at + opt.size(), to = lines[k].find(' ', from);
        lines[k].replace(from, to - from, "FD");
      }
    }
  }
  return lines;
}

// The caller's tmux, screen and ssh-agent sockets in /tmp depend on what
// else runs on the machine (other tests' tmux servers among them): the line
// naming them is left out of comparisons.
std::string withoutTmpSockets(const std::string& text) {
  std::string out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(from, end - from);
    if (line.find("sockets in /tmp that a command can replace") == std::string::npos) out += line;
    from = end;
  }
  return out;
}

Strings reportOf(const RunResult& r) {
  return linesWith(withoutTmpSockets(r.err), "mirvak-sandbox: ");
}

Strings concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const int kABI = sandbox::queryLandlockABI();

std::string handled() {
  return sandbox::landlockRightNames(sandbox::landlockWriteMaskForABI(kABI));
}
std::string fileRights(sandbox::LandlockPathKind kind) {
  return sandbox::landlockRightNames(
      sandbox::landlockRuleMask(sandbox::landlockGrantMask(kABI, kind), false));
}
// What a directory of `kind` is granted, as the report says it.
std::string dirRights(sandbox::LandlockPathKind kind) {
  const std::uint64_t withheld =
      sandbox::landlockWriteMaskForABI(kABI) & ~sandbox::landlockGrantMask(kABI, kind);
  return withheld == 0 ? "granted directory rights (all handled)"
                       : "granted directory rights (all handled but " +
                             sandbox::landlockRightNames(withheld) + ")";
}
// What the Landlock road's report says of capabilities: a root launch keeps
// those that widen file access and drops the rest up to the kernel's last.
std::string capsLine() {
  if (!runningAsRoot()) return "capabilities: none held";
  const std::string last = readFile("/proc/sys/kernel/cap_last_cap").value_or("?\n");
  return "capabilities: kept CAP_CHOWN,CAP_DAC_OVERRIDE,CAP_DAC_READ_SEARCH,CAP_FOWNER,"
         "CAP_FSETID,CAP_SETGID,CAP_SETUID,CAP_NET_BIND_SERVICE,CAP_NET_RAW; every other "
         "dropped, from the bounding set too (up to " + last.substr(0, last.size() - 1) + ")";
}

// The report's lines on what programs outside can still be reached for.
std::vector<std::string> reachLines(const std::string& prefix, int abi) {
  std::vector<std::string> out;
  for (const std::string& line : sandbox::landlockOutsideReach(abi)) out.push_back(prefix + line);
  return out;
}

}  // namespace

TEST(Widen, HelpAndVersion) {
  ASSERT_GT(kABI, 0) << "these tests need a kernel with Landlock";
  const std::string bin = sandboxBin();
  const std::string version = "mirvak-sandbox " MIRVAK_VERSION "\n";
  const std::string usage = "usage: " + bin + " <worktree-dir> [--] <command...>\n";
  RecordingBwrap rec;
  const TempDir empty;
  // This kernel's line, checked word for word where it matters most.
  const std::string reach =
      kABI == 7 ? "abstract sockets made outside and signals to processes outside are refused; "
                  "named sockets made outside are refused by the socket broker, which stays the "
                  "command's parent; those beneath the worktree and the extra paths stay "
                  "reachable"
                : "(a kernel other than ABI 7)";
  const std::string fallbackReach =
      "signals to processes outside are refused: the command has a process namespace of its "
      "own; unix sockets are refused, but for stream and seqpacket socket pairs: no abstract "
      "or named socket made outside can be reached, and the command's own socket servers need "
      "the Landlock road";
  struct Row {
    const char* name;
    Road road;
    Strings args;
    std::string path;  // PATH for the launch
    std::vector<std::pair<std::string, std::string>> binds;
    int status;
    std::string out;  // exact, or for help its first line
    std::string err;
  };
  const Row rows[] = {
      {"help", Road::landlock, {"--help"}, kPath, {}, 0, usage, ""},
      {"short help", Road::landlock, {"-h"}, kPath, {}, 0, usage, ""},
      {"help without Landlock", Road::fallback, {"--help"}, kPath, {}, 0, usage, ""},
      {"version", Road::landlock, {"--version"}, kPath, {}, 0,
       version + "Landlock ABI " + std::to_string(kABI) + ": commands are confined by Landlock\n" +
           "Landlock ABI " + std::to_string(kABI) + ": " + reach + "\n" + "named sockets: " +
           sandbox::namedSocketsDecidedBy(kABI) + "\n",
       ""},
      {"version without Landlock", Road::fallback, {"--version"}, kPath, rec.binds(), 0,
       version + "Landlock unavailable: commands are confined by " + rec.path() + "\n" +
           "bwrap fallback: " + fallbackReach + "\nnamed sockets: refused (fallback)\n",
       ""},
      {"version without Landlock, the system's bwrap", Road::fallback, {"--version"},
       "PATH=" + empty.path(), {}, 0,
       version + "Landlock unavailable: commands are confined by /usr/bin/bwrap\n" +
           "bwrap fallback: " + fallbackReach + "\nnamed sockets: refused (fallback)\n",
       ""},
      {"version without Landlock or a trusted bwrap", Road::fallback, {"--version"}, kPath,
       {hideSystemBwrap()}, 0,
       version + "Landlock unavailable and no trusted bwrap in "
                 "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin: "
                 "commands cannot run\n",
       ""},
      // Only alone are they options; otherwise they are worktree names.
      {"help with a command", Road::landlock, {"--help", "no-such-cmd-x"}, kPath, {}, 127, "",
       "mirvak-sandbox: worktree /--help does not exist: nothing of it is writable\n"
       "mirvak-sandbox: command not found: no-such-cmd-x\n"},
      {"version with a separator", Road::landlock, {"--version", "--"}, kPath, {}, 1, "",
       "mirvak-sandbox: no command provided\n"},
      {"unknown option", Road::landlock, {"--verbose"}, kPath, {}, 1, "", usage},
      {"help misspelt", Road::landlock, {"-help"}, kPath, {}, 1, "", usage},
      {"version abbreviated", Road::landlock, {"--v"}, kPath, {}, 1, "", usage},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions o = withEnv({row.path});
    o.binds = row.binds;
    const RunResult r = launch(row.road, row.args, o);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    if (row.args[0] == "--help" || row.args[0] == "-h") {
      if (row.status != 0) continue;
      EXPECT_TRUE(r.out.starts_with(row.out)) << r.out;
      for (const char* needle : {"MIRVAK_SANDBOX_WRITABLE", "MIRVAK_SANDBOX_DEBUG",
                                 "MIRVAK_SANDBOX_FALLBACK", "TMPDIR=/tmp",
                                 "-h, --help", "--version", "man mirvak-sandbox"})
        EXPECT_NE(r.out.find(needle), std::string::npos) << needle;
    } else {
      EXPECT_EQ(withoutTmpSockets(r.out), row.out);
    }
  }
}

// Every path considered, with its outcome, on both roads; the fallback
// also names the bwrap it runs and its whole argument vector.
TEST(Widen, ReportNamesTheRoadAndEveryPath) {
  ASSERT_GT(kABI, 0);
  const TempDir t;
  sh("cd '" + t.path() + "' && mkdir wt dir && ln -s dir link && ln -s '" + t.path() + "/wt' wtlink && : > file");
  const std::string wt = t / "wt", dir = t / "dir", link = t / "link", file = t / "file",
                    missing = t / "missing";
  const std::string writable =
      "MIRVAK_SANDBOX_WRITABLE=" + link + "::" + file + ":" + missing + "/:/dev/pts:/dev/ptmx";
  using sandbox::LandlockPathKind;
  const std::string sharedDir = dirRights(LandlockPathKind::always);
  const std::string ownedDir = dirRights(LandlockPathKind::extra);
  const std::string sharedFile = "granted file rights " + fileRights(LandlockPathKind::always);
  const std::string ownedFile = "granted file rights " + fileRights(LandlockPathKind::extra);
  const std::string logLine =
      kABI >= 7 ? "refused accesses of the command go to the kernel's audit log (when auditing is on)"
                : "refused accesses cannot be logged: that needs Landlock ABI 7";
  const Strings landlockTail = {
      "always /tmp: " + sharedDir,
      "always /dev/null: " + sharedFile,
      "terminal /dev/tty: skipped, no controlling terminal",
      "extra " + link + " -> " + dir + ": " + ownedDir,
      "extra " + file + ": " + ownedFile,
      "extra " + missing + "/: skipped, missing",
      "extra /dev/pts: " + ownedDir,
      "extra /dev/ptmx: " + ownedFile,
      logLine,
      "named sockets: " + sandbox::namedSocketsDecidedBy(kABI),
      capsLine(),
  };
  // Extra entries are bound by their checked descriptors: without device
  // access, which bwrap keeps only for a bind by name.
  const Strings fallbackTail = {
      "always /tmp: bound writable",
      "always /dev/null: bound writable with device access",
      "extra " + link + " -> " + dir + ": bound writable",
      "extra " + file + ": bound writable",
      "extra " + missing + "/: skipped, missing",
      "extra /dev/pts: skipped, the private /dev provides pseudo-terminals",
      "extra /dev/ptmx: skipped, the private /dev provides pseudo-terminals",
  };
  const std::string argvHead =
      "bwrap --ro-bind / / --dev /dev @WT@--bind /tmp /tmp --dev-bind /dev/null "
      "/dev/null --unshare-pid --proc /proc --remount-ro /proc --cap-drop ALL "
      "--die-with-parent --seccomp FD --bind-fd FD " + dir + " --bind-fd FD " + file +
      " --setenv TMPDIR /tmp --chdir / -- true";
  Strings reach = reachLines("Landlock ABI " + std::to_string(kABI) + ": ", kABI);
  reach.push_back(kABI >= 11 ? "no-new-privileges: set by the kernel with the restriction"
                             : "no-new-privileges: set before restricting; the kernel sets it "
                               "with the restriction from ABI 11");
  const Strings fallbackReach = reachLines("bwrap fallback: ", 0);
  // The plan's lines, then the mistakes named whether or not a report was
  // asked for, then the environment's one change.
  const auto opening = [&](const std::string& noGit, const std::string& worktreeMissing) {
    Strings out = {noGit};
    if (!worktreeMissing.empty())
      out.push_back("worktree " + worktreeMissing + " does not exist: nothing of it is writable");
    out.push_back("MIRVAK_SANDBOX_WRITABLE entry " + missing + "/ does not exist: skipped");
    out.push_back("TMPDIR: unset by the caller; the command gets TMPDIR=/tmp");
    return out;
  };
  const std::string fallbackCaps = "capabilities: none kept: bwrap drops every one (--cap-drop ALL)";
  auto withWorktree = [](std::string s, const std::string& w) {
    const std::string bind = w.empty() ? "" : "--bind-fd FD " + w + " ";
    for (std::size_t at; (at = s.find("@WT@")) != std::string::npos;) s.replace(at, 4, bind);
    return s;
  };
  struct Row {
    const char* name;
    Road road;
    std::string worktree;
    Strings want;
    int status;
  };
  const Row rows[] = {
      {"landlock", Road::landlock, wt,
       concat(concat(opening("no git paths: " + wt + "/.git: no such file or directory", ""),
                     {"road: Landlock ABI " + std::to_string(kABI) + ", handling " + handled(),
               reach[0], reach[1], reach[2],
               "worktree " + wt + ": " + ownedDir}),
              landlockTail),
       0},
      {"landlock, worktree through a link", Road::landlock, t / "wtlink",
       concat(concat(opening("no git paths: " + wt + "/.git: no such file or directory", ""),
                     {"road: Landlock ABI " + std::to_string(kABI) + ", handling " + handled(),
               reach[0], reach[1], reach[2],
               "worktree " + t / "wtlink" + " -> " + wt + ": " + ownedDir}),
              landlockTail),
       0},
      {"landlock, mistyped worktree", Road::landlock, t / "wtt",
       concat(concat(opening("no git paths: " + t / "wtt" + ": no such file or directory",
                             t / "wtt"),
                     {"road: Landlock ABI " + std::to_string(kABI) + ", handling " + handled(),
               reach[0], reach[1], reach[2],
               "worktree " + t / "wtt" + ": skipped, missing"}),
              landlockTail),
       0},
      {"fallback", Road::fallback, wt,
       concat(concat(concat(opening("no git paths: " + wt + "/.git: no such file or directory", ""),
                     {"road: bwrap fallback (Landlock unavailable), running /usr/bin/bwrap",
                      fallbackReach[0], fallbackReach[1], fallbackCaps,
                      "worktree " + wt + ": bound writable"}),
                     fallbackTail),
              {"bwrap argv: " + withWorktree(argvHead, wt)}),
       0},
      // bwrap binds the real place: it cannot bind through an absolute link.
      {"fallback, worktree through a link", Road::fallback, t / "wtlink",
       concat(concat(concat(opening("no git paths: " + wt + "/.git: no such file or directory", ""),
                     {"road: bwrap fallback (Landlock unavailable), running /usr/bin/bwrap",
                      fallbackReach[0], fallbackReach[1], fallbackCaps,
                      "worktree " + t / "wtlink" + " -> " + wt + ": bound writable"}),
                     fallbackTail),
              {"bwrap argv: " + withWorktree(argvHead, wt)}),
       0},
      // Skipped as under Landlock: nothing of it is bound.
      {"fallback, mistyped worktree", Road::fallback, t / "wtt",
       concat(concat(concat(opening("no git paths: " + t / "wtt" + ": no such file or directory",
                             t / "wtt"),
                     {"road: bwrap fallback (Landlock unavailable), running /usr/bin/bwrap",
                      fallbackReach[0], fallbackReach[1], fallbackCaps,
                      "worktree " + t / "wtt" + ": skipped, missing"}),
                     fallbackTail),
              {"bwrap argv: " + withWorktree(argvHead, "")}),
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunResult r =
        launch(row.road, {row.worktree, "true"}, withEnv({kPath, "MIRVAK_SANDBOX_DEBUG=1", writable}));
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(anyGuardFd(reportOf(r)), row.want);
    // The report comes first, and nothing else is said on success.
    if (row.status == 0) {
      EXPECT_EQ(linesWith(withoutTmpSockets(r.err), "").size(), row.want.size()) << r.err;
    }
  }
}

// Unset, empty or "0" asks for nothing: the launch prints nothing and the
// kernel is not asked to log. Set, the kernel is asked (ABI 7 and later).
TEST(Widen, DebugOnlyWhenAsked) {
  ASSERT_GT(kABI, 0);
  const TempDir wt;
  const bool haveStrace = access("/usr/bin/strace", X_OK) == 0;
  const struct {
    const char* name;
    Strings env;
    bool report;
  } rows[] = {
      {"unset", {kPath}, false},
      {"empty", {kPath, "MIRVAK_SANDBOX_DEBUG="}, false},
      {"zero", {kPath, "MIRVAK_SANDBOX_DEBUG=0"}, false},
      {"first entry wins", {kPath, "MIRVAK_SANDBOX_DEBUG=0", "MIRVAK_SANDBOX_DEBUG=1"}, false},
      {"one", {kPath, "MIRVAK_SANDBOX_DEBUG=1"}, true},
      {"any other text", {kPath, "MIRVAK_SANDBOX_DEBUG=no"}, true},
      {"00", {kPath, "MIRVAK_SANDBOX_DEBUG=00"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const Road road : {Road::landlock, Road::fallback}) {
      SCOPED_TRACE(roadName(road));
      const RunResult r = launch(road, {wt.path(), "true"}, withEnv(row.env));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.empty(), !row.report) << r.err;
    }
    if (!haveStrace) continue;
    const RunResult traced = run(
        concat({"/usr/bin/strace", "-qq", "-e", "raw=all", "-e", "trace=landlock_restrict_self",
                sandboxBin()},
               {wt.path(), "true"}),
        withEnv(row.env));
    if (traced.err.find("ptrace") != std::string::npos) continue;
    // landlock_restrict_self(RULESET, FLAGS) = 0
    const Strings calls = linesWith(traced.err, "landlock_restrict_self(");
    ASSERT_EQ(calls.size(), 1u) << traced.err;
    const std::string flags = row.report && kABI >= 7 ? "0x2" : "0";
    EXPECT_NE(calls[0].find(", " + flags + ")"), std::string::npos) << calls[0];
    EXPECT_TRUE(calls[0].ends_with("= 0")) << calls[0];
  }
}

// Extra directories (named directly or through a link), files and device
// nodes take writes; their neighbours and parents stay refused; the rest
// of the writable set is unchanged.
TEST(Widen, ExtraPathsWritableAndNothingElse) {
  for (const bool asNobody : {false, true}) {
    const TempDir t(asNobody);
    sh("cd '" + t.path() + "' && mkdir wt dir sibling && ln -s dir link && : > file && "
       "mkdir parent && : > parent/file && mknod zero c 1 5 && chmod 0666 zero && "
       "mknod other-zero c 1 5 && chmod 0666 other-zero");
    if (asNobody) chownNobody(t.path());
    const std::string T = t.path();
    struct Attempt {
      const char* name;
      std::string command;
      bool landlock;  // works under Landlock
      bool fallback;  // works under the fallback
    };
    const Attempt attempts[] = {
        {"dir", "echo x > '" + T + "/dir/new'", true, true},
        {"through link", "mkdir '" + T + "/link/sub'", true, true},
        {"file", "echo x >> '" + T + "/parent/file'", true, true},
        // bwrap keeps device access only for a bind by name, which the
        // fallback makes only for a device in a place no run can write
        // (below /dev): this one is bound by its descriptor, as a file.
        {"device", "echo x > '" + T + "/zero'", true, false},
        {"worktree", "echo x > '" + T + "/wt/new'", true, true},
        {"sibling", "echo x > '" + T + "/sibling/new'", false, false},
        {"beside the file", "echo x > '" + T + "/parent/new'", false, false},
        {"file not listed", "echo x >> '" + T + "/file'", false, false},
        {"other device", "echo x > '" + T + "/other-zero'", false, false},
        {"shared memory", "echo x > /dev/shm/mirvak-widen-$$", false, true},
    };
    std::string script;
    std::string wantLandlock, wantFallback;
    for (const Attempt& a : attempts) {
      script += "if " + a.command + " 2>/dev/null; then echo '" + a.name + " yes'; else echo '" +
                a.name + " no'; fi\n";
      wantLandlock += std::string(a.name) + (a.landlock ? " yes\n" : " no\n");
      wantFallback += std::string(a.name) + (a.fallback ? " yes\n" : " no\n");
    }
    script += "rm -f /dev/shm/mirvak-widen-$$\n";
    const std::string writable =
        "MIRVAK_SANDBOX_WRITABLE=" + T + "/link:" + T + "/parent/file:" + T + "/zero";
    for (const Road road : {Road::landlock, Road::fallback}) {
      SCOPED_TRACE(std::string(roadName(road)) + (asNobody ? " as nobody" : " as root"));
      sh("cd '" + T + "' && rm -rf dir/* sibling/* wt/* parent/new");
      const RunResult r = launch(road, {T + "/wt", "sh", "-c", script},
                                 withEnv({kPath, writable}, asNobody));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, road == Road::landlock ? wantLandlock : wantFallback);
      EXPECT_EQ(readFile(T + "/parent/file"), "x\n");
      EXPECT_EQ(readFile(T + "/file"), "");
      EXPECT_TRUE(exists(T + "/dir/new"));
      EXPECT_TRUE(exists(T + "/dir/sub"));
      EXPECT_FALSE(exists(T + "/sibling/new"));
      EXPECT_FALSE(exists(T + "/parent/new"));
      sh("cd '" + T + "' && : > parent/file");
    }
  }
}

// A relative entry stops the launch before anything is confined or run,
// on both roads; empty entries are only ignored.
TEST(Widen, RelativeEntryRefusedWithNothingRun) {
  const TempDir wt;
  const std::string marker = wt / "ran";
  const struct {
    std::string value;
    std::string entry;  // the entry named, or empty when the launch goes on
  } rows[] = {
      {"dir", "dir"},
      {"/tmp:dir/sub:/also", "dir/sub"},
      {"./here", "./here"},
      {"~/cache", "~/cache"},
      {"/ok: /lead-blank", " /lead-blank"},
      {"", ""},
      {":::", ""},
      {"/tmp::", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("\"" + row.value + "\"");
    for (const Road road : {Road::landlock, Road::fallback}) {
      SCOPED_TRACE(roadName(road));
      const RunResult r =
          launch(road, {wt.path(), "touch", marker},
                 withEnv({kPath, "MIRVAK_SANDBOX_DEBUG=1", "MIRVAK_SANDBOX_WRITABLE=" + row.value}));
      if (row.entry.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(exists(marker));
      } else {
        EXPECT_EQ(r.err, "mirvak-sandbox: MIRVAK_SANDBOX_WRITABLE: not an absolute path: " +
                             row.entry + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(marker));
      }
      std::remove(marker.c_str());
    }
  }
}

// The recipes the manual gives: shared memory for Python's multiprocessing,
// the pseudo-terminal multiplexer and its devices for programs that open a
// terminal. Under Landlock they need the extra paths; under the fallback
// the private /dev already provides both, and the entries break nothing.
TEST(Widen, Recipes) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  const struct {
    const char* name;
    std::string writable;
    Strings command;
    std::string out;
    std::string notEnough = "";  // a shorter list that fails under Landlock
  } recipes[] = {
      {"multiprocessing", "/dev/shm",
       {"python3", "-c",
        "import multiprocessing as mp\n"
        "with mp.Pool(2) as pool: print(pool.map(abs, [-1, -2]))\n"},
       "[1, 2]\n"},
      {"pseudo-terminal", "/dev/ptmx:/dev/pts",
       {"python3", "-c",
        "import os\n"
        "parent, child = os.openpty()\n"
        "os.write(child, b'hi\\n')\n"
        "print(os.read(parent, 16), os.isatty(child))\n"},
       "b'hi\\r\\n' True\n"},
      // A password prompt: the child's controlling terminal is a fresh
      // pseudo-terminal, which it opens as /dev/tty.
      {"controlling terminal", "/dev/ptmx:/dev/pts:/dev/tty",
       {"python3", "-c",
        "import os, pty\n"
        "pid, fd = pty.fork()\n"
        "if pid == 0:\n"
        "    tty = os.open('/dev/tty', os.O_RDWR)\n"
        "    os.write(tty, b'Password: ')\n"
        "    os._exit(0)\n"
        "print(os.read(fd, 64))\n"
        "raise SystemExit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n"},
       "b'Password: '\n", "/dev/ptmx:/dev/pts"},
  };
  for (const bool asNobody : {false, true}) {
    const TempDir wt(asNobody);
    for (const auto& recipe : recipes) {
      for (const Road road : {Road::landlock, Road::fallback}) {
        SCOPED_TRACE(std::string(recipe.name) + ", " + roadName(road) +
                     (asNobody ? ", nobody" : ", root"));
        const Strings args = concat({wt.path()}, recipe.command);
        const RunResult with = launch(
            road, args, withEnv({kPath, "MIRVAK_SANDBOX_WRITABLE=" + recipe.writable}, asNobody));
        EXPECT_EQ(with.status, 0) << with.err;
        EXPECT_EQ(with.out, recipe.out);
        const RunResult without = launch(
            road, args,
            withEnv({kPath, "MIRVAK_SANDBOX_WRITABLE=" + recipe.notEnough}, asNobody));
        if (road == Road::landlock) {
          EXPECT_NE(without.status, 0);
          EXPECT_NE(without.out, recipe.out);
        } else {
          EXPECT_EQ(without.status, 0) << without.err;
          EXPECT_EQ(without.out, recipe.out);
        }
      }
    }
  }
}

// Under the fallback each extra path becomes a bind of its checked
// descriptor after the git paths, a device below /dev a bind by name that
// keeps device access; missing paths and the pseudo-terminal entries the
// private /dev provides are left out.
TEST(Widen, FallbackVector) {
  const TempDir t;
  sh("cd '" + t.path() + "' && mkdir wt dir && : > 'a file'");
  RecordingBwrap rec;
  const std::string wt = t / "wt", dir = t / "dir", file = t / "a file";
  RunOptions o = withEnv({kPath, "MIRVAK_SANDBOX_WRITABLE=" + dir + "/:/dev/pts/0:" + t / "gone" +
                                     ":" + file + ":/dev/ptmx:/dev/shm:/dev/pts:/dev/zero"});
  o.binds = rec.binds();
  const RunResult r = launch(Road::fallback, {wt, "--", "make", "test"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  // A missing entry is named; /dev/pts/0 is there only while some terminal
  // is open on this machine.
  Strings missing;
  for (const std::string& line : reportOf(r))
    if (line != "MIRVAK_SANDBOX_WRITABLE entry /dev/pts/0 does not exist: skipped")
      missing.push_back(line);
  EXPECT_EQ(missing, Strings{"MIRVAK_SANDBOX_WRITABLE entry " + t / "gone" +
                             " does not exist: skipped"});
  const Strings want = {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev",
                        "--bind-fd", "fd=" + wt, wt, "--bind", "/tmp", "/tmp",
                        "--dev-bind", "/dev/null", "/dev/null", "--unshare-pid",
                        "--proc", "/proc", "--remount-ro", "/proc",
                        "--cap-drop", "ALL", "--die-with-parent", "--seccomp", "FD",
                        "--bind-fd", "fd=" + dir, dir, "--bind-fd", "fd=" + file, file,
                        "--bind-fd", "fd=/dev/shm", "/dev/shm",
                        "--dev-bind", "/dev/zero", "/dev/zero",
                        "--setenv", "TMPDIR", "/tmp",
                        "--chdir", "/", "--", "make", "test"};
  EXPECT_EQ(anyGuardFd(rec.argv().value_or(Strings{})), want);
}

// The git decisions lead the report: the paths of a nested and of a sibling
// linked worktree, and why a missing one and a git directory that is a link
// get none.
TEST(Widen, ReportOfGitPaths) {
  const TempDir t;
  const std::string T = t.path(), r = T + "/r", g = T + "/r/.git";
  const std::string gitDir = dirRights(sandbox::LandlockPathKind::git);
  sh("cd '" + T + "' && git init -q r && "
     "git -C r -c user.name=t -c user.email=t@example.invalid commit -q --allow-empty -m init && "
     "git -C r worktree add -q wt && git -C r worktree add -q ../sib && "
     "mkdir -p outside decoy/worktrees r/odd && ln -s '" + T + "/outside' decoy/worktrees/wt && "
     "echo 'gitdir: " + T + "/decoy/worktrees/wt' > r/odd/.git");
  // The four lines of a worktree N admitted whole: its git directory, then
  // the shared ones.
  const auto grants = [&](const std::string& n, const std::string& how) {
    Strings lines;
    for (const std::string& p : {"worktrees/" + n, std::string("objects"), std::string("refs"),
                                 std::string("logs")})
      lines.push_back("git path " + g + "/" + p + ": " + how);
    return lines;
  };
  const struct {
    const char* name;
    std::string worktree;
    Strings landlock, fallback;  // the lines about git paths
  } rows[] = {
      {"nested linked worktree", r + "/wt", grants("wt", gitDir), grants("wt", "bound writable")},
      {"sibling worktree", T + "/sib", grants("sib", gitDir), grants("sib", "bound writable")},
      {"missing worktree", r + "/gone",
       {"no git paths: " + r + "/gone: no such file or directory"},
       {"no git paths: " + r + "/gone: no such file or directory"}},
      {"git directory leading elsewhere", r + "/odd",
       {"git path " + T + "/decoy/worktrees/wt: left out: not a real directory (not a directory)"},
       {"git path " + T + "/decoy/worktrees/wt: left out: not a real directory (not a directory)"}},
  };
  for (const auto& row : rows) {
    for (const Road road : {Road::landlock, Road::fallback}) {
      SCOPED_TRACE(std::string(row.name) + ", " + roadName(road));
      const RunResult res =
          launch(road, {row.worktree, "true"}, withEnv({kPath, "MIRVAK_SANDBOX_DEBUG=1"}));
      Strings git;
      for (const std::string& line : reportOf(res))
        if (line.starts_with("git path ") || line.starts_with("no git paths: ") ||
            line.starts_with("no shared git paths: "))
          git.push_back(line);
      EXPECT_EQ(git, road == Road::landlock ? row.landlock : row.fallback) << res.err;
    }
  }
}

// A bwrap inside an extra path could have been planted by an earlier
// confined command: a launch, and --version, pass it over.
TEST(Widen, BwrapInsideAnExtraPathPassedOver) {
  RecordingBwrap rec;
  const TempDir wt;
  const std::string writable = "MIRVAK_SANDBOX_WRITABLE=" + standInDir();
  RunOptions o = withEnv({kPath, writable});
  o.binds = rec.binds();
  RunResult r = launch(Road::fallback, {"--version"}, o);
  EXPECT_EQ(withoutTmpSockets(r.out), "mirvak-sandbox " MIRVAK_VERSION
                   "\nLandlock unavailable: commands are confined by /usr/bin/bwrap\n" +
                       reachLines("bwrap fallback: ", 0)[0] + "; " +
                       reachLines("", 0)[1] + "\nnamed sockets: refused (fallback)\n");
  o.env->push_back("MIRVAK_SANDBOX_DEBUG=1");
  r = launch(Road::fallback, {wt.path(), "true"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  const Strings report = reportOf(r);
  ASSERT_GE(report.size(), 4u) << r.err;
  EXPECT_EQ(report[2], "bwrap " + rec.path() + ": passed over, " + standInDir() +
                           " is writable by this launch's command");
  EXPECT_EQ(report[3], "road: bwrap fallback (Landlock unavailable), running /usr/bin/bwrap");
  EXPECT_EQ(rec.argv(), std::nullopt);
  // Not named as writable, it is the one run.
  o.env = Strings{kPath};
  r = launch(Road::fallback, {wt.path(), "true"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(rec.argv(), std::nullopt);
}
