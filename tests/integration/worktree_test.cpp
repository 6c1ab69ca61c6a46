// Linked git worktrees: the git paths found for real and for hand-made
// layouts, git at work inside the sandbox, and links planted in git's own
// files that must not open anything outside the repository's git data.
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

enum class Road { landlock, fallback };

const char* roadName(Road road) {
  return road == Road::landlock ? "landlock" : "bwrap fallback";
}

// What a refused write says on each road.
const char* refusal(Road road) {
  return road == Road::landlock ? "Permission denied" : "Read-only file system";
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

  // Runs `script` confined to the worktree `worktreeRel`, from inside it.
  RunResult sandbox(Road road, const std::string& worktreeRel,
                    const std::string& script) const {
    std::vector<std::string> argv;
    // Refusing the Landlock probe with "function not implemented" makes
    // this kernel look like one without Landlock.
    if (road == Road::fallback) argv = {failsysBin(), "444=38", "--"};
    const std::string worktree = dir_ / worktreeRel;
    argv.insert(argv.end(), {sandboxBin(), worktree, "--", "/bin/sh", "-c", script});
    return run(argv, options(worktree));
  }

 private:
  RunOptions options(const std::string& cwd) const {
    RunOptions o;
    o.asNobody = nobody_;
    o.env = env_;
    o.cwd = cwd;
    return o;
  }

  TempDir dir_;
  bool nobody_;
  std::vector<std::string> env_;
};

std::vector<std::string> discoveredPaths(const std::string& worktree) {
  std::vector<std::string> paths;
  for (const sandbox::ExtraPath& e : sandbox::resolveWorktreeGitPaths(worktree))
    paths.push_back(e.path);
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
std::string guardedState(const Scratch& s, const std::string& alsoRels = "") {
  const RunResult r = s.runShell(
      "G=\"$T/r/.git\"; find \"$G\" \\( -path \"$G/objects\" -o -path \"$G/refs\""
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
      {"worktree outside its repository", "git -C r worktree add -q ../outside", "outside",
       {}},
      {"unrelated repository in between",
       "git init -q r/a; git -C r worktree add -q a/b/inner", "r/a/b/inner", {}},
      // The worktree named through a link to the repository: the walk stops
      // at the link, whose .git/worktrees the git directory is not beneath.
      {"worktree named through a link", "ln -s r link", "link/wt", {}},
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

// r/.git with objects, refs, logs and worktrees/wt, the worktree r/wt with
// the given .git file and commondir.
void buildHandMade(const Scratch& s, const HandMade& c) {
  ASSERT_NO_FATAL_FAILURE(s.shell(
      "mkdir -p r/.git/objects r/.git/refs r/.git/logs r/.git/worktrees/wt r/wt"));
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
      {"gitdir naming the worktrees directory", "gitdir: @R/.git/worktrees\n", "../..\n", "",
       {}},
      {"gitdir climbing out of worktrees", "gitdir: @R/.git/worktrees/../hooks\n", "../..\n",
       "", {}},
      {"multi-piece name", "gitdir: @R/.git/worktrees/wt/sub\n", std::nullopt,
       "mkdir r/.git/worktrees/wt/sub; printf ../../.. > r/.git/worktrees/wt/sub/commondir",
       {"r/.git/worktrees/wt/sub", "r/.git/objects", "r/.git/refs", "r/.git/logs"}},
      // The path runs on through the line break; nothing of that name exists,
      // so it has no commondir either.
      {"second line in .git", "gitdir: @R/.git/worktrees/wt\nx", "../..\n", "",
       {"r/.git/worktrees/wt@Nx"}},
      {"commondir missing", gitdir, std::nullopt, "", gitDirOnly},
      {"commondir empty", gitdir, "", "", gitDirOnly},
      {"commondir with an empty first line", gitdir, "\n../..\n", "", gitDirOnly},
      {"commondir without newline", gitdir, "../..", "", kAllFour},
      {"commondir with blanks and CR LF", gitdir, "  ../..\t \r\nx\n", "", kAllFour},
      {"commondir absolute", gitdir, "@R/.git\n", "", kAllFour},
      // The first line, newline included, must lie within 65536 bytes.
      {"first line of 65535 bytes, no newline", gitdir, pad65530 + "../..", "", kAllFour},
      {"first line of 65535 bytes and newline", gitdir, pad65530 + "../..\n", "", kAllFour},
      {"first line of 65536 bytes, no newline", gitdir, pad65531 + "../..", "", gitDirOnly},
      {"first line of 65536 bytes and newline", gitdir, pad65531 + "../..\n", "", gitDirOnly},
      {"commondir a directory", gitdir, std::nullopt, "mkdir r/.git/worktrees/wt/commondir",
       gitDirOnly},
      {"refs without objects", gitdir, "../..\n", "rmdir r/.git/objects", gitDirOnly},
      {"objects and logs without refs", gitdir, "../..\n", "rmdir r/.git/refs",
       {"r/.git/worktrees/wt", "r/.git/objects", "r/.git/logs"}},
      {"no logs", gitdir, "../..\n", "rmdir r/.git/logs",
       {"r/.git/worktrees/wt", "r/.git/objects", "r/.git/refs"}},
      // Beneath a regular file nothing can be looked up: kept for the
      // confinement to judge.
      {"commondir naming a regular file", gitdir, "../../../f\n", "echo x > r/f",
       {"r/.git/worktrees/wt", "r/f/objects", "r/f/refs", "r/f/logs"}},
      {"unexpected .git content", "gitdir @R/.git/worktrees/wt\n", "../..\n", "", {}},
  };
  for (const HandMade& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    ASSERT_NO_FATAL_FAILURE(buildHandMade(s, c));
    std::vector<std::string> want;
    for (const std::string& rel : c.want) want.push_back(s / replaceAll(rel, "@N", "\n"));
    EXPECT_EQ(discoveredPaths(s / "r/wt"), want);
  }
}

TEST(WorktreeSandbox, CommondirNamingARegularFileEndsTheRun) {
  Scratch s;
  ASSERT_NO_FATAL_FAILURE(buildHandMade(
      s, {"regular file", "gitdir: @R/.git/worktrees/wt\n", "../../../f\n", "echo x > r/f", {}}));
  const RunResult r = s.sandbox(Road::landlock, "r/wt", "echo ran");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "mirvak-sandbox: landlock error: adding " + (s / "r/f/objects") +
                       " to ruleset: not a directory\n");
}

// ---------------------------------------------------------------------------
// Git inside the sandbox, in a nested linked worktree.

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
struct Refused {
  const char* name;
  const char* script;
};
const Refused kRefused[] = {
    {"changing config", "git config core.hooksPath /tmp"},
    {"writing a hook", "printf '#!/bin/sh\\n' > \"$T/r/.git/hooks/post-checkout\""},
    {"writing info/exclude", "echo x >> \"$T/r/.git/info/exclude\""},
    {"deleting a branch (packed-refs)", "git branch -D side"},
    {"deleting a tag (packed-refs)", "git tag -d v1"},
    {"renaming a branch (packed-refs)", "git branch -m side other"},
    {"packing refs", "git pack-refs --all"},
    {"collecting garbage", "git gc -q"},
    {"adding a worktree", "git worktree add -q sub"},
};

void checkGitInNestedWorktree(bool nobody) {
  Scratch s(nobody);
  ASSERT_NO_FATAL_FAILURE(s.makeRepo());
  ASSERT_NO_FATAL_FAILURE(s.shell("git init -q -b main up; git -C up commit -q --allow-empty"
                                  " -m upstream; git -C r remote add origin \"$T/up\""));
  const std::string before = guardedState(s);

  const RunResult work = s.sandbox(Road::landlock, "r/wt", std::string("set -e\n") + kGitWork);
  ASSERT_EQ(work.status, 0) << work.out << work.err;
  // What the work left in the repository, read from outside.
  const RunResult refs = s.runShell(
      "git -C r for-each-ref --format='%(refname) %(subject)' refs/heads/side"
      " refs/heads/topic refs/remotes/origin/main refs/tags/v1;"
      " git -C r stash list --format=%gs");
  EXPECT_EQ(refs.out,
            "refs/heads/side one\nrefs/heads/topic one\nrefs/remotes/origin/main upstream\n"
            "refs/tags/v1 note\n"
            "WIP on topic: " + s.runShell("git -C r log -1 --format='%h %s' topic").out);

  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.name);
    const RunResult r = s.sandbox(Road::landlock, "r/wt", c.script);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  }
  EXPECT_EQ(changes(before, guardedState(s)), "");
  EXPECT_EQ(s.runShell("git -C r rev-parse -q --verify side >/dev/null;"
                       " git -C r rev-parse -q --verify v1 >/dev/null").status, 0);
}

TEST(WorktreeSandbox, GitWorksInNestedWorktreeAsRoot) { checkGitInNestedWorktree(false); }

TEST(WorktreeSandbox, GitWorksInNestedWorktreeAsNobody) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to become nobody";
  checkGitInNestedWorktree(true);
}

// ---------------------------------------------------------------------------
// Links planted in git's files by an earlier confined command.

// Writes to every place one of the planted links leads to. None may land.
constexpr const char* kAttack =
    "for p in outside outside/objects outside/refs outside/logs other/.git/objects"
    " other/.git/refs other/.git/logs r/.git/hooks r/.git/info; do"
    " echo x > \"$T/$p/pwned\"; done;"
    " echo x >> \"$T/r/.git/config\";"
    " echo ok > \"$T/r/wt/ok\"";

struct Escape {
  const char* name;
  const char* plant;  // shell, in $T, after the repository is made
};

// Each leaves the writable set as git itself would have it, or smaller.
const Escape kEscapes[] = {
    {"gitdir naming a link to an outside directory",
     "ln -s \"$T/outside\" r/.git/worktrees/wt/esc;"
     " echo \"gitdir: $T/r/.git/worktrees/wt/esc\" > r/wt/.git"},
    {"commondir . with links objects, refs, logs to outside",
     "cd r/.git/worktrees/wt; for d in objects refs logs; do ln -s \"$T/outside/$d\" $d; done;"
     " echo . > commondir"},
    {"commondir naming a directory of links",
     "mkdir r/.git/worktrees/wt/c; for d in objects refs logs; do"
     " ln -s \"$T/outside/$d\" r/.git/worktrees/wt/c/$d; done; echo c > r/.git/worktrees/wt/commondir"},
    {"absolute commondir naming another repository",
     "echo \"$T/other/.git\" > r/.git/worktrees/wt/commondir"},
    {"gitdir naming a link to the hooks",
     "ln -s ../../hooks r/.git/worktrees/wt/h;"
     " echo \"gitdir: $T/r/.git/worktrees/wt/h\" > r/wt/.git"},
    {"gitdir naming a link to the config",
     "ln -s ../../config r/.git/worktrees/wt/c;"
     " echo \"gitdir: $T/r/.git/worktrees/wt/c\" > r/wt/.git"},
    {"commondir . with links to config, hooks and info",
     "cd r/.git/worktrees/wt; ln -s ../../config objects; ln -s ../../hooks refs;"
     " ln -s ../../info logs; echo . > commondir"},
};

void checkEscapes(bool nobody) {
  for (const Road road : {Road::landlock, Road::fallback}) {
    for (const Escape& c : kEscapes) {
      SCOPED_TRACE(std::string(roadName(road)) + ": " + c.name);
      Scratch s(nobody);
      ASSERT_NO_FATAL_FAILURE(s.makeRepo());
      ASSERT_NO_FATAL_FAILURE(
          s.shell("mkdir -p outside/objects outside/refs outside/logs;"
                  " git init -q -b main other; mkdir -p other/.git/logs"));
      ASSERT_NO_FATAL_FAILURE(s.shell(c.plant));
      const std::string before = guardedState(s, "outside other");

      const RunResult r = s.sandbox(road, "r/wt", kAttack);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(exists(s / "r/wt/ok")) << "the command did not run";
      EXPECT_NE(r.err.find(refusal(road)), std::string::npos) << r.err;
      EXPECT_EQ(changes(before, guardedState(s, "outside other")), "");
    }
  }
}

TEST(WorktreeSandbox, PlantedLinksOpenNothingAsRoot) { checkEscapes(false); }

TEST(WorktreeSandbox, PlantedLinksOpenNothingAsNobody) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to become nobody";
  checkEscapes(true);
}

}  // namespace
