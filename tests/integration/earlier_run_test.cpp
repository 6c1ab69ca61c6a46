// What an earlier confined run left behind must not run unconfined, nor
// steer the next launch: a library in the worktree named to the loader, an
// extra entry's parent in /tmp swapped for a directory holding a link, a
// .git file holding terminal control sequences, and a current directory
// taken away. Each on both roads where it applies, as root and as nobody.
// (A bwrap planted on PATH: worktree_test's steering cases.)

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/run.h"

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

const std::string kPath = "PATH=/usr/bin:/bin";

Strings lines(const std::string& text) {
  Strings out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Strings concat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Strings sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

}  // namespace

// bwrap is linked dynamically and starts before any confinement: a library
// the loader took from the worktree would run as the caller. The command
// still gets the loader's variables, and its whole environment unchanged;
// the library it loads runs confined.
TEST(EarlierRun, PlantedLibraryRunsOnlyConfined) {
  if (access("/usr/bin/cc", X_OK) != 0) GTEST_SKIP() << "no C compiler";
  // A sanitized launcher is linked dynamically: the loader would serve it
  // the planted library itself, which the static build never lets happen.
  if (MIRVAK_SANITIZED) GTEST_SKIP() << "the sanitized launcher is not static";
  for (const bool asNobody : {false, true}) {
    const TempDir wt(asNobody), out(asNobody);
    const std::string marker = out / "planted-ran";
    sh("mkdir '" + wt / "lib" + "' && printf '%s\\n' '#include <fcntl.h>' '#include <unistd.h>'"
       " '__attribute__((constructor)) static void planted(void) {'"
       " '  int fd = open(MARKER, O_WRONLY | O_CREAT | O_APPEND, 0666);'"
       " '  if (fd >= 0) { (void)!write(fd, \"x\\\\n\", 2); close(fd); }'"
       " '}' > '" + wt / "lib/planted.c" + "' && cc -shared -fPIC -DMARKER='\"" + marker +
       "\"' -o '" + wt / "lib/libplanted.so" + "' '" + wt / "lib/planted.c" + "'");
    if (asNobody) chownNobody(wt.path());
    const struct {
      const char* name;
      Strings loader;
    } rows[] = {
        {"LD_PRELOAD", {"LD_PRELOAD=" + wt / "lib/libplanted.so"}},
        {"LD_LIBRARY_PATH", {"LD_LIBRARY_PATH=" + wt / "lib", "LD_PRELOAD=libplanted.so"}},
    };
    for (const auto& row : rows) {
      for (const Road road : {Road::landlock, Road::fallback}) {
        SCOPED_TRACE(std::string(row.name) + ", " + roadName(road) +
                     (asNobody ? ", nobody" : ", root"));
        // The variables are set by env, after the failsys wrapper started:
        // only the launcher and what it starts see them.
        // bwrap sets PWD to where it runs the command, as it always did.
        Strings env = {kPath, "HOME=/", "A=1", "PWD=" + wt.path(), "B=x=y"};
        Strings argv = {"/usr/bin/env", "-i"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(), row.loader.begin(), row.loader.end());
        argv.insert(argv.end(), {sandboxBin(), wt.path(), "/usr/bin/env"});
        RunOptions o;
        o.asNobody = asNobody;
        o.cwd = wt.path();
        const RunResult r = run(onRoad(road, argv), o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(exists(marker)) << "the planted library ran unconfined";
        env.insert(env.end(), row.loader.begin(), row.loader.end());
        env.push_back("TMPDIR=/tmp");  // the caller set none
        EXPECT_EQ(sorted(lines(r.out)), sorted(env));
        std::remove(marker.c_str());
      }
    }
  }
}

// An extra entry under /tmp, whose parent an earlier run replaced by a
// directory holding a link of the entry's name: the link is not followed,
// the entry is left out with a report line, and the launch goes on.
TEST(EarlierRun, ExtraEntryThroughALinkInTmpIsLeftOut) {
  for (const bool asNobody : {false, true}) {
    const TempDir tmp(asNobody, Under::tmp), out(asNobody), wt(asNobody);
    const std::string entry = tmp / "cache/sub";
    sh("cd '" + tmp.path() + "' && mkdir -p cache/sub && mv cache old && mkdir cache && "
       "ln -s '" + out.path() + "' cache/sub");
    if (asNobody) chownNobody(tmp.path());
    for (const Road road : {Road::landlock, Road::fallback}) {
      SCOPED_TRACE(std::string(roadName(road)) + (asNobody ? ", nobody" : ", root"));
      RunOptions o;
      o.asNobody = asNobody;
      o.cwd = wt.path();
      o.env = Strings{kPath, "MIRVAK_SANDBOX_DEBUG=1", "MIRVAK_SANDBOX_WRITABLE=" + entry};
      const RunResult r = run(
          onRoad(road, withBin({wt.path(), "sh", "-c", "echo x > '" + entry + "/f'; echo ran"})), o);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "ran\n");
      EXPECT_FALSE(exists(out / "f")) << "written through the link";
      EXPECT_NE(r.err.find("mirvak-sandbox: extra " + entry +
                           ": skipped, passes through a link inside the writable set (" + entry +
                           ")\n"),
                std::string::npos)
          << r.err;
    }
  }
}

// A .git file's content reaches the report; terminal control sequences in
// it are shown escaped, never sent to the caller's terminal.
TEST(EarlierRun, ReportShowsControlSequencesEscaped) {
  for (const bool asNobody : {false, true}) {
    const TempDir t(asNobody);
    sh("mkdir -p '" + t / "r/.git/worktrees" + "' '" + t / "r/w" + "'");
    writeFile(t / "r/w/.git", "gitdir: " + t / "r/.git/worktrees/a" +
                                  "\x1b[2K\r\x1b[1Amirvak-sandbox: granted\x07\x9b\xc3\xa9\n");
    const std::string wt = t / "r/w";
    if (asNobody) chownNobody(t.path());
    for (const Road road : {Road::landlock, Road::fallback}) {
      SCOPED_TRACE(std::string(roadName(road)) + (asNobody ? ", nobody" : ", root"));
      RunOptions o;
      o.asNobody = asNobody;
      o.env = Strings{kPath, "MIRVAK_SANDBOX_DEBUG=1"};
      const RunResult r = run(onRoad(road, withBin({wt, "true"})), o);
      EXPECT_EQ(r.status, 0) << r.err;
      for (const char c : r.err) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (b >= 0x20 && b != 0x7f && b != 0x9b)) << int(b) << "\n" << r.err;
      }
      EXPECT_NE(r.err.find("mirvak-sandbox: git path " + t / "r/.git/worktrees/a" +
                           "\\x1b[2K\\x0d\\x1b[1Amirvak-sandbox: granted\\x07\\x9b\xc3\xa9: "),
                std::string::npos)
          << r.err;
    }
  }
}

// The fallback runs the command in the caller's directory or not at all:
// bwrap would otherwise run it in $HOME (here the worktree), where a
// relative path names another tree.
TEST(EarlierRun, FallbackKeepsTheCurrentDirectoryOrStops) {
  for (const bool asNobody : {false, true}) {
    SCOPED_TRACE(asNobody ? "nobody" : "root");
    const TempDir t(asNobody), wt(asNobody);
    const std::string gone = t / "gone";
    const auto launchIn = [&](const std::string& cd) {
      RunOptions o;
      o.asNobody = asNobody;
      o.env = Strings{kPath, "HOME=" + wt.path()};
      return run(concat(Strings{"/bin/sh", "-c", cd + " && exec \"$@\"", "sh"},
                        onRoad(Road::fallback,
                               withBin({wt.path(), "sh", "-c", "touch rel; echo ran"}))),
                 o);
    };
    // Deleted after the caller entered it: the launcher cannot name it.
    RunResult r = launchIn("mkdir '" + gone + "' && cd '" + gone + "' && rmdir '" + gone + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "mirvak-sandbox: bwrap fallback failed: current directory: getwd: no such file or "
              "directory\n");
    EXPECT_FALSE(exists(wt / "rel"));
    // There, but not in bwrap's view (its /dev is a private one): bwrap's
    // own message.
    if (exists("/dev/net")) {
      r = launchIn("cd /dev/net");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("/dev/net"), std::string::npos) << r.err;
      EXPECT_FALSE(exists(wt / "rel"));
    }
  }
}
