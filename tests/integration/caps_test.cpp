// Root on the Landlock road keeps only the capabilities that widen file
// access, which Landlock confines: everything else root could do past the
// file system (load a module, change the hostname, reboot, set inode flags
// on outside files) is refused, while writing another user's file inside
// the worktree works as before. A user without capabilities sees no change.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sandbox/landlock.h"
#include "support/run.h"

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

const int kABI = sandbox::queryLandlockABI();

// CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_FSETID,
// CAP_SETGID, CAP_SETUID, CAP_NET_BIND_SERVICE and CAP_NET_RAW.
constexpr std::uint64_t kKept = 0x24DF;
constexpr std::uint64_t kSysAdmin = std::uint64_t{1} << 21;
constexpr std::uint64_t kNetRaw = std::uint64_t{1} << 13;

struct CapLines {
  std::uint64_t inh = 0, prm = 0, eff = 0, bnd = 0, amb = 0;
  bool found = false;
};

// The Cap* lines of /proc/PID/status as printed by `grep ^Cap`.
CapLines parseCaps(const std::string& text) {
  CapLines c;
  int seen = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::uint64_t value = std::stoull(line.substr(colon + 1), nullptr, 16);
    std::uint64_t* slot = name == "CapInh"   ? &c.inh
                          : name == "CapPrm" ? &c.prm
                          : name == "CapEff" ? &c.eff
                          : name == "CapBnd" ? &c.bnd
                          : name == "CapAmb" ? &c.amb
                                             : nullptr;
    if (slot != nullptr) {
      *slot = value;
      ++seen;
    }
  }
  c.found = seen == 5;
  return c;
}

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// What a program run as `prefix` + the capability listing holds: once
// directly, once through the sandbox on the Landlock road. The listing is a
// grep the command's shell starts, so it comes after one more exec.
struct Held {
  CapLines outside, inside;
};
Held heldBoth(const Strings& prefix, const std::string& wt, const RunOptions& o = {}) {
  const Strings list = {"/bin/sh", "-c", "grep ^Cap /proc/self/status"};
  Strings direct = prefix, boxed = prefix;
  direct.insert(direct.end(), list.begin(), list.end());
  boxed.insert(boxed.end(), {sandboxBin(), wt, "--"});
  boxed.insert(boxed.end(), list.begin(), list.end());
  const RunResult a = run(direct, o), b = run(boxed, o);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  return {parseCaps(a.out), parseCaps(b.out)};
}

void expectSets(const CapLines& got, const CapLines& want) {
  ASSERT_TRUE(got.found);
  EXPECT_EQ(hex(got.inh), hex(want.inh)) << "CapInh";
  EXPECT_EQ(hex(got.prm), hex(want.prm)) << "CapPrm";
  EXPECT_EQ(hex(got.eff), hex(want.eff)) << "CapEff";
  EXPECT_EQ(hex(got.bnd), hex(want.bnd)) << "CapBnd";
  EXPECT_EQ(hex(got.amb), hex(want.amb)) << "CapAmb";
}

// Each set inside, as root and as a user holding ambient capabilities
// (one kept, one not), and as nobody with none: what is kept is what was
// held of the kept ones; the bounding set shrinks only where the launcher
// may change it (root).
TEST(Capabilities, EachSetInside) {
  ASSERT_GT(kABI, 0);
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  const TempDir wt;
  const Strings ambient = {"/usr/bin/setpriv", "--inh-caps=+net_raw,+sys_admin",
                           "--ambient-caps=+net_raw,+sys_admin"};
  Strings nobodyAmbient = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                           "--clear-groups"};
  nobodyAmbient.insert(nobodyAmbient.end(), ambient.begin() + 1, ambient.end());
  RunOptions asNobody;
  asNobody.asNobody = true;
  RunOptions inRoot;
  inRoot.cwd = "/";
  const struct {
    const char* name;
    Strings prefix;
    RunOptions options;
    bool root;  // may change the bounding set
  } rows[] = {
      {"root", {}, {}, true},
      {"root with ambient capabilities", ambient, {}, true},
      {"nobody with ambient capabilities", nobodyAmbient, inRoot, false},
      {"nobody", {}, asNobody, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Held h = heldBoth(row.prefix, wt.path(), row.options);
    ASSERT_TRUE(h.outside.found);
    // The row is what it claims to be.
    if (row.prefix == ambient || row.prefix == nobodyAmbient) {
      ASSERT_EQ(h.outside.amb, kSysAdmin | kNetRaw);
    }
    CapLines want;
    want.inh = h.outside.inh & kKept;
    want.prm = h.outside.prm & kKept;
    want.eff = h.outside.eff & kKept;
    want.amb = h.outside.amb & kKept;
    want.bnd = row.root ? h.outside.bnd & kKept : h.outside.bnd;
    expectSets(h.inside, want);
  }
}

// Runs trysys with `ops` in a UTS namespace of its own, once directly and
// once as the command of a launch on the Landlock road.
struct Tried {
  RunResult outside, inside;
};
Tried tryOutsideThenInside(const std::string& wt, const Strings& outsideOps,
                           const Strings& insideOps) {
  Strings outside = {"/usr/bin/unshare", "-u", trysysBin()}, inside = outside;
  outside.insert(outside.end(), outsideOps.begin(), outsideOps.end());
  inside.insert(inside.begin() + 2, {sandboxBin(), wt, "--"});
  inside.insert(inside.end(), insideOps.begin(), insideOps.end());
  return {run(outside), run(inside)};
}

// As root on the Landlock road, calls that need a dropped capability are
// refused with EPERM; each is first made outside, where it is not (so the
// refusal comes from the launch). Both run in a UTS namespace of the
// test's own, so a failed drop cannot change the machine's hostname; the
// reboot's magic number is wrong, so nothing reboots either way; the flag
// goes on a file of the test's own.
TEST(Capabilities, RootRefusedWhatReachesPastFiles) {
  ASSERT_GT(kABI, 0);
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  const TempDir wt, out;
  const std::string flagged = out / "flagged", control = out / "control";
  writeFile(flagged, "outside\n");
  writeFile(control, "outside\n");
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string name = "mirvak-" + std::to_string(getpid());
  const auto ops = [&](const std::string& file) {
    return Strings{"sethostname", name, ";", "reboot-bad-magic", ";", "chattr-append", file};
  };
  const Tried t = tryOutsideThenInside(wt.path(), ops(control), ops(flagged));
  sh("chattr -a '" + control + "'; chattr -a '" + flagged + "' 2>/dev/null || true");
  EXPECT_EQ(t.outside.out, "sethostname OK\nreboot-bad-magic EINVAL\nchattr-append OK\n")
      << t.outside.err;
  EXPECT_EQ(t.inside.status, 0) << t.inside.err;
  EXPECT_EQ(t.inside.out, "sethostname EPERM\nreboot-bad-magic EPERM\nchattr-append EPERM\n");
  char after[256] = {};
  ASSERT_EQ(gethostname(after, sizeof after - 1), 0);
  EXPECT_STREQ(after, host);
}

// The same for loading a kernel module, from an empty image, so that
// nothing could load even if the refusal failed.
TEST(Capabilities, RootLoadsNoModule) {
  ASSERT_GT(kABI, 0);
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  const TempDir wt;
  const Tried t = tryOutsideThenInside(wt.path(), {"init-module"}, {"init-module"});
  if (t.outside.out != "init-module ENOEXEC\n")
    GTEST_SKIP() << "this kernel loads no modules for anyone (outside: "
                 << t.outside.out.substr(0, t.outside.out.find('\n'))
                 << "); the qemu guests check it";
  EXPECT_EQ(t.inside.out, "init-module EPERM\n") << t.inside.err;
}

// What root keeps still works: a file of another user in the worktree,
// open to its owner only, is written and handed over, as before.
TEST(Capabilities, RootStillWritesOtherUsersFilesInside) {
  ASSERT_GT(kABI, 0);
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  const TempDir wt;
  const std::string theirs = wt / "theirs", made = wt / "made";
  writeFile(theirs, "nobody's\n");
  ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(theirs.c_str(), 0600), 0);
  ASSERT_EQ(chmod(wt.path().c_str(), 0700), 0);
  ASSERT_EQ(chown(wt.path().c_str(), kNobody, kNobody), 0);
  const RunResult r = run({sandboxBin(), wt.path(), "--", trysysBin(), "append", theirs, ";",
                           "create", made, ";", "chown", made, "65534", "65534"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "append OK\ncreate OK\nchown OK\n");
  EXPECT_EQ(readFile(theirs), "nobody's\nx");
}

// Only a launch holding capabilities makes a call to drop them: as nobody
// the launcher reads its sets and nothing else; as root it drops the
// bounding set up to the kernel's last capability and then the rest at
// once.
TEST(Capabilities, CallsOnlyWhereSomethingIsHeld) {
  ASSERT_GT(kABI, 0);
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to run as both users";
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string last = readFile("/proc/sys/kernel/cap_last_cap").value_or("");
  ASSERT_FALSE(last.empty());
  const int lastCap = std::stoi(last);
  for (const bool nobody : {false, true}) {
    SCOPED_TRACE(nobody ? "nobody" : "root");
    const TempDir wt(nobody);
    RunOptions o;
    o.asNobody = nobody;
    const RunResult r = run({"/usr/bin/strace", "-qq", "-e", "trace=capget,capset,prctl",
                             sandboxBin(), wt.path(), "true"},
                            o);
    if (r.err.find("ptrace") != std::string::npos) GTEST_SKIP() << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    int capgets = 0, capsets = 0, drops = 0;
    std::string lastDrop;
    std::size_t at = 0;
    while (at < r.err.size()) {
      std::size_t end = r.err.find('\n', at);
      if (end == std::string::npos) end = r.err.size();
      const std::string line = r.err.substr(at, end - at);
      at = end + 1;
      if (line.starts_with("capget(")) ++capgets;
      else if (line.starts_with("capset(")) ++capsets;
      else if (line.starts_with("prctl(PR_CAPBSET_DROP")) {
        ++drops;
        lastDrop = line;
      }
    }
    EXPECT_EQ(capgets, 1) << r.err;
    if (nobody) {
      EXPECT_EQ(capsets, 0) << r.err;
      EXPECT_EQ(drops, 0) << r.err;
    } else {
      EXPECT_EQ(capsets, 1) << r.err;
      // Every capability but the nine kept, then the first the kernel
      // does not know.
      EXPECT_EQ(drops, lastCap + 1 - 9 + 1) << r.err;
      EXPECT_NE(lastDrop.find("EINVAL"), std::string::npos) << lastDrop;
    }
  }
}

}  // namespace
