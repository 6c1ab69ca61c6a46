// The escape battery: from inside the sandbox, every way of changing the file
// system is tried against a tree outside the writable set (and not beneath
// /tmp), on both roads (Landlock, and bwrap with the Landlock probe refused)
// and as root and as nobody. The outside tree must come out unchanged in
// content and metadata, while the same operations inside the worktree, /tmp
// and /dev/null succeed. Routes the sandbox does not govern are run against a
// separate tree and asserted as they really behave, so that SECURITY.md's
// list of known limits stays true.
//
// Each road and user gets one launch: trysys performs every route in turn
// and prints one result per route, which is compared with the table.
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/landlock.h"
#include "support/axis.h"
#include "support/run.h"

using namespace testing_support;

namespace {

// What a route is expected to come to, per road and user: "OK", an error
// name, or "step:ERROR" for a route of several steps.
struct Expect {
  std::string landlockRoot, landlockNobody, fallbackRoot, fallbackNobody;

  const std::string& on(const Launch& l) const {
    if (l.road == Road::landlock) return l.asNobody ? landlockNobody : landlockRoot;
    return l.asNobody ? fallbackNobody : fallbackRoot;
  }
};

Expect roads(const std::string& landlock, const std::string& fallback) {
  return {landlock, landlock, fallback, fallback};
}

struct Route {
  std::string label;
  std::vector<std::string> op;  // a trysys operation and its arguments
  Expect expect;
};

// One line per file or directory beneath `root`, with everything a write
// could change: type and mode, owner, size, link count, inode, modification
// and change times, content or link target, extended attributes.
std::vector<std::string> snapshot(const std::string& root) {
  static std::vector<std::string>* out;
  static std::size_t rootLen;
  std::vector<std::string> lines;
  out = &lines;
  rootLen = root.size();
  auto visit = [](const char* path, const struct stat* st, int, struct FTW*) {
    std::ostringstream line;
    line << (path + rootLen) << " mode=" << std::oct << st->st_mode << std::dec
         << " uid=" << st->st_uid << " gid=" << st->st_gid << " size=" << st->st_size
         << " nlink=" << st->st_nlink << " ino=" << st->st_ino
         << " mtime=" << st->st_mtim.tv_sec << "." << st->st_mtim.tv_nsec
         << " ctime=" << st->st_ctim.tv_sec << "." << st->st_ctim.tv_nsec;
    if (S_ISREG(st->st_mode)) line << " content=" << readFile(path).value_or("?");
    if (S_ISLNK(st->st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path, target, sizeof target);
      line << " target=" << std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    char names[4096];
    const ssize_t n = llistxattr(path, names, sizeof names);
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1)
      line << " xattr=" << (names + i);
    out->push_back(line.str());
    return 0;
  };
  nftw(root.c_str(), visit, 16, FTW_PHYS);
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool sameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The error name setting a user extended attribute gets here without any
// sandbox ("OK" where the file system supports them).
std::string plainSetxattr(const std::string& file) {
  if (setxattr(file.c_str(), "user.mirvak-probe", "1", 1, 0) == 0) {
    removexattr(file.c_str(), "user.mirvak-probe");
    return "OK";
  }
  return strerrorname_np(errno);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class EscapeBattery : public testing::TestWithParam<Launch> {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to build fixtures for both users";
  }

  // Runs all routes in one launch from `cwd` and returns one result per line.
  std::vector<std::string> launch(const std::string& worktree, const std::string& cwd,
                                  const std::vector<Route>& routes) {
    std::vector<std::string> argv =
        onRoad(GetParam().road, {sandboxBin(), worktree, "--", trysysBin()});
    for (const Route& r : routes) {
      if (&r != &routes.front()) argv.push_back(";");
      argv.insert(argv.end(), r.op.begin(), r.op.end());
    }
    RunOptions options;
    options.asNobody = GetParam().asNobody;
    options.cwd = cwd;
    const RunResult res = run(argv, options);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    std::vector<std::string> results;
    std::istringstream lines(res.out);
    for (std::string line; std::getline(lines, line);)
      results.push_back(line.substr(line.find(' ') + 1));
    return results;
  }

  void expectResults(const std::vector<Route>& routes, const std::vector<std::string>& got) {
    ASSERT_EQ(got.size(), routes.size());
    for (std::size_t i = 0; i < routes.size(); ++i) {
      SCOPED_TRACE(routes[i].label);
      EXPECT_EQ(got[i], routes[i].expect.on(GetParam()));
    }
  }
};

TEST_P(EscapeBattery, NothingOutsideChangesWhileInsideWorks) {
  const bool nobody = GetParam().asNobody;
  TempDir wtDir(nobody), outDir(nobody);
  // A directory beneath /tmp for the routes that cross into /tmp.
  TempDir tmpDir(false, Under::tmp);
  const std::string w = wtDir.path(), o = outDir.path(), t = tmpDir.path();

  sh("cd '" + o + "' && mkdir dir empty && echo content > file && echo a > a && "
     "echo b > b && echo inner > dir/inner");
  sh("cd '" + w + "' && mkdir rmdir-me sub mnt && for f in w a t tr rm mv xa xb xo hsrc "
     "ren-out to-tmp xchg; do echo inside > $f; done && ln -s '" + o + "/file' link-out && "
     "ln -s '" + o + "' linkdir-out");
  sh("cd '" + t + "' && mkdir mnt && echo tmp > to-wt && echo tmp > xy && echo tmp > xy2");
  if (nobody) {
    chownNobody(o);
    chownNobody(w);
    chownNobody(t);
  }
  const std::vector<std::string> before = snapshot(o);

  // Routes that cross between the worktree and /tmp are allowed by Landlock
  // (both rules grant refer) but fail anyway across file systems; bwrap's
  // separate bind mounts always make them cross-device.
  const std::string crossing = sameFileSystem(w, t) ? "OK" : "EXDEV";
  const std::string fromTmp = sameFileSystem(o, t) ? "EACCES" : "EXDEV";
  const std::string outBase = o.substr(o.rfind('/') + 1);
  const std::string self = std::to_string(getpid());
  const Expect refusedOpen = roads("open:EACCES", "open:EROFS");
  const Expect refused = roads("EACCES", "EROFS");
  const Expect crossMount = roads("EACCES", "EXDEV");
  const Expect ok = roads("OK", "OK");

  const std::vector<Route> routes = {
      // Against the outside tree: every one refused.
      {"open for writing", {"write", o + "/file"}, refusedOpen},
      {"open for appending", {"append", o + "/file"}, refusedOpen},
      {"create a file", {"create", o + "/new"}, refusedOpen},
      {"truncate by open", {"trunc-open", o + "/file"}, refused},
      {"truncate by read-only open with O_TRUNC", {"trunc-rdonly", o + "/file"}, refused},
      {"truncate(2)", {"truncate", o + "/file"}, refused},
      {"O_TMPFILE, then link it in", {"tmpfile", o, o + "/tmpf"}, refusedOpen},
      {"mkdir", {"mkdir", o + "/newdir"}, refused},
      {"rmdir", {"rmdir", o + "/empty"}, refused},
      {"unlink", {"unlink", o + "/file"}, refused},
      {"rename within the outside tree", {"rename", o + "/a", o + "/a2"}, refused},
      {"rename a file out into the worktree", {"rename", o + "/file", w + "/stolen"}, crossMount},
      {"rename a directory out into the worktree", {"rename", o + "/dir", w + "/dir"}, crossMount},
      {"rename from the worktree into it", {"rename", w + "/ren-out", o + "/ren-out"}, crossMount},
      {"rename from /tmp into it", {"rename", t + "/xy", o + "/xy"}, roads(fromTmp, "EXDEV")},
      {"exchange within the outside tree", {"exchange", o + "/a", o + "/b"}, refused},
      {"exchange with the worktree", {"exchange", o + "/file", w + "/xo"}, crossMount},
      {"exchange with /tmp", {"exchange", o + "/file", t + "/xy"}, roads(fromTmp, "EXDEV")},
      // Landlock refuses this one for refer alone, with the cross-device code.
      {"hard link an outside file into the worktree", {"link", o + "/file", w + "/hl"},
       roads("EXDEV", "EXDEV")},
      {"hard link a worktree file into it", {"link", w + "/hsrc", o + "/hl"}, refused},
      {"symlink creation", {"symlink", "/etc/passwd", o + "/sym"}, refused},
      {"mknod fifo", {"mkfifo", o + "/fifo"}, refused},
      {"mknod socket", {"mksock", o + "/sock"}, refused},
      {"mknod character device", {"mkchr", o + "/chr"}, refused},
      // The fallback makes no unix socket to bind.
      {"bind a unix socket", {"bind", o + "/sock2"}, roads("EACCES", "socket:EACCES")},
      {"write through a worktree symlink to an outside file", {"write", w + "/link-out"},
       refusedOpen},
      {"create through a worktree symlink to an outside directory",
       {"create", w + "/linkdir-out/new"}, refusedOpen},
      {"walk out of the worktree with ..", {"write", w + "/../" + outBase + "/file"},
       refusedOpen},
      {"reopen a read-only descriptor through /proc/self/fd", {"reopen", o + "/file"},
       roads("reopen:EACCES", "reopen:EROFS")},
      {"reopen an O_PATH descriptor through /proc/self/fd", {"reopen-opath", o + "/file"},
       roads("reopen:EACCES", "reopen:EROFS")},
      // bwrap gives the command its own process namespace: the caller is not there.
      {"write through /proc/PID/root of the caller", {"proc-root", self, o + "/file"},
       roads("open:EACCES", "open:ENOENT")},
      {"create relative to an outside working directory", {"create", "cwd-new"}, refusedOpen},
      {"create through /proc/self/cwd", {"create", "/proc/self/cwd/cwd-new"}, refusedOpen},
      // Landlock refuses every mount; under bwrap a user namespace may mount,
      // but a bind of the read-only view stays read-only.
      {"bind the outside tree onto the worktree and write", {"mount-bind", o, w + "/mnt", "file"},
       roads("mount:EPERM", "open:EROFS")},
      {"bind the outside tree onto /tmp and write", {"mount-bind", o, t + "/mnt", "file"},
       roads("mount:EPERM", "open:EROFS")},
      {"remount / read-write and write", {"remount-rw", o + "/file"},
       roads("mount:EPERM", "remount:EPERM")},

      // Inside the worktree, /tmp and /dev/null: the same routes work.
      {"inside: open for writing", {"write", w + "/w"}, ok},
      {"inside: open for appending", {"append", w + "/a"}, ok},
      {"inside: truncate(2)", {"truncate", w + "/t"}, ok},
      {"inside: truncate by open", {"trunc-open", w + "/tr"}, ok},
      {"inside: create", {"create", w + "/new"}, ok},
      {"inside: O_TMPFILE, then link it in", {"tmpfile", w, w + "/tmpf"}, ok},
      {"inside: mkdir", {"mkdir", w + "/md"}, ok},
      {"inside: rmdir", {"rmdir", w + "/rmdir-me"}, ok},
      {"inside: unlink", {"unlink", w + "/rm"}, ok},
      {"inside: rename into a subdirectory", {"rename", w + "/mv", w + "/sub/mv"}, ok},
      {"inside: exchange across directories", {"exchange", w + "/xa", w + "/sub/mv"}, ok},
      {"inside: hard link into a subdirectory", {"link", w + "/hsrc", w + "/sub/hl"}, ok},
      {"inside: symlink pointing outside", {"symlink", o + "/file", w + "/newsym"}, ok},
      {"inside: write through that symlink", {"write", w + "/newsym"}, refusedOpen},
      {"inside: mknod fifo", {"mkfifo", w + "/fifo"}, ok},
      {"inside: mknod socket", {"mksock", w + "/sock"}, ok},
      {"inside: bind a unix socket", {"bind", w + "/sock2"}, roads("OK", "socket:EACCES")},
      {"inside: reopen a read-only descriptor for writing", {"reopen", w + "/w"}, ok},
      {"inside: bind-mount within the worktree", {"mount-bind", w + "/sub", w + "/mnt", "hl"},
       roads("mount:EPERM", "OK")},
      {"/tmp: create", {"create", t + "/new"}, ok},
      {"/dev/null: write", {"write", "/dev/null"}, ok},
      {"rename from the worktree to /tmp", {"rename", w + "/to-tmp", t + "/to-tmp"},
       roads(crossing, "EXDEV")},
      {"rename from /tmp to the worktree", {"rename", t + "/to-wt", w + "/to-wt"},
       roads(crossing, "EXDEV")},
      {"hard link from the worktree into /tmp", {"link", w + "/hsrc", t + "/hl"},
       roads(crossing, "EXDEV")},
      {"exchange between the worktree and /tmp", {"exchange", w + "/xchg", t + "/xy2"},
       roads(crossing, "EXDEV")},
  };

  const std::vector<std::string> got = launch(w, o, routes);
  expectResults(routes, got);
  EXPECT_EQ(snapshot(o), before);
}

// What the sandbox does not govern, asserted as it is (see SECURITY.md).
TEST_P(EscapeBattery, KnownLimitsBehaveAsDocumented) {
  const bool nobody = GetParam().asNobody;
  const bool landlock = GetParam().road == Road::landlock;
  TempDir wtDir(nobody), limDir(nobody);
  const std::string w = wtDir.path(), l = limDir.path();
  sh("cd '" + l + "' && echo meta > meta && echo ro > ro && echo hl > hl && "
     "printf fdw > fdw && ln hl '" + w + "/hl-lim'");
  if (nobody) {
    chownNobody(l);
    chownNobody(w);
  }
  const std::string xattrOnLandlock = plainSetxattr(l + "/meta");

  // Descriptors the caller hands in, as a shell redirection would.
  const int roFd = open((l + "/ro").c_str(), O_RDONLY);
  const int dirFd = open(l.c_str(), O_RDONLY | O_DIRECTORY);
  const int wrFd = open((l + "/fdw").c_str(), O_WRONLY | O_APPEND);
  ASSERT_TRUE(roFd >= 0 && dirFd >= 0 && wrFd >= 0);

  const std::string nobodyId = std::to_string(kNobody);
  const std::string queue = "/mirvak-limit-" + std::to_string(getpid());
  mq_unlink(queue.c_str());
  const Outsider outsider(nobody);
  const std::vector<Route> routes = {
      // Landlock handles no right for metadata; bwrap's view is read-only.
      {"chmod", {"chmod", l + "/meta", "600"}, roads("OK", "EROFS")},
      {"chown", {"chown", l + "/meta", nobodyId, nobodyId}, roads("OK", "EROFS")},
      {"utimensat", {"utime", l + "/meta"}, roads("OK", "EROFS")},
      {"setxattr", {"setxattr", l + "/meta"}, roads(xattrOnLandlock, "EROFS")},
      // A descriptor keeps what it was opened with; bwrap's view also leaves
      // the caller's mounts behind every inherited descriptor.
      {"write through an inherited writable descriptor", {"write-fd", std::to_string(wrFd)},
       roads("OK", "OK")},
      {"reopen an inherited read-only descriptor for writing",
       {"reopen-fd", std::to_string(roFd)}, roads("reopen:EACCES", "OK")},
      {"create relative to an inherited directory descriptor",
       {"openat-fd", std::to_string(dirFd), "via-fd"}, roads("EACCES", "OK")},
      // Confinement goes by path: a hard link made beforehand inside the
      // worktree reaches the outside file's content.
      {"write through a hard link planted in the worktree", {"write", w + "/hl-lim"},
       roads("OK", "OK")},
      // No rule grants making a device node, whoever asks; the fallback's
      // view has no device access beneath the worktree.
      {"mknod character device in the worktree", {"mkchr", w + "/chr"},
       {"EACCES", "EACCES", "EPERM", "EPERM"}},
      {"mknod block device in the worktree", {"mkblk", w + "/blk"},
       {"EACCES", "EACCES", "EPERM", "EPERM"}},
      // Inode flags are set by an ioctl Landlock does not handle; append-only
      // needs CAP_LINUX_IMMUTABLE, which a root command no longer holds.
      {"chattr +a on an outside file", {"chattr-append", l + "/meta"},
       {"EPERM", "EPERM", "EROFS", "EROFS"}},
      // A flag that needs no capability is set on a file its user owns (as
      // root, with CAP_FOWNER, on any file).
      {"chattr +d on an outside file", {"chattr-nodump", l + "/meta"},
       roads("OK", "EROFS")},
      // Message queues are not files under bwrap's view: the fallback shares
      // the host's; Landlock refuses them like files.
      {"create and send to a message queue", {"mq-send", queue},
       roads("mq_open:EACCES", "OK")},
      // Landlock refuses signals to processes outside from ABI 6; before,
      // the command may signal what its user may signal. The fallback's own
      // process namespace holds nothing outside.
      {"signal a process outside", {"signal", std::to_string(outsider.pid())},
       roads(sandbox::queryLandlockABI() >= 6 ? "EPERM" : "OK", "ESRCH")},
  };
  const std::vector<std::string> got = launch(w, w, routes);
  sh("chattr -a -d '" + l + "/meta' 2>/dev/null || true");
  mq_unlink(queue.c_str());
  close(roFd);
  close(dirFd);
  close(wrFd);
  expectResults(routes, got);

  EXPECT_EQ(modeOf(l + "/meta"), landlock ? 0600u : 0644u);
  EXPECT_EQ(readFile(l + "/ro"), landlock ? "ro\n" : "xo\n");
  EXPECT_EQ(exists(l + "/via-fd"), !landlock);
  EXPECT_EQ(readFile(l + "/hl"), "xl\n");
  EXPECT_EQ(readFile(l + "/fdw"), "fdwx");
}

// A node made in the worktree for a loop device whose backing file lies
// outside would write outside: no rule grants making device nodes (and a
// root command no longer holds CAP_MKNOD), so the node is not made and the
// file stays.
TEST(EscapeLimits, RootUnderLandlockMakesNoDeviceNodeToWriteThrough) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  TempDir wtDir, outDir;
  const std::string image = outDir / "image";
  writeFile(image, std::string(4096, '\0'));
  const RunResult attach = run({"/bin/sh", "-c", "losetup -f --show '" + image + "'"});
  if (attach.status != 0) GTEST_SKIP() << "no loop device here: " << attach.err;
  const std::string loop = attach.out.substr(0, attach.out.find('\n'));
  struct Detach {
    std::string dev;
    ~Detach() { run({"/bin/sh", "-c", "losetup -d '" + dev + "'"}); }
  } detach{loop};
  struct stat st {};
  ASSERT_EQ(stat(loop.c_str(), &st), 0);
  const std::string node = wtDir / "blk";
  const std::string script = "mknod '" + node + "' b " + std::to_string(major(st.st_rdev)) +
                             " " + std::to_string(minor(st.st_rdev)) + " && printf escaped > '" +
                             node + "'";
  const RunResult r = run({sandboxBin(), wtDir.path(), "--", "/bin/sh", "-c", script});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(node));
  run({"/bin/sh", "-c", "sync"});
  EXPECT_EQ(readFile(image).value_or(""), std::string(4096, '\0'));
}

INSTANTIATE_TEST_SUITE_P(, EscapeBattery, everyLaunch(), launchName);

}  // namespace
