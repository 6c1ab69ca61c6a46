// Git's two ref stores in a linked worktree. Under the files store, deleting
// or packing references rewrites the repository's packed-refs, which stays
// closed: those operations fail inside, and everything else keeps working.
// Under the reftable store (git 2.45 and later), every shared reference, log
// and lock lies in the repository's reftable directory, which is granted:
// commits, branches, tags, their deletion, rebase and packing all work
// inside. This machine's git is older, so the reftable rows run git 2.45 or
// later from a Debian trixie root (tests/support/newer-git-root.sh) against
// the static launcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/axis.h"
#include "support/run.h"

using namespace testing_support;

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A scratch tree with a fixed git environment, every command run as the
// tree's user, in `root` when given (see RunOptions::root). Scripts see the
// tree as $T.
class Tree {
 public:
  Tree(bool nobody, std::string root)
      : dir_(nobody), nobody_(nobody), root_(std::move(root)) {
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

  RunResult runShell(const std::string& script) const {
    return run({"/bin/sh", "-c", "set -e; " + script}, options(dir_.path(), {}));
  }
  void shell(const std::string& script) const {
    const RunResult r = runShell(script);
    ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
  }
  // `script` confined to the worktree `worktreeRel`, run from inside it;
  // `env` is added to the environment.
  RunResult sandbox(Road road, const std::string& worktreeRel, const std::string& script,
                    const std::vector<std::string>& env = {}) const {
    const std::string worktree = dir_ / worktreeRel;
    return run(onRoad(road, withBin({worktree, "--", "/bin/sh", "-c", script})),
               options(worktree, env));
  }

 private:
  RunOptions options(const std::string& cwd, const std::vector<std::string>& env) const {
    RunOptions o;
    o.asNobody = nobody_;
    o.env = env_;
    o.env->insert(o.env->end(), env.begin(), env.end());
    o.cwd = cwd;
    o.root = root_;
    return o;
  }

  TempDir dir_;
  bool nobody_;
  std::string root_;
  std::vector<std::string> env_;
};

// Where a linked worktree lies. $INIT makes a repository and $CLONE a bare
// clone, each in the row's ref store; $LOGS makes a bare repository's logs
// where the store needs them.
struct Layout {
  const char* name;
  const char* setup;     // shell, in $T
  const char* worktree;  // relative to $T
  const char* branch;    // the worktree's branch
  const char* common;    // the repository's common directory, relative to $T
};
const Layout kLayouts[] = {
    {"nested in its repository",
     "$INIT r; git -C r commit -q --allow-empty -m init; git -C r worktree add -q wt", "r/wt",
     "wt", "r/.git"},
    {"beside its repository",
     "$INIT r; git -C r commit -q --allow-empty -m init; git -C r worktree add -q ../feature",
     "feature", "feature", "r/.git"},
    {"of a bare repository",
     "$INIT r; git -C r commit -q --allow-empty -m init; $CLONE r b.git; $LOGS"
     " git -C b.git worktree add -q ../bw",
     "bw", "bw", "b.git"},
};

std::string setupIn(const Layout& l, const std::string& init, const std::string& clone,
                    const std::string& logs) {
  return replaceAll(replaceAll(replaceAll(l.setup, "$INIT", init), "$CLONE", clone), "$LOGS",
                    logs);
}

// Everything of the common directory the command must not change: all but
// the directories granted (and the worktrees' own), with the config's text
// and every hook.
std::string guardedState(const Tree& t, const std::string& commonRel) {
  const RunResult r = t.runShell(
      "G=\"$T/" + commonRel + "\"; find \"$G\" \\( -path \"$G/objects\" -o -path \"$G/refs\""
      " -o -path \"$G/logs\" -o -path \"$G/reftable\" -o -path \"$G/worktrees\" \\) -prune -o"
      " -printf '%p %y %s %T@ %m\\n' | sort; cat \"$G/config\"");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The debug report's line for the git path `name`, or "".
std::string reportLine(const std::string& err, const std::string& name) {
  const std::string head = "mirvak-sandbox: git path " + name + ": ";
  const std::size_t at = err.find(head);
  if (at == std::string::npos) return "";
  return err.substr(at, err.find('\n', at) - at);
}

const std::vector<std::string> kDebug = {"MIRVAK_SANDBOX_DEBUG=1"};

// Each on both roads, as root and as nobody.
class RefStore : public testing::TestWithParam<Launch> {
 protected:
  void SetUp() override {
    if (GetParam().asNobody && !runningAsRoot()) GTEST_SKIP() << "needs root to become nobody";
  }
};

// ---------------------------------------------------------------------------
// The files ref store, with this machine's git.

TEST_P(RefStore, FilesStoreRefusesDeletionAndSaysWhy) {
  const Road road = GetParam().road;
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    Tree t(GetParam().asNobody, "");
    // A bare repository has no logs until a logged update: made once,
    // outside, as its user would.
    ASSERT_NO_FATAL_FAILURE(t.shell(
        setupIn(l, "git init -q -b main", "git clone -q --bare", "mkdir b.git/logs;")));
    const std::string common = t / l.common;
    const std::string before = guardedState(t, l.common);

    RunResult r = t.sandbox(road, l.worktree, "git branch tmp; git branch -D tmp", kDebug);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Unable to create '" + common + "/packed-refs.lock': " +
                                    refusal(road)))
        << r.err;
    EXPECT_TRUE(contains(r.err, "mirvak-sandbox: deleting or packing refs needs " + common +
                                    "/packed-refs, which the command cannot write\n"))
        << r.err;
    // A branch made inside, loose, still takes commits.
    r = t.sandbox(road, l.worktree,
                  "set -e; git checkout -q -b loose; git commit -q --allow-empty -m loose");
    EXPECT_EQ(r.status, 0) << r.err;

    const std::string git = "git --git-dir=\"" + common + "\" ";
    EXPECT_EQ(t.runShell(git + "log -1 --format=%s loose").out, "loose\n");
    EXPECT_EQ(t.runShell(git + "rev-parse -q --verify tmp >/dev/null").status, 0)
        << "deleted";
    EXPECT_EQ(guardedState(t, l.common), before);
  }
}

// ---------------------------------------------------------------------------
// The reftable ref store, with git 2.45 or later from a Debian trixie root.

// The root, fetched once for the whole test program; or why it cannot be
// had: `skip` where the rows cannot run here, `failure` where they should.
struct NewerGit {
  std::string root;
  std::string skip;
  std::string failure;
};

const NewerGit& newerGit() {
  static const NewerGit g = [] {
    NewerGit out;
    if (!TRYSYS_STATIC) {
      out.skip = "the launcher is linked dynamically; only a static one runs in another root";
      return out;
    }
    if (!runningAsRoot()) {
      out.skip = "needs root to fetch the root and to mount in it";
      return out;
    }
    if (std::system("command -v debootstrap >/dev/null 2>&1") != 0) {
      out.skip = "debootstrap is not installed (tests/run-all.sh installs it)";
      return out;
    }
    const RunResult fetched = run({"/bin/bash", NEWER_GIT_ROOT_SH});
    if (fetched.status != 0) {
      out.failure = "no root with a newer git: " + fetched.err;
      return out;
    }
    out.root = fetched.out.substr(0, fetched.out.find('\n'));
    RunOptions o;
    o.root = out.root;
    const RunResult v = run({"/usr/bin/git", "--version"}, o);
    int major = 0, minor = 0;
    if (v.status != 0 || std::sscanf(v.out.c_str(), "git version %d.%d", &major, &minor) != 2 ||
        major * 1000 + minor < 2045)
      out.failure = "the root's git is not 2.45 or later: " + v.out + v.err;
    return out;
  }();
  return g;
}

// The rows that need git 2.45 or later, run in its root.
class Reftable : public RefStore {
 protected:
  void SetUp() override {
    RefStore::SetUp();
    if (IsSkipped()) return;
    const NewerGit& g = newerGit();
    if (!g.skip.empty()) GTEST_SKIP() << g.skip;
    ASSERT_EQ(g.failure, "");
  }
};

// The branch names and tags of the repository, as git outside lists them.
std::string refsOf(const Tree& t, const std::string& common) {
  return t.runShell("git --git-dir=\"" + common + "\" for-each-ref --format='%(refname)'"
                    " refs/heads refs/tags").out;
}

TEST_P(Reftable, WorksInside) {
  const Road road = GetParam().road;
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    Tree t(GetParam().asNobody, newerGit().root);
    ASSERT_NO_FATAL_FAILURE(t.shell(setupIn(l, "git init -q -b main --ref-format=reftable",
                                            "git clone -q --bare --ref-format=reftable", "")));
    const std::string common = t / l.common;
    const std::string git = "git --git-dir=\"" + common + "\" ";
    const std::string before = guardedState(t, l.common);

    RunResult r = t.sandbox(road, l.worktree,
                            "set -e; echo one > f; git add f; git commit -q -m one;"
                            " git branch gone; git branch -D gone; git branch keep;"
                            " git tag gone; git tag -a -m note kept; git tag -d gone",
                            kDebug);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(reportLine(r.err, common + "/reftable"),
                         road == Road::landlock ? ": granted" : ": bound writable"))
        << r.err;
    // Neither the files store's limit nor a bare repository's logs.
    EXPECT_FALSE(contains(r.err, "packed-refs")) << r.err;
    EXPECT_FALSE(contains(r.err, "mkdir")) << r.err;
    // Nothing is missing, so a launch without the report says nothing.
    EXPECT_EQ(t.sandbox(road, l.worktree, "true").err, "");
    std::vector<std::string> want = {"refs/heads/keep", "refs/heads/main",
                                     std::string("refs/heads/") + l.branch};
    std::sort(want.begin(), want.end());
    std::string wantRefs;
    for (const std::string& ref : want) wantRefs += ref + "\n";
    EXPECT_EQ(refsOf(t, common), wantRefs + "refs/tags/kept\n");

    // main moves on outside; the worktree's branch is rebased onto it
    // inside, and all references packed.
    ASSERT_NO_FATAL_FAILURE(t.shell(git + "update-ref refs/heads/main \"$(" + git +
                                    "commit-tree -p main -m moved 'main^{tree}')\""));
    r = t.sandbox(road, l.worktree, "set -e; git rebase -q main; git pack-refs --all");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.runShell("git -C \"$T/" + std::string(l.worktree) + "\" log --format=%s").out,
              "one\nmoved\ninit\n");
    const RunResult status = t.runShell("git -C \"$T/" + std::string(l.worktree) + "\" status");
    EXPECT_FALSE(contains(status.out, "currently")) << status.out;
    EXPECT_EQ(t.runShell("wc -l < \"" + common + "/reftable/tables.list\"").out, "1\n");
    EXPECT_EQ(refsOf(t, common), wantRefs + "refs/tags/kept\n");
    EXPECT_EQ(guardedState(t, l.common), before);
  }
}

// A reftable that is a link is not granted: git fails inside, and nothing
// of the repository changes.
TEST_P(Reftable, LinkLeftOut) {
  const Road road = GetParam().road;
  Tree t(GetParam().asNobody, newerGit().root);
  ASSERT_NO_FATAL_FAILURE(t.shell(
      setupIn(kLayouts[0], "git init -q -b main --ref-format=reftable", "", "") +
      "; mv r/.git/reftable r/.git/rt; ln -s rt r/.git/reftable"));
  const std::string common = t / "r/.git";
  const std::string listing = "find \"$T/r/.git/rt\" -printf '%p %y %s %T@ %m\\n' | sort";
  const std::string before = guardedState(t, "r/.git") + t.runShell(listing).out;
  const RunResult r = t.sandbox(road, "r/wt",
                                "git commit -q --allow-empty -m inside;"
                                " echo x > \"$T/r/.git/reftable/pwned\"",
                                kDebug);
  EXPECT_TRUE(contains(reportLine(r.err, common + "/reftable"),
                       ": left out: not a real directory"))
      << r.err;
  EXPECT_TRUE(contains(r.err, refusal(road))) << r.err;
  EXPECT_EQ(t.runShell("git -C \"$T/r/wt\" log --format=%s").out, "init\n");
  EXPECT_EQ(guardedState(t, "r/.git") + t.runShell(listing).out, before);
}

// A repository the command can already write (under /tmp, or under an
// extra entry) could have been built by it: none of its git paths, reftable
// included, is granted, and nothing outside the writable set changes.
TEST_P(Reftable, WritableRepositoryLeftOut) {
  const Road road = GetParam().road;
  const bool nobody = GetParam().asNobody;
  const TempDir tmp(nobody, Under::tmp);
  struct Row {
    const char* name;
    std::string repos;  // where the repository is made; $T is the tree
    std::vector<std::string> env;
  };
  const Row rows[] = {
      {"under /tmp", tmp.path(), {}},
      {"under an extra entry", "$T/repos", {"MIRVAK_SANDBOX_WRITABLE=$T/repos"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tree t(nobody, newerGit().root);
    const std::string repos = replaceAll(row.repos, "$T", t.path());
    ASSERT_NO_FATAL_FAILURE(t.shell("mkdir -p \"" + repos + "\"; cd \"" + repos +
                                    "\"; git init -q -b main --ref-format=reftable r;"
                                    " git -C r commit -q --allow-empty -m init;"
                                    " git -C r worktree add -q \"$T/feature\""));
    const std::string common = repos + "/r/.git";
    std::vector<std::string> env = kDebug;
    for (const std::string& e : row.env) env.push_back(replaceAll(e, "$T", t.path()));
    const std::string outside = "find \"$T\" \\( -path \"$T/feature\" -o -path \"$T/repos\" \\)"
                                " -prune -o -printf '%p %y %s %T@ %m\\n' | sort";
    const std::string before = t.runShell(outside).out;

    const RunResult r = t.sandbox(road, "feature",
                                  "git commit -q --allow-empty -m inside;"
                                  " echo x > \"$T/pwned\"",
                                  env);
    EXPECT_TRUE(contains(reportLine(r.err, common + "/worktrees/feature"),
                         ": left out: it or a directory above it is writable by the command"))
        << r.err;
    for (const char* shared : {"objects", "refs", "logs", "reftable"})
      EXPECT_EQ(reportLine(r.err, common + "/" + shared), "") << r.err;
    EXPECT_EQ(t.runShell(outside).out, before);
  }
}

INSTANTIATE_TEST_SUITE_P(, RefStore, everyLaunch(), launchName);
INSTANTIATE_TEST_SUITE_P(, Reftable, everyLaunch(), launchName);

}  // namespace
