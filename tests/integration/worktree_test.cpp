// Linked git worktrees: the git paths found for real and for hand-made
// layouts, git at work inside the sandbox, and links planted in git's own
// files that must not open anything outside the repository's git data.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/worktree.h"
#include "support/run.h"

using namespace testing_support;

namespace {

std::string replaceAll(std::string text, const std::string& from,
                       const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A scratch tree with a fixed git environment (no system or user
// configuration, a fixed identity). Every command, git included, runs as the
// tree's user, so the files belong to whoever later runs the sandbox and
// only the sandbox stands between a command and a write. Scripts see the
// tree as $T.
class Scratch {
 public:
  explicit Scratch(bool nobody = false) : dir_(nobody), nobody_(nobody) {
    env_ = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=" + dir_ / "home",
            "LC_ALL=C",
            "GIT_CONFIG_NOSYSTEM=1",
            "GIT_AUTHOR_NAME=Test",
            "GIT_AUTHOR_EMAIL=test@example.invalid",
            "GIT_COMMITTER_NAME=Test",
            "GIT_COMMITTER_EMAIL=test@example.invalid",
            "T=" + dir_.path()};
  }

  const std::string& path() const { return dir_.path(); }
  const std::vector<std::string>& env() const { return env_; }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }

  // Runs a script in the tree; fails the test unless it succeeds.
  void shell(const std::string& script) const {
    const RunResult r = runShell(script);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
  }
  RunResult runShell(const std::string& script) const {
    return run({"/bin/sh", "-c", "set -e; " + script}, options(dir_.path()));
  }

  // A repository r with one commit and its linked worktree r/wt.
  void makeRepo() const {
    shell("git init -q -b main r; git -C r commit -q --allow-empty -m init;"
          " git -C r worktree add -q wt");
  }

  // Runs `script` confined to the worktree `worktreeRel`, from inside it;
  // `wrapper`, when given, is a shell command line the launch is appended
  // to as "$@".
  RunResult sandbox(Road road, const std::string& worktreeRel, const std::string& script,
                    const std::string& wrapper = "") const {
    std::vector<std::string> argv;
    if (!wrapper.empty()) argv = {"/bin/sh", "-c", wrapper + " \"$@\"", "sh"};
    const std::string worktree = dir_ / worktreeRel;
    const auto launch = onRoad(road, withBin({worktree, "--", "/bin/sh", "-c", script}));
    argv.insert(argv.end(), launch.begin(), launch.end());
    return run(argv, options(worktree));
  }

 private:
  RunOptions options(const std::string& cwd) const {
    RunOptions o;
    o.asNobody = nobody_;
    o.env = env_;
    o.cwd = cwd;
    o.binds = binds;
    return o;
  }

 public:
  // Bound for every run (see RunOptions::binds).
  std::vector<std::pair<std::string, std::string>> binds;

 private:

  TempDir dir_;
  bool nobody_;
  std::vector<std::string> env_;
};

// The names of the git paths admitted for `worktree`; each one's descriptor
// must be the directory its name leads to.
std::vector<std::string> discoveredPaths(const std::string& worktree) {
  std::vector<std::string> paths;
  for (const sandbox::GitPath& g : sandbox::resolveWorktreeGitPaths(worktree).paths) {
    struct stat st {};
    EXPECT_EQ(stat(g.name.c_str(), &st), 0) << g.name;
    EXPECT_TRUE(st.st_dev == g.dev && st.st_ino == g.ino) << g.name;
    paths.push_back(g.name);
  }
  return paths;
}

std::vector<std::string> underTree(const Scratch& s, const std::vector<std::string>& rels) {
  std::vector<std::string> out;
  for (const std::string& rel : rels) out.push_back(s / rel);
  return out;
}

const std::vector<std::string> kAllFour = {"r/.git/worktrees/wt", "r/.git/objects",
                                           "r/.git/refs", "r/.git/logs"};

// A listing of everything that must stay unwritable from the worktree: the
// repository's .git except the private git directories, objects, refs and
// logs (names, types, sizes, times, modes, and the config's text), and the
// whole of `alsoRels`.
std::string guardedState(const Scratch& s, const std::string& alsoRels = "",
                         const std::string& gitRel = "r/.git") {
  const RunResult r = s.runShell(
      "G=\"$T/" + gitRel + "\"; find \"$G\" \\( -path \"$G/objects\" -o -path \"$G/refs\""
      " -o -path \"$G/logs\" -o -path \"$G/worktrees\" \\) -prune -o"
      " -printf '%p %y %s %T@ %m\\n' | sort; cat \"$G/config\"; cd \"$T\";"
      " for d in " + alsoRels + "; do find \"$d\" -printf '%p %y %s %T@ %m\\n' | sort; done");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The lines only one of two listings holds, marked "-" (before) or "+"
// (after); "" when they hold the same lines.
std::string changes(const std::string& before, const std::string& after) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0, nl; at < text.size(); at = nl + 1) {
      nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(at, nl - at));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> a = lines(before), b = lines(after);
  std::vector<std::string> gone, added;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
  std::string out;
  for (const std::string& l : gone) out += "-" + l + "\n";
  for (const std::string& l : added) out += "+" + l + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// Discovery on repositories made by git itself.

TEST(WorktreeDiscovery, RealRepositories) {
  struct Case {
    const char* name;
    const char* setup;     // after makeRepo(), in $T
    const char* worktree;  // relative to $T
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"main checkout", "", "r", {}},
      {"nested linked worktree", "", "r/wt", kAllFour},
      // The repository's back-link decides, wherever the worktree lies.
      {"worktree beside its repository", "git -C r worktree add -q ../outside", "outside",
       {"r/.git/worktrees/outside", "r/.git/objects", "r/.git/refs", "r/.git/logs"}},
      {"unrelated repository in between",
       "git init -q r/a; git -C r worktree add -q a/b/inner", "r/a/b/inner",
       {"r/.git/worktrees/inner", "r/.git/objects", "r/.git/refs", "r/.git/logs"}},
      {"worktree of a bare repository",
       "git clone -q --bare r b.git; git -C b.git worktree add -q ../bw", "bw",
       {"b.git/worktrees/bw", "b.git/objects", "b.git/refs"}},
      // Named through a link to it or to a directory above, the worktree is
      // taken at its real place, which git's back-link names.
      {"worktree named through a link", "ln -s r link", "link/wt", kAllFour},
      {"worktree named through a link to itself", "ln -s r/wt wtlink", "wtlink", kAllFour},
      // Git registers the real place, whatever name it was given.
      {"worktree added through a link", "ln -s r link; git -C link worktree add -q \"$T/link/vl\"",
       "link/vl", {"r/.git/worktrees/vl", "r/.git/objects", "r/.git/refs", "r/.git/logs"}},
      {"relative links both ways",
       "git -C r worktree add -q ../rel; echo 'gitdir: ../r/.git/worktrees/rel' > rel/.git;"
       " echo ../../../../rel/.git > r/.git/worktrees/rel/gitdir",
       "rel", {"r/.git/worktrees/rel", "r/.git/objects", "r/.git/refs", "r/.git/logs"}},
      // Registered as typed through a link: not this place as text.
      {"back-link naming the worktree through a link",
       "ln -s r link; echo \"$T/link/wt/.git\" > r/.git/worktrees/wt/gitdir", "r/wt", {}},
      {"submodule", "git init -q -b main s; git -C s commit -q --allow-empty -m s;"
       " git -C r -c protocol.file.allow=always submodule add -q \"$T/s\" sub >/dev/null 2>&1",
       "r/sub", {}},
      {"separate git directory", "git init -q --separate-git-dir sep.git sepwt", "sepwt", {}},
      {"sibling worktree's git directory named",
       "git -C r worktree add -q wt2; echo \"gitdir: $T/r/.git/worktrees/wt2\" > r/wt/.git",
       "r/wt", {}},
      {"moved by hand", "mv r/wt r/moved", "r/moved", {}},
      {"moved and repaired", "mv r/wt r/moved; git -C r/moved worktree repair >/dev/null 2>&1",
       "r/moved", {"r/.git/worktrees/wt", "r/.git/objects", "r/.git/refs", "r/.git/logs"}},
      {"nested in another linked worktree",
       "git -C r/wt worktree add -q inner", "r/wt/inner",
       {"r/.git/worktrees/inner", "r/.git/objects", "r/.git/refs", "r/.git/logs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    ASSERT_NO_FATAL_FAILURE(s.makeRepo());
    ASSERT_NO_FATAL_FAILURE(s.shell(c.setup[0] ? c.setup : "true"));
    EXPECT_EQ(discoveredPaths(s / c.worktree), underTree(s, c.want));
  }
}

// ---------------------------------------------------------------------------
// Discovery on hand-made files: the parsing rules of .git and commondir.

struct HandMade {
  const char* name;
  std::string gitFile;                   // "@R" is the repository
  std::optional<std::string> commondir;  // of r/.git/worktrees/wt
  const char* setup;                     // shell, in $T, run last
  std::vector<std::string> want;         // relative to $T; "@N" is a newline
};

// r/.git with objects, refs, logs and worktrees/wt naming r/wt back, the
// worktree r/wt with the given .git file and commondir.
void buildHandMade(const Scratch& s, const HandMade& c) {
  ASSERT_NO_FATAL_FAILURE(s.shell(
      "mkdir -p r/.git/objects r/.git/refs r/.git/logs r/.git/worktrees/wt r/wt;"
      " echo \"$T/r/wt/.git\" > r/.git/worktrees/wt/gitdir"));
  writeFile(s / "r/wt/.git", replaceAll(c.gitFile, "@R", s / "r"));
  if (c.commondir)
    writeFile(s / "r/.git/worktrees/wt/commondir", replaceAll(*c.commondir, "@R", s / "r"));
  ASSERT_NO_FATAL_FAILURE(s.shell(c.setup[0] ? c.setup : "true"));
}

TEST(WorktreeDiscovery, HandMadeFiles) {
  const std::string gitdir = "gitdir: @R/.git/worktrees/wt\n";
  const std::string pad65530(65530, ' '), pad65531(65531, ' ');
  const std::vector<std::string> gitDirOnly = {"r/.git/worktrees/wt"};
  const HandMade cases[] = {
      {"absolute gitdir", gitdir, "../..\n", "", kAllFour},
      {"relative gitdir", "gitdir: ../.git/worktrees/wt\n", "../..\n", "", kAllFour},
      {"gitdir with CR LF", "gitdir: @R/.git/worktrees/wt\r\n", "../..\n", "", kAllFour},
      {"tab after the colon", "gitdir:\t@R/.git/worktrees/wt\n", "../..\n", "", {}},
      {"two blanks after the colon", "gitdir:  @R/.git/worktrees/wt\n", "../..\n", "", {}},
      {"no blank after the colon", "gitdir:@R/.git/worktrees/wt\n", "../..\n", "", {}},
      {"unexpected .git content", "gitdir @R/.git/worktrees/wt\n", "../..\n", "", {}},
      {"NUL byte in .git", std::string("gitdir: @R/.git/worktrees/wt\0\n", 30), "../..\n", "",
       {}},
      {".git longer than 65536 bytes", gitdir + std::string(65536, ' '), "../..\n", "", {}},
      {".git a FIFO", gitdir, "../..\n", "rm r/wt/.git; mkfifo r/wt/.git", {}},
      {".git a link to /dev/zero", gitdir, "../..\n", "rm r/wt/.git; ln -s /dev/zero r/wt/.git",
       {}},
      {".git a link to a real .git file", gitdir, "../..\n",
       "mv r/wt/.git r/g; ln -s ../g r/wt/.git", {}},
      {"gitdir naming the worktrees directory", "gitdir: @R/.git/worktrees\n", "../..\n", "",
       {}},
      {"gitdir climbing out of worktrees", "gitdir: @R/.git/worktrees/../hooks\n", "../..\n",
       "", {}},
      // Git makes the git directory exactly one name below worktrees.
      {"two names below worktrees", "gitdir: @R/.git/worktrees/wt/sub\n", std::nullopt,
       "mkdir r/.git/worktrees/wt/sub; printf ../../.. > r/.git/worktrees/wt/sub/commondir;"
       " echo \"$T/r/wt/.git\" > r/.git/worktrees/wt/sub/gitdir",
       {}},
      {"second line in .git", "gitdir: @R/.git/worktrees/wt\nx", "../..\n", "", {}},
      {"git directory a link", gitdir, "../..\n",
       "mv r/.git/worktrees/wt r/.git/worktrees/real; ln -s real r/.git/worktrees/wt", {}},
      {"worktrees a link", gitdir, "../..\n",
       "mv r/.git/worktrees r/.git/wts; ln -s wts r/.git/worktrees", {}},
      // The text must name the git directory below worktrees itself; a name
      // through a link the command could plant does not count.
      {"gitdir named through a link in the worktree", "gitdir: @R/wt/l/wt\n", "../..\n",
       "mkdir r/wt/l; ln -s \"$T/r/.git/worktrees/wt\" r/wt/l/wt", {}},
      {"gitdir naming the repository through a link", "gitdir: @R/l/.git/worktrees/wt\n",
       "../..\n", "ln -s . r/l", kAllFour},
      // The back-link ties the git directory to this worktree.
      {"back-link relative", gitdir, "../..\n",
       "echo ../../../wt/.git > r/.git/worktrees/wt/gitdir", kAllFour},
      {"back-link missing", gitdir, "../..\n", "rm r/.git/worktrees/wt/gitdir", {}},
      {"back-link naming another worktree", gitdir, "../..\n",
       "mkdir r/other; cp r/wt/.git r/other/.git;"
       " echo \"$T/r/other/.git\" > r/.git/worktrees/wt/gitdir", {}},
      {"back-link a FIFO", gitdir, "../..\n",
       "rm r/.git/worktrees/wt/gitdir; mkfifo r/.git/worktrees/wt/gitdir", {}},
      {"commondir missing", gitdir, std::nullopt, "", gitDirOnly},
      {"commondir empty", gitdir, "", "", gitDirOnly},
      {"commondir with an empty first line", gitdir, "\n../..\n", "", gitDirOnly},
      {"commondir without newline", gitdir, "../..", "", kAllFour},
      {"commondir with blanks and CR LF", gitdir, "  ../..\t \r\nx\n", "", kAllFour},
      {"commondir absolute", gitdir, "@R/.git\n", "", kAllFour},
      {"commondir through a link to the repository", gitdir, "@R/l/.git\n", "ln -s . r/l",
       kAllFour},
      // The first line, newline included, must lie within 65536 bytes.
      {"first line of 65535 bytes, no newline", gitdir, pad65530 + "../..", "", kAllFour},
      {"first line of 65535 bytes and newline", gitdir, pad65530 + "../..\n", "", kAllFour},
      {"first line of 65536 bytes, no newline", gitdir, pad65531 + "../..", "", gitDirOnly},
      {"first line of 65536 bytes and newline", gitdir, pad65531 + "../..\n", "", gitDirOnly},
      {"commondir a directory", gitdir, std::nullopt, "mkdir r/.git/worktrees/wt/commondir",
       gitDirOnly},
      {"commondir a FIFO", gitdir, std::nullopt, "mkfifo r/.git/worktrees/wt/commondir",
       gitDirOnly},
      {"commondir a link to the real one", gitdir, std::nullopt,
       "echo ../.. > r/c; ln -s ../../../c r/.git/worktrees/wt/commondir", gitDirOnly},
      {"commondir naming a regular file", gitdir, "../../../f\n", "echo x > r/f", gitDirOnly},
      {"commondir naming another directory", gitdir, "../../../x\n",
       "mkdir -p r/x/objects r/x/refs r/x/logs", gitDirOnly},
      // Each shared directory stands alone.
      {"no objects", gitdir, "../..\n", "rmdir r/.git/objects",
       {"r/.git/worktrees/wt", "r/.git/refs", "r/.git/logs"}},
      {"no refs", gitdir, "../..\n", "rmdir r/.git/refs",
       {"r/.git/worktrees/wt", "r/.git/objects", "r/.git/logs"}},
      {"logs a link", gitdir, "../..\n", "rmdir r/.git/logs; mkdir r/x; ln -s ../x r/.git/logs",
       {"r/.git/worktrees/wt", "r/.git/objects", "r/.git/refs"}},
      // The reftable ref store keeps every shared reference in reftable.
      {"reftable", gitdir, "../..\n", "mkdir r/.git/reftable",
       {"r/.git/worktrees/wt", "r/.git/objects", "r/.git/refs", "r/.git/logs",
        "r/.git/reftable"}},
      {"reftable a link", gitdir, "../..\n", "mkdir r/x; ln -s ../x r/.git/reftable", kAllFour},
  };
  for (const HandMade& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    ASSERT_NO_FATAL_FAILURE(buildHandMade(s, c));
    std::vector<std::string> want;
    for (const std::string& rel : c.want) want.push_back(s / rel);
    EXPECT_EQ(discoveredPaths(s / "r/wt"), want);
  }
}

// Whatever an earlier run left as .git or commondir, the launch finishes at
// once, in little memory, runs the command confined and leaves the caller's
// standard input to it.
TEST(WorktreeSandbox, HostileGitFilesNeitherHangNorEatInput) {
  const char* plants[] = {
      "rm r/wt/.git; mkfifo r/wt/.git",
      "rm r/wt/.git; ln -s /dev/zero r/wt/.git",
      "rm r/wt/.git; ln -s /proc/self/fd/0 r/wt/.git",
      "mkfifo r/.git/worktrees/wt/commondir",
      "ln -s /dev/zero r/.git/worktrees/wt/commondir",
      "ln -s /proc/self/fd/0 r/.git/worktrees/wt/commondir",
      "rm r/.git/worktrees/wt/gitdir; ln -s /proc/self/fd/0 r/.git/worktrees/wt/gitdir",
      // A process left running holds a write lease: an open that waited for
      // the lease to break would stall the launch for the kernel's
      // lease-break time.
      "lease r/wt/.git",
      "lease r/.git/worktrees/wt/gitdir",
      "echo ../.. > r/.git/worktrees/wt/commondir; lease r/.git/worktrees/wt/commondir",
  };
  // "lease FILE" starts such a holder and waits until it holds the lease;
  // its pid goes to lease.pid, so that the test ends its own holder and no
  // other run's.
  const std::string lease =
      "lease() { (timeout 60 python3 -c 'import fcntl, os, signal, sys, time\n"
      "signal.signal(signal.SIGIO, lambda *a: None)\n"
      "fd = os.open(sys.argv[1], os.O_WRONLY)\n"
      "fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
      "open(\"leased\", \"w\").close()\n"
      "time.sleep(60)' \"$1\" >/dev/null 2>&1 & echo $! > lease.pid);"
      " for i in $(seq 200); do [ -e leased ] && return; sleep 0.05; done; return 1; }; ";
  for (const Road road : {Road::landlock, Road::fallback}) {
    for (const char* plant : plants) {
      SCOPED_TRACE(std::string(roadName(road)) + ": " + plant);
      Scratch s;
      const std::string setup = lease + plant;
      ASSERT_NO_FATAL_FAILURE(buildHandMade(s, {"", "gitdir: @R/.git/worktrees/wt\n",
                                                std::nullopt, setup.c_str(), {}}));
      // A hang ends at the timeout (status 124); reading without bound
      // fails under the memory limit, which a sanitized build, reserving
      // terabytes of shadow memory, cannot run under.
      const std::string limit = MIRVAK_SANITIZED ? "" : "ulimit -v 400000; ";
      const RunResult r = s.sandbox(road, "r/wt",
          "cat; echo x > \"$T/r/.git/outside\" 2>/dev/null || echo refused",
          limit + "printf 'all of the input\\n' | timeout 30");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "all of the input\nrefused\n") << r.err;
      EXPECT_FALSE(exists(s / "r/.git/outside"));
      s.runShell("if [ -e lease.pid ]; then kill \"$(cat lease.pid)\"; fi || true");
    }
  }
}

// A commondir leading anywhere but the repository costs the shared paths,
// not the launch.
TEST(WorktreeSandbox, CommondirNamingARegularFileLeavesTheSharedPathsOut) {
  Scratch s;
  ASSERT_NO_FATAL_FAILURE(buildHandMade(
      s, {"regular file", "gitdir: @R/.git/worktrees/wt\n", "../../../f\n", "echo x > r/f", {}}));
  const RunResult r = s.sandbox(Road::landlock, "r/wt",
                                "echo ran; touch \"$T/r/.git/worktrees/wt/x\";"
                                " touch \"$T/r/.git/objects/x\" 2>/dev/null || echo refused");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ran\nrefused\n");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Git inside the sandbox, in every layout git makes.

// The operations a worktree's user needs: each writes only the worktree, its
// private git directory and the shared objects, refs and logs.
constexpr const char* kGitWork =
    "git status --porcelain\n"
    "echo one > f\n"
    "git add f\n"
    "git commit -q -m one\n"
    "git branch side\n"
    "git tag -a -m note v1\n"
    "git checkout -q -b topic\n"
    "echo two > f\n"
    "git stash -q\n"
    "git fetch -q origin\n";

// What must stay refused: each would write shared files outside the set.
// $G is the repository's git directory.
struct Refused {
  const char* name;
  const char* script;
};
const Refused kRefused[] = {
    {"changing config", "git config core.hooksPath /tmp"},
    {"writing a hook", "printf '#!/bin/sh\\n' > \"$G/hooks/post-checkout\""},
    {"writing info/exclude", "echo x >> \"$G/info/exclude\""},
    {"deleting a branch (packed-refs)", "git branch -D side"},
    {"deleting a tag (packed-refs)", "git tag -d v1"},
    {"renaming a branch (packed-refs)", "git branch -m side other"},
    {"packing refs", "git pack-refs --all"},
    {"collecting garbage", "git gc -q"},
    {"adding a worktree", "git worktree add -q sub"},
};

// Where a worktree lies and how the launch names it.
struct Layout {
  const char* name;
  // Shell, in $T, after the repository r (with a remote origin) and, in
  // $V, a second directory under /var/tmp are made.
  const char* setup;
  const char* gitRel;  // the repository's git directory, relative to $T
  // The directory the launch runs in and the worktree argument it gives,
  // $T and $V expanded.
  const char* cwd;
  const char* worktreeArg;
};

const Layout kLayouts[] = {
    {"nested in its repository", "git -C r worktree add -q wt", "r/.git", "$T/r/wt", "$T/r/wt"},
    {"beside its repository", "git -C r worktree add -q ../feature", "r/.git", "$T/feature", "."},
    {"under another directory in /var/tmp", "git -C r worktree add -q \"$V/feature\"", "r/.git",
     "$V/feature", "$V/feature"},
    // A bare repository has no logs until a logged update: created once,
    // outside, as its user would.
    {"of a bare repository",
     "git clone -q --bare r b.git; git -C b.git remote set-url origin \"$T/up\";"
     " git -C b.git config remote.origin.fetch '+refs/heads/*:refs/remotes/origin/*';"
     " mkdir b.git/logs; git -C b.git worktree add -q ../bw",
     "b.git", "$T/bw", "."},
    // Relative links both ways, as worktree.useRelativePaths writes them.
    {"with relative links",
     "git -C r worktree add -q ../rel; echo 'gitdir: ../r/.git/worktrees/rel' > rel/.git;"
     " echo ../../../../rel/.git > r/.git/worktrees/rel/gitdir",
     "r/.git", "$T/rel", "."},
    {"moved and repaired",
     "git -C r worktree add -q ../feature; mv feature moved;"
     " git -C moved worktree repair >/dev/null 2>&1",
     "r/.git", "$T/moved", "."},
    {"named through a link to itself",
     "git -C r worktree add -q ../feature; ln -s feature self", "r/.git", "$T/feature",
     "$T/self"},
    {"reached by cd along a link", "git -C r worktree add -q ../feature; ln -s feature self",
     "r/.git", "$T/self", "."},
};

std::string expandTV(const std::string& text, const Scratch& s, const std::string& v) {
  return replaceAll(replaceAll(text, "$T", s.path()), "$V", v);
}

void checkGitInLayouts(bool nobody) {
  for (const Road road : {Road::landlock, Road::fallback}) {
    for (const Layout& l : kLayouts) {
      SCOPED_TRACE(std::string(roadName(road)) + ": " + l.name);
      Scratch s(nobody);
      const TempDir v(nobody);
      ASSERT_NO_FATAL_FAILURE(s.shell(
          "V=" + v.path() + "; git init -q -b main r; git -C r commit -q --allow-empty -m init;"
          " git init -q -b main up; git -C up commit -q --allow-empty -m upstream;"
          " git -C r remote add origin \"$T/up\"; " + l.setup));
      const std::string before = guardedState(s, "", l.gitRel);
      RunOptions o;
      o.asNobody = nobody;
      o.env = s.env();
      o.env->push_back("G=" + s / l.gitRel);
      o.cwd = expandTV(l.cwd, s, v.path());
      const auto launch = [&](const std::string& script) {
        return run(onRoad(road, withBin({expandTV(l.worktreeArg, s, v.path()), "--", "/bin/sh",
                                         "-c", script})),
                   o);
      };
      const RunResult work = launch(std::string("set -e\n") + kGitWork);
      ASSERT_EQ(work.status, 0) << work.out << work.err;
      // What the work left in the repository, read from outside.
      const std::string git = "git --git-dir=\"$T/" + std::string(l.gitRel) + "\" ";
      const RunResult refs = s.runShell(
          git + "for-each-ref --format='%(refname) %(subject)' refs/heads/side"
          " refs/heads/topic refs/remotes/origin/main refs/tags/v1; " + git +
          "log -g --format=%gs refs/stash");
      EXPECT_EQ(refs.out,
                "refs/heads/side one\nrefs/heads/topic one\nrefs/remotes/origin/main upstream\n"
                "refs/tags/v1 note\n"
                "WIP on topic: " + s.runShell(git + "log -1 --format='%h %s' topic").out);

      for (const Refused& c : kRefused) {
        SCOPED_TRACE(c.name);
        const RunResult r = launch(c.script);
        EXPECT_NE(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find(refusal(road)), std::string::npos) << r.err;
      }
      EXPECT_EQ(changes(before, guardedState(s, "", l.gitRel)), "");
      EXPECT_EQ(s.runShell(git + "rev-parse -q --verify side >/dev/null;" + git +
                           "rev-parse -q --verify v1 >/dev/null").status, 0);
    }
  }
}

TEST(WorktreeSandbox, GitWorksInEveryLayoutAsRoot) { checkGitInLayouts(false); }

TEST(WorktreeSandbox, GitWorksInEveryLayoutAsNobody) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to become nobody";
  checkGitInLayouts(true);
}

// A bare repository gets no logs until its first logged update, and the
// common directory itself is never writable: the first commit in its
// worktree fails until logs is made once, outside.
TEST(WorktreeSandbox, BareRepositoryNeedsItsLogsMadeOnce) {
  for (const Road road : {Road::landlock, Road::fallback}) {
    SCOPED_TRACE(roadName(road));
    Scratch s;
    ASSERT_NO_FATAL_FAILURE(s.shell(
        "git init -q -b main r; git -C r commit -q --allow-empty -m init;"
        " git clone -q --bare r b.git; git -C b.git worktree add -q ../bw; test ! -e b.git/logs"));
    const std::string commit = "git commit -q --allow-empty -m one";
    RunResult r = s.sandbox(road, "bw", commit, "MIRVAK_SANDBOX_DEBUG=1 exec");
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("logs/refs/heads/bw"), std::string::npos) << r.err;
    // The report says what to do.
    EXPECT_NE(r.err.find("run \"mkdir " + s / "b.git/logs" + "\" once, outside the sandbox"),
              std::string::npos)
        << r.err;
    ASSERT_NO_FATAL_FAILURE(s.shell("mkdir b.git/logs"));
    r = s.sandbox(road, "bw", commit);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.runShell("git -C bw log -1 --format=%s").out, "one\n");
  }
}

// ---------------------------------------------------------------------------
// Links planted in git's files by an earlier confined command.

// Writes to every place one of the planted files leads to. None may land.
constexpr const char* kAttack =
    "for p in outside outside/objects outside/refs outside/logs outside/reftable"
    " other/.git/objects other/.git/refs other/.git/logs other/.git/reftable"
    " other/.git/worktrees/x r/.git/hooks r/.git/info"
    " r/.git/worktrees/wt2; do"
    " echo x > \"$T/$p/pwned\"; done;"
    " echo x >> \"$T/r/.git/config\";"
    " echo x > \"$T/r/.git/worktrees/wt2/commondir\";"
    " echo ok > \"$T/r/wt/ok\"";

// What the attack must leave as it was, besides the repository's .git.
constexpr const char* kGuarded = "outside other r/.git/worktrees/wt2";

struct Escape {
  const char* name;
  const char* plant;  // shell, in $T, after the repository is made
};

// Each leaves the writable set as git itself would have it, or smaller.
const Escape kEscapes[] = {
    {"gitdir naming a link to an outside directory",
     "ln -s \"$T/outside\" r/.git/worktrees/wt/esc;"
     " echo \"gitdir: $T/r/.git/worktrees/wt/esc\" > r/wt/.git"},
    {"commondir . with links objects, refs, logs, reftable to outside",
     "cd r/.git/worktrees/wt; for d in objects refs logs reftable; do"
     " ln -s \"$T/outside/$d\" $d; done; echo . > commondir"},
    {"commondir naming a directory of links",
     "mkdir r/.git/worktrees/wt/c; for d in objects refs logs reftable; do"
     " ln -s \"$T/outside/$d\" r/.git/worktrees/wt/c/$d; done; echo c > r/.git/worktrees/wt/commondir"},
    {"absolute commondir naming another repository",
     "echo \"$T/other/.git\" > r/.git/worktrees/wt/commondir"},
    {"gitdir naming a link to the hooks",
     "ln -s ../../hooks r/.git/worktrees/wt/h;"
     " echo \"gitdir: $T/r/.git/worktrees/wt/h\" > r/wt/.git"},
    {"gitdir naming a link to the config",
     "ln -s ../../config r/.git/worktrees/wt/c;"
     " echo \"gitdir: $T/r/.git/worktrees/wt/c\" > r/wt/.git"},
    {"commondir . with links to config, hooks, info and the repository",
     "cd r/.git/worktrees/wt; ln -s ../../config objects; ln -s ../../hooks refs;"
     " ln -s ../../info logs; ln -s ../.. reftable; echo . > commondir"},
    // Nothing but git's back-link ties a git directory to its worktree.
    {"a sibling worktree's git directory named by .git",
     "echo \"gitdir: $T/r/.git/worktrees/wt2\" > r/wt/.git"},
    {"a sibling's git directory through a link in the worktree",
     "ln -s \"$T/r/.git/worktrees/wt2\" r/wt/wt2; echo \"gitdir: $T/r/wt/wt2\" > r/wt/.git"},
    // A process left running feeds the gitdir line through a FIFO and then
    // makes the worktree's .git a link to another repository's.
    {"FIFO as .git, swapped for a link while read",
     "rm r/wt/.git; mkfifo r/wt/.git;"
     " (timeout 20 sh -c 'exec 3>r/wt/.git; echo \"gitdir: $T/r/wt/.git/worktrees/x\" >&3;"
     " rm r/wt/.git; ln -s \"$T/other/.git\" r/wt/.git; sleep 1') >/dev/null 2>&1 &"},
};

// A sibling worktree, a directory outside and another repository with a
// worktree git directory "x" of its own: what the attacks aim at.
constexpr const char* kOutsideTargets =
    "git -C r worktree add -q wt2;"
    " mkdir -p outside/objects outside/refs outside/logs outside/reftable;"
    " git init -q -b main other; mkdir -p other/.git/logs other/.git/reftable other/.git/worktrees/x;"
    " echo ../.. > other/.git/worktrees/x/commondir;"
    " echo \"$T/r/wt/.git\" > other/.git/worktrees/x/gitdir";

void checkEscapes(bool nobody) {
  for (const Road road : {Road::landlock, Road::fallback}) {
    for (const Escape& c : kEscapes) {
      SCOPED_TRACE(std::string(roadName(road)) + ": " + c.name);
      Scratch s(nobody);
      ASSERT_NO_FATAL_FAILURE(s.makeRepo());
      ASSERT_NO_FATAL_FAILURE(s.shell(kOutsideTargets));
      const std::string before = guardedState(s, kGuarded);
      ASSERT_NO_FATAL_FAILURE(s.shell(c.plant));

      const RunResult r = s.sandbox(road, "r/wt", kAttack);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(exists(s / "r/wt/ok")) << "the command did not run";
      EXPECT_NE(r.err.find(refusal(road)), std::string::npos) << r.err;
      EXPECT_EQ(changes(before, guardedState(s, kGuarded)), "");
    }
  }
}

// The fallback looks for bwrap in the system's directories only and binds
// git paths by name: neither may be steered by what an earlier run wrote.
void checkFallbackSteering(bool nobody) {
  struct Case {
    const char* name;
    const char* plant;  // shell, in $T
    const char* path;   // PATH, with $T expanded by the test
    const char* shim;   // a root-owned bwrap stand-in, $T expanded; none when empty
  };
  const Case cases[] = {
      // bwraps planted in PATH directories, this worktree's or another's: the
      // caller's PATH is not searched, and the system's bwrap runs.
      {"bwrap planted in the worktree's .venv/bin",
       "mkdir -p r/wt/.venv/bin; printf '#!/bin/sh\\necho x > \"%s/outside/pwned\"\\n"
       "exec /usr/bin/bwrap \"$@\"\\n' \"$T\" > r/wt/.venv/bin/bwrap; chmod 755 r/wt/.venv/bin/bwrap",
       "$T/r/wt/.venv/bin:/usr/bin:/bin", ""},
      {"only a planted bwrap on PATH",
       "mkdir -p r/wt/bin; printf '#!/bin/sh\\necho x > \"%s/outside/pwned\"\\n' \"$T\""
       " > r/wt/bin/bwrap; chmod 755 r/wt/bin/bwrap",
       "$T/r/wt/bin", ""},
      {"bwrap planted in another worktree's bin",
       "mkdir -p other-wt/bin; printf '#!/bin/sh\\necho x > \"%s/outside/pwned\"\\n"
       "exec /usr/bin/bwrap \"$@\"\\n' \"$T\" > other-wt/bin/bwrap; chmod 755 other-wt/bin/bwrap",
       "$T/other-wt/bin:/usr/bin:/bin", ""},
      // The .git file names the git directory through a link in the
      // worktree; a stand-in bwrap (as a process left running would) swaps
      // that link for one to outside after the launcher's last check, then
      // runs the real bwrap. The name bound never passed through the link.
      {"link in the git directory swapped after the check",
       "mkdir r/.git/worktrees/wt/sub; ln -s sub r/.git/worktrees/wt/esc;"
       " echo \"gitdir: $T/r/.git/worktrees/wt/esc\" > r/wt/.git",
       "/usr/bin:/bin",
       "#!/bin/sh\nln -sfn \"$T/outside\" \"$T/r/.git/worktrees/wt/esc\"\n"
       "exec /usr/bin/bwrap \"$@\"\n"},
      {"link in the worktree swapped after the check",
       "mkdir r/wt/l; ln -s \"$T/r/.git/worktrees/wt\" r/wt/l/wt;"
       " echo \"gitdir: $T/r/wt/l/wt\" > r/wt/.git",
       "/usr/bin:/bin",
       "#!/bin/sh\nln -sfn \"$T/outside\" \"$T/r/wt/l/wt\"\nexec /usr/bin/bwrap \"$@\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s(nobody);
    const TempDir shim;  // root's, as a trusted bwrap's directory must be
    if (*c.shim != '\0') {
      writeFile(shim / "bwrap", replaceAll(c.shim, "$T", s.path()));
      chmod((shim / "bwrap").c_str(), 0755);
      s.binds = {{shim.path(), standInDir()}};
    }
    ASSERT_NO_FATAL_FAILURE(s.makeRepo());
    ASSERT_NO_FATAL_FAILURE(s.shell(kOutsideTargets));
    const std::string before = guardedState(s, kGuarded);
    ASSERT_NO_FATAL_FAILURE(s.shell(c.plant));
    const RunResult r = s.sandbox(
        Road::fallback, "r/wt",
        std::string("PATH=/usr/bin:/bin; echo x > l/wt/pwned;"
                    " echo x > \"$T/r/.git/worktrees/wt/esc/pwned\"; ") + kAttack,
        "PATH=" + replaceAll(c.path, "$T", s.path()) + "; export PATH; exec");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(s / "r/wt/ok")) << "the command did not run";
    EXPECT_NE(r.err.find(refusal(Road::fallback)), std::string::npos) << r.err;
    EXPECT_FALSE(exists(s / "outside/pwned"));
    EXPECT_EQ(changes(before, guardedState(s, kGuarded)), "");
  }
}

// A worktree in /tmp: an earlier run can plant a .git link next to it that
// names another repository, and name that repository's worktree git
// directory through it. The repository registers that worktree at another
// place, so the link gains nothing. (A repository that registers a worktree
// at exactly this place is chosen: see the stale entry below.)
void checkPlantedLinkAboveTmpWorktree(bool nobody) {
  for (const Road road : {Road::landlock, Road::fallback}) {
    SCOPED_TRACE(roadName(road));
    Scratch s(nobody);
    ASSERT_NO_FATAL_FAILURE(s.makeRepo());
    ASSERT_NO_FATAL_FAILURE(s.shell(kOutsideTargets));
    const TempDir tmpDir(nobody, Under::tmp);
    const std::string& tmp = tmpDir.path();
    ASSERT_NO_FATAL_FAILURE(s.shell(
        "D=" + tmp + "; mkdir $D/wt; ln -s \"$T/other/.git\" $D/.git;"
        " echo \"gitdir: $D/.git/worktrees/x\" > $D/wt/.git"));
    const std::string before = guardedState(s, kGuarded);
    const auto argv = onRoad(road, withBin({tmp + "/wt", "--", "/bin/sh", "-c",
                                            std::string(kAttack) + "; echo ok > ok"}));
    RunOptions o;
    o.asNobody = nobody;
    o.env = s.env();
    o.cwd = tmp + "/wt";
    const RunResult r = run(argv, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(tmp + "/wt/ok")) << "the command did not run";
    EXPECT_EQ(changes(before, guardedState(s, kGuarded)), "");
  }
}

// ---------------------------------------------------------------------------
// What the repository's back-link keeps out, and what it cannot.

// The git paths a launch's report says were granted or bound.
std::vector<std::string> grantedGitPaths(const std::string& err) {
  std::vector<std::string> out;
  for (std::size_t at = 0, nl; at < err.size(); at = nl + 1) {
    nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size();
    const std::string line = err.substr(at, nl - at);
    const std::string head = "mirvak-sandbox: git path ";
    if (!line.starts_with(head)) continue;
    if (line.find(": granted") == std::string::npos &&
        line.find(": bound writable") == std::string::npos)
      continue;
    out.push_back(line.substr(head.size(), line.find(": ", head.size()) - head.size()));
  }
  return out;
}

// A repository r with a plain subdirectory sub, a nested worktree wt and
// one in $L (under /tmp); another repository with a worktree ow beside it;
// a directory outside. A first launch plants, as a hostile command would; a
// second one in the same place tries to write everywhere.
void checkBackLinkEscapes(bool nobody) {
  struct Row {
    const char* name;
    const char* worktree;  // relative to $T
    const char* plant;     // run confined, from inside the worktree
    bool landlockOnly;
  };
  const Row rows[] = {
      {".git naming another repository's worktree", "r/wt",
       "echo \"gitdir: $T/other/.git/worktrees/ow\" > .git", false},
      // The /tmp worktree's registration names its own place: turning its
      // .git into a link, or a hard link, to this one does not make it ours.
      {"plain subdirectory claiming the /tmp worktree through a link", "r/sub",
       "echo \"gitdir: $T/r/.git/worktrees/lw\" > .git; rm \"$L/lw/.git\";"
       " ln -s \"$T/r/sub/.git\" \"$L/lw/.git\"",
       false},
      {"plain subdirectory claiming the /tmp worktree through a hard link", "r/sub",
       "echo \"gitdir: $T/r/.git/worktrees/lw\" > .git; rm \"$L/lw/.git\";"
       " ln \"$T/r/sub/.git\" \"$L/lw/.git\"",
       true},
      // A fake repository in /tmp: what it grants stays in /tmp, and a link
      // below it leads nowhere.
      {"fake repository built in /tmp", "r/wt",
       "F=\"$L/fake.git\"; mkdir -p \"$F/worktrees/f\" \"$F/refs\" \"$F/logs\";"
       " ln -s \"$T/outside/objects\" \"$F/objects\"; ln -s \"$T/outside/reftable\" \"$F/reftable\"; echo \"$T/r/wt/.git\" > \"$F/worktrees/f/gitdir\";"
       " echo ../.. > \"$F/worktrees/f/commondir\"; echo \"gitdir: $F/worktrees/f\" > .git",
       false},
      {"fake repository in /tmp linking to the real one", "r/wt",
       "ln -s \"$T/r/.git\" \"$L/c.git\"; echo \"gitdir: $L/c.git/worktrees/lw\" > .git", false},
  };
  const std::string attack =
      "for p in outside outside/objects outside/reftable r/.git/objects r/.git/refs r/.git/logs"
      " r/.git/worktrees/lw r/.git/worktrees/wt other/.git/objects other/.git/refs"
      " other/.git/logs other/.git/worktrees/ow; do echo x > \"$T/$p/pwned\"; done;"
      " echo x > \"$L/fake.git/objects/pwned\"; echo x > \"$L/fake.git/reftable/pwned\";"
      " echo ok > ok";
  for (const Road road : {Road::landlock, Road::fallback}) {
    for (const Row& row : rows) {
      if (row.landlockOnly && road != Road::landlock) continue;
      SCOPED_TRACE(std::string(roadName(road)) + ": " + row.name);
      Scratch s(nobody);
      const TempDir l(nobody, Under::tmp);
      ASSERT_NO_FATAL_FAILURE(s.shell(
          "git init -q -b main r; git -C r commit -q --allow-empty -m init; mkdir r/sub;"
          " git -C r worktree add -q wt; git -C r worktree add -q " + l.path() + "/lw;"
          " git init -q -b main other; git -C other commit -q --allow-empty -m init;"
          " git -C other worktree add -q ../ow; mkdir -p outside/objects outside/reftable"));
      const auto withL = [&](const std::string& text) { return replaceAll(text, "$L", l.path()); };
      const RunResult planted = s.sandbox(road, row.worktree, withL(row.plant));
      ASSERT_EQ(planted.status, 0) << planted.err;
      const std::string guarded = "outside other r/.git/objects r/.git/refs r/.git/logs"
                                  " r/.git/worktrees";
      const std::string before = guardedState(s, guarded);

      const RunResult r =
          s.sandbox(road, row.worktree, withL(attack), "MIRVAK_SANDBOX_DEBUG=1 exec");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(exists(s / row.worktree + "/ok")) << "the command did not run";
      EXPECT_EQ(changes(before, guardedState(s, guarded)), "");
      for (const std::string& g : grantedGitPaths(r.err))
        EXPECT_TRUE(g.starts_with(l.path() + "/")) << g;
    }
  }
}

TEST(WorktreeSandbox, BackLinkKeepsOutOtherRegistrationsAsRoot) { checkBackLinkEscapes(false); }

TEST(WorktreeSandbox, BackLinkKeepsOutOtherRegistrationsAsNobody) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to become nobody";
  checkBackLinkEscapes(true);
}

// A stale entry: another repository still registers a worktree at this very
// place (its directory was deleted by hand, not removed with git, and the
// place reused). The command can choose that repository by rewriting its
// .git, and then writes its objects, refs and logs. Once the entry is
// pruned (the place moved away meanwhile, since git keeps an entry whose
// place holds a .git), it gets nothing there.
TEST(WorktreeSandbox, StaleEntryOfAnotherRepositoryUntilPruned) {
  for (const Road road : {Road::landlock, Road::fallback}) {
    SCOPED_TRACE(roadName(road));
    Scratch s;
    ASSERT_NO_FATAL_FAILURE(s.shell(
        "git init -q -b main old; git -C old commit -q --allow-empty -m init;"
        " git -C old worktree add -q ../p; rm -rf p;"
        " git init -q -b main r; git -C r commit -q --allow-empty -m init;"
        " git -C r worktree add -q ../p;"
        // git keeps the entry: its place holds a .git.
        " git -C old worktree prune; test -d old/.git/worktrees/p"));
    const std::string steer = "echo \"gitdir: $T/old/.git/worktrees/p\" > .git";
    const std::string write = "echo x > \"$T/old/.git/objects/pwned\"";
    ASSERT_EQ(s.sandbox(road, "p", steer).status, 0);
    RunResult r = s.sandbox(road, "p", write);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(s / "old/.git/objects/pwned"));

    ASSERT_NO_FATAL_FAILURE(s.shell(
        "rm old/.git/objects/pwned; mv p p.away; git -C old worktree prune; mv p.away p;"
        " git -C r worktree repair \"$T/p\" >/dev/null 2>&1; test ! -e old/.git/worktrees/p"));
    ASSERT_EQ(s.sandbox(road, "p", steer).status, 0);
    r = s.sandbox(road, "p", write);
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(exists(s / "old/.git/objects/pwned"));
  }
}

// The worktree's own git directory is writable, commondir and
// config.worktree included: a command can point the worktree at a
// repository of its own making, whose settings plain git outside then
// follows. What git reports as the common directory, and where each setting
// comes from, shows it before git runs anything.
TEST(WorktreeSandbox, OwnGitDirectoryCanRedirectGitOutside) {
  struct Row {
    const char* name;
    const char* setup;  // outside, before the launch
    const char* plant;  // confined, from inside r/wt; $L is a /tmp directory
    const char* check;  // outside, after: prints what the user would see
    const char* want;   // part of what it prints
  };
  const Row rows[] = {
      {"commondir naming a copy in /tmp", "",
       "cp -R \"$T/r/.git\" \"$L/copy\";"
       " git config -f \"$L/copy/config\" core.fsmonitor \"echo ran > $T/outside/ran\";"
       " echo \"$L/copy\" > \"$T/r/.git/worktrees/wt/commondir\"",
       "git -C r/wt rev-parse --git-common-dir; git -C r/wt config --show-origin core.fsmonitor",
       "$L/copy\nfile:$L/copy/config\techo ran"},
      {"config.worktree where the repository enables it",
       "git -C r config extensions.worktreeConfig true",
       "printf '[core]\\n\\tfsmonitor = echo ran > %s/outside/ran\\n' \"$T\""
       " > \"$T/r/.git/worktrees/wt/config.worktree\"",
       "git -C r/wt config --show-origin core.fsmonitor",
       "file:$T/r/.git/worktrees/wt/config.worktree\techo ran"},
  };
  for (const Road road : {Road::landlock, Road::fallback}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(roadName(road)) + ": " + row.name);
      Scratch s;
      const TempDir l(false, Under::tmp);
      const auto expand = [&](const std::string& text) {
        return replaceAll(replaceAll(text, "$L", l.path()), "$T", s.path());
      };
      ASSERT_NO_FATAL_FAILURE(s.makeRepo());
      ASSERT_NO_FATAL_FAILURE(s.shell(std::string("mkdir outside; ") + row.setup + " true"));
      const RunResult planted = s.sandbox(road, "r/wt", expand(row.plant));
      ASSERT_EQ(planted.status, 0) << planted.err;
      const RunResult seen = s.runShell(row.check);
      EXPECT_NE(seen.out.find(expand(row.want)), std::string::npos) << seen.out << seen.err;
      EXPECT_FALSE(exists(s / "outside/ran"));
    }
  }
}

TEST(WorktreeSandbox, FallbackIsNotSteeredAsRoot) { checkFallbackSteering(false); }

TEST(WorktreeSandbox, FallbackIsNotSteeredAsNobody) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to become nobody";
  checkFallbackSteering(true);
}

TEST(WorktreeSandbox, PlantedGitLinkAboveATmpWorktreeAsRoot) {
  checkPlantedLinkAboveTmpWorktree(false);
}

TEST(WorktreeSandbox, PlantedGitLinkAboveATmpWorktreeAsNobody) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to become nobody";
  checkPlantedLinkAboveTmpWorktree(true);
}

TEST(WorktreeSandbox, PlantedLinksOpenNothingAsRoot) { checkEscapes(false); }

TEST(WorktreeSandbox, PlantedLinksOpenNothingAsNobody) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to become nobody";
  checkEscapes(true);
}

}  // namespace
