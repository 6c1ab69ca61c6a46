// Launch steps the kernel will not fail on demand, refused through a seccomp
// filter (failsys) installed before the program starts, and the execute
// decision made without faccessat2.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/axis.h"
#include "support/run.h"

using namespace testing_support;

namespace {

using Strings = std::vector<std::string>;

// Runs the sandbox under failsys with `rules` (none: failsys is left out),
// optionally behind setpriv with `privArgs`.
RunResult runSandbox(const Strings& privArgs, const Strings& rules, const Strings& args,
                     RunOptions options) {
  Strings argv = withBin(args);
  if (!rules.empty()) argv = withFailsys(rules, argv);
  if (!privArgs.empty()) {
    Strings priv = {"/usr/bin/setpriv"};
    priv.insert(priv.end(), privArgs.begin(), privArgs.end());
    argv.insert(argv.begin(), priv.begin(), priv.end());
  }
  if (!options.env) options.env = Strings{"PATH=/usr/bin:/bin"};
  return run(argv, options);
}

// One refused step: the failsys rules, and what the launch comes to.
struct Fault {
  const char* name;
  Strings rules;
  std::string err;  // exact; ignored for "confined" rows
  int status;
  bool confinedRun = false;  // the command runs, confined
  std::string worktree = "";
  bool rootOnly = false, nobodyOnly = false;
};

// Root and nobody; the refused steps are the same on both roads' way in.
class LaunchFaults : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Writable by every user on plain permissions, capabilities or not.
    sh("chmod 0777 '" + t.path() + "' && mkdir -m 0777 '" + W + "' '" + t / "locked" +
       "' && chmod 0700 '" + t / "locked" + "' && mkdir '" + t / "locked/wt" + "' && : > '" +
       t / "file" + "'");
  }

  // Runs each row as the test's user. Whatever fails, the command never
  // runs unconfined: it would write a marker outside the worktree, in a
  // directory whose own permissions let both users write there.
  void expectNeverUnconfined(const std::vector<Fault>& rows) {
    const bool nobody = GetParam();
    const std::string script =
        "touch '" + marker + "' 2>/dev/null; touch '" + inside + "'; exit 0";
    for (const Fault& c : rows) {
      if ((nobody && c.rootOnly) || (!nobody && c.nobodyOnly)) continue;
      SCOPED_TRACE(c.name);
      RunOptions o;
      o.asNobody = nobody;
      const std::string wt = c.worktree.empty() ? W : c.worktree;
      const RunResult r = runSandbox({}, c.rules, {wt, "/bin/sh", "-c", script}, o);
      EXPECT_FALSE(exists(marker));
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(exists(inside), c.confinedRun);
      if (!c.confinedRun) {
        EXPECT_EQ(r.err, c.err);
      }
      std::remove(marker.c_str());
      std::remove(inside.c_str());
    }
  }

  const TempDir t;
  const std::string W = t / "wt";
  const std::string marker = t / "outside";
  const std::string inside = W + "/inside";
  const std::string ll = "mirvak-sandbox: landlock error: ";
};
INSTANTIATE_TEST_SUITE_P(, LaunchFaults, everyUser(), userTestName);

// Each row refuses one step of the launch.
TEST_P(LaunchFaults, RefusedStepNeverRunsTheCommandUnconfined) {
  expectNeverUnconfined({
      {"probe refused, EPERM: fallback", {"444:2=1=1"}, "", 0, true},
      {"probe refused, ENOSYS: fallback", {"444:2=1=38"}, "", 0, true},
      {"probe refused, EOPNOTSUPP: fallback", {"444:2=1=95"}, "", 0, true},
      {"prctl EPERM", {"157=1"}, ll + "prctl(PR_SET_NO_NEW_PRIVS): operation not permitted\n", 1},
      {"prctl EINVAL", {"157=22"}, ll + "prctl(PR_SET_NO_NEW_PRIVS): invalid argument\n", 1},
      {"create_ruleset ENOMEM", {"444:2=0=12"},
       ll + "landlock_create_ruleset: cannot allocate memory\n", 1},
      {"create_ruleset EPERM", {"444:2=0=1"},
       ll + "landlock_create_ruleset: operation not permitted\n", 1},
      {"create_ruleset ENOSYS is no fallback", {"444:2=0=38"},
       ll + "landlock_create_ruleset: function not implemented\n", 1},
      {"add_rule EACCES", {"445=13"},
       ll + "adding " + W + " to ruleset: landlock_add_rule(" + W + "): permission denied\n", 1},
      {"add_rule EBADF", {"445=9"},
       ll + "adding " + W + " to ruleset: landlock_add_rule(" + W + "): bad file descriptor\n",
       1},
      {"restrict_self EPERM", {"446=1"}, ll + "landlock_restrict_self: operation not permitted\n",
       1},
      {"restrict_self E2BIG", {"446=7"}, ll + "landlock_restrict_self: argument list too long\n",
       1},
      {"seccomp EPERM", {"317=1"},
       "mirvak-sandbox: seccomp filter: seccomp(SECCOMP_SET_MODE_FILTER): operation not "
       "permitted\n", 1},
      {"seccomp EINVAL", {"317=22"},
       "mirvak-sandbox: seccomp filter: seccomp(SECCOMP_SET_MODE_FILTER): invalid argument\n",
       1},
      {"pipe2 EMFILE on the fallback", {"444:2=1=38", "293=24"},
       "mirvak-sandbox: bwrap fallback failed: seccomp filter: pipe2: too many open files\n", 1},
      {"fstat EIO", {"5=5"},
       ll + "adding " + W + " to ruleset: fstat " + W + ": input/output error\n", 1},
      {"fstat EACCES", {"5=13"},
       ll + "adding " + W + " to ruleset: fstat " + W + ": permission denied\n", 1},
      {"faccessat2 EIO: not found", {"439=5"}, "mirvak-sandbox: command not found: /bin/sh\n",
       127},
      {"execve EACCES", {"59=13"}, "mirvak-sandbox: exec failed: permission denied\n", 126},
      {"execve E2BIG", {"59=7"}, "mirvak-sandbox: exec failed: argument list too long\n", 126},
      // Refusals the kernel makes itself.
      {"leading component a file", {}, ll + "adding " + t / "file/wt" +
       " to ruleset: not a directory\n", 1, false, t / "file/wt"},
      {"no search permission on the way", {},
       ll + "adding " + t / "locked/wt" + " to ruleset: permission denied\n", 1, false,
       t / "locked/wt", false, true},
  });
}

// The same with openat refused, which only a statically linked program
// survives: a dynamically linked one (the sanitizer build) cannot start at
// all, as the loader needs openat before main.
TEST_P(LaunchFaults, RefusedOpenNeverRunsTheCommandUnconfined) {
  if (!TRYSYS_STATIC) GTEST_SKIP() << "the program is linked dynamically";
  expectNeverUnconfined({
      {"openat EACCES", {"257=13"}, ll + "adding " + W + " to ruleset: permission denied\n", 1},
      {"openat ELOOP", {"257=40"},
       ll + "adding " + W + " to ruleset: too many levels of symbolic links\n", 1},
  });
}

// With faccessat2 refused as "function not implemented" or "operation not
// permitted", the program decides from the file's mode and its own IDs and
// capabilities; the decision must match the kernel's, which is what the
// same row gives with faccessat2 allowed.
TEST(LaunchDecision, ExecuteWithoutFaccessat2) {
  const TempDir t;
  const std::string W = t / "wt";
  sh("mkdir '" + W + "'");
  constexpr unsigned kOtherGroup = 4242;
  const Strings asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  const Strings nobodyInGroup = {"--reuid=65534", "--regid=65534",
                                 "--groups=" + std::to_string(kOtherGroup)};
  const Strings effectiveNobody = {"--euid=65534", "--egid=65534", "--clear-groups"};
  const Strings nobodyWithOverride = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                      "--inh-caps=+dac_override",
                                      "--ambient-caps=+dac_override"};
  struct Case {
    const char* name;
    mode_t mode;
    unsigned uid, gid;
    Strings priv;  // empty: root
    bool runs;
  };
  const unsigned N = kNobody;
  const Case cases[] = {
      {"root, owner bit only", 0100, N, N, {}, true},
      {"root, group bit only", 0010, N, N, {}, true},
      {"root, other bit only", 0001, 0, 0, {}, true},
      {"root, no execute bit", 0644, 0, 0, {}, false},
      {"root, nothing at all", 0000, N, N, {}, false},
      {"nobody, owner", 0500, N, N, asNobody, true},
      {"nobody, group", 0050, 0, N, asNobody, true},
      {"nobody, other", 0005, 0, 0, asNobody, true},
      {"nobody, owner bits rule even when others may", 0055, N, N, asNobody, false},
      {"nobody, group bits rule over other", 0505, 0, N, asNobody, false},
      {"nobody, neither owner nor group", 0550, 0, 0, asNobody, false},
      {"nobody, supplementary group", 0050, 0, kOtherGroup, nobodyInGroup, true},
      {"nobody, supplementary group without bit", 0705, 0, kOtherGroup, nobodyInGroup, false},
      {"nobody, group not held", 0050, 0, kOtherGroup, asNobody, false},
      {"effective nobody, real root", 0550, 0, 0, effectiveNobody, false},
      {"effective nobody, real root, other bit", 0005, 0, 0, effectiveNobody, true},
      {"nobody with CAP_DAC_OVERRIDE, any bit", 0010, 0, 0, nobodyWithOverride, true},
      {"nobody with CAP_DAC_OVERRIDE, no bit", 0666, 0, 0, nobodyWithOverride, false},
  };
  int k = 0;
  for (const Case& c : cases) {
    const std::string prog = t / ("prog" + std::to_string(k++));
    writeFile(prog, "#!/bin/sh\necho ran\n");
    ASSERT_EQ(chown(prog.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(prog.c_str(), c.mode), 0);
    for (const Strings& rules : {Strings{}, Strings{"439=38"}, Strings{"439=1"}}) {
      SCOPED_TRACE(std::string(c.name) + (rules.empty() ? "" : " " + rules[0]));
      const RunResult r = runSandbox(c.priv, rules, {W, prog}, {});
      if (c.runs) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ran\n");
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.err, "mirvak-sandbox: command not found: " + prog + "\n");
      }
    }
  }
}

// The same decision along PATH: a candidate the user may not execute is
// passed over for the next. Root takes the first; nobody skips it.
TEST_P(LaunchFaults, PathSearchWithoutFaccessat2) {
  const bool nobody = GetParam();
  const TempDir dir;
  sh("cd '" + dir.path() + "' && mkdir wt a b && printf '#!/bin/sh\\necho a\\n' > a/cmd && "
     "printf '#!/bin/sh\\necho b\\n' > b/cmd && chmod 0750 a/cmd && chmod 0755 b/cmd");
  for (const char* rule : {"439=38", "439=1"}) {
    SCOPED_TRACE(rule);
    RunOptions o;
    o.asNobody = nobody;
    o.env = Strings{"PATH=" + dir / "a" + ":" + dir / "b"};
    const RunResult r = runSandbox({}, {rule}, {dir / "wt", "cmd"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, nobody ? "b\n" : "a\n");
  }
}

}  // namespace
