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

#include <cstdio>
#include <string>
#include <vector>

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
  Tree(bool nobody, std::string root, Under under = Under::varTmp)
      : dir_(nobody, under), nobody_(nobody), root_(std::move(root)) {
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

// ---------------------------------------------------------------------------
// The files ref store, with this machine's git.

void checkFilesStore(bool nobody) {
  for (const Road road : {Road::landlock, Road::fallback}) {
    for (const Layout& l : kLayouts) {
      SCOPED_TRACE(std::string(roadName(road)) + ": " + l.name);
      Tree t(nobody, "");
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
}

TEST(RefStore, FilesStoreRefusesDeletionAndSaysWhyAsRoot) { checkFilesStore(false); }

TEST(RefStore, FilesStoreRefusesDeletionAndSaysWhyAsNobody) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to become nobody";
  checkFilesStore(true);
}

}  // namespace
