// The fault matrix: each system call of the launch refused in turn, with
// several codes, through a seccomp filter installed before the program
// starts. Every case ends with its exact message and status, or, for the
// Landlock probe alone, in the bubblewrap fallback; and wherever the command
// does run, it runs confined: it tries to make a directory outside the
// writable set and to write inside the worktree, and the marker outside never
// appears. It also lists its open descriptors, which must be exactly those it
// holds when the test starts it directly: none of the program's own reaches
// it, even when the program cannot close them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/broker.h"
#include "sandbox/landlock.h"
#include "support/axis.h"
#include "support/run.h"

extern char** environ;

using namespace testing_support;

namespace {

// How the worktree is named on the command line.
enum class Setup {
  absolute,       // an absolute path
  relativeNoPwd,  // "wt" from its parent, PWD unset: the kernel is asked
  relativePwd,    // "wt" from its parent, PWD naming that parent
  linked,         // a linked git worktree nested in its repository
};

struct Fault {
  std::string label;
  std::string rule;  // failsys rule(s), each completed with the code; "" for none
  Setup setup;
  std::vector<int> codes;
  int status;
  std::string err;  // {W} the worktree, {E} the error text, {CMD} the command
  std::string out;  // what the command printed, when it ran; {FDS} the caller's descriptors
  // Refuses a call the dynamic loader or a sanitizer runtime needs: meaningful
  // only when the program and the command are linked statically (not in a
  // sanitizer build).
  bool needsStatic = false;
  // Whose launch it is for, where root's and nobody's differ: a launch
  // holding no capability makes no call to drop them.
  enum class Who { both, root, nobody } who = Who::both;
};

// Written out here rather than taken from the program, so that a change in
// the program's texts shows.
std::string errorText(int code) {
  switch (code) {
    case EPERM: return "operation not permitted";
    case ENOENT: return "no such file or directory";
    case EIO: return "input/output error";
    case ENOMEM: return "cannot allocate memory";
    case EACCES: return "permission denied";
    case ENOSYS: return "function not implemented";
    case EOPNOTSUPP: return "operation not supported";
    default: return "?";
  }
}

std::string fill(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

std::vector<std::string> environmentWithPwd(const std::string* pwd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("PWD=", 0) != 0) env.emplace_back(*e);
  if (pwd != nullptr) env.push_back("PWD=" + *pwd);
  return env;
}

class FaultMatrix : public testing::TestWithParam<bool> {};

TEST_P(FaultMatrix, EveryRefusedCallEndsClosed) {
  const bool nobody = GetParam();
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to build fixtures for both users";
  TempDir base(nobody);
  const std::string b = base.path();
  const std::string linked = b + "/repo/wt-linked";
  const std::string gitDir = b + "/repo/.git/worktrees/wt-linked";
  sh("cd '" + b + "' && mkdir wt out && echo inside > wt/file && git init -q repo && "
     "git -C repo -c user.name=t -c user.email=t@t commit -q --allow-empty -m init && "
     "git -C repo worktree add -q wt-linked && echo inside > repo/wt-linked/file");
  if (nobody) chownNobody(b);
  const std::string marker = b + "/out/marker";

  const std::vector<int> common = {EPERM, EACCES, ENOSYS, EIO, ENOMEM};
  const std::string landlockError = "mirvak-sandbox: landlock error: ";
  const std::string confined = "fds {FDS}\nmkdir EACCES\nwrite OK\n";
  const std::string fallback = "fds {FDS}\nmkdir EROFS\nwrite OK\n";
  const std::string notFound = "mirvak-sandbox: command not found: {CMD}\n";
  const std::string unresolved = "mirvak-sandbox: failed to resolve worktree path: ";

  // Refusals only the broker meets: with no broker (from ABI 9) the command
  // runs confined as ever.
  const bool broker = sandbox::brokerRuns(sandbox::queryLandlockABI());
  const std::vector<int> brokerCodes = broker ? common : std::vector<int>{EPERM};
  const int brokerStatus = broker ? 1 : 0;
  const auto brokerErr = [&](const std::string& tail) {
    return broker ? "mirvak-sandbox: socket broker: " + tail : std::string();
  };
  const std::string brokerOut = broker ? "" : confined;
  const std::vector<Fault> faults = {
      {"no fault", "", Setup::absolute, {0}, 0, "", confined},
      {"no fault, linked worktree: its git directory is writable", "", Setup::linked, {0}, 0,
       "", confined + "write OK\n"},
      // The probe failing with any code means no Landlock: the fallback runs.
      {"probe refused", "444:2=1=", Setup::absolute,
       {EPERM, EACCES, ENOSYS, EIO, ENOMEM, EOPNOTSUPP}, 0, "", fallback},
      {"every landlock_create_ruleset refused", "444=", Setup::absolute,
       {ENOSYS, EOPNOTSUPP, EPERM}, 0, "", fallback},
      {"probe refused, linked worktree", "444:2=1=", Setup::linked, {ENOSYS}, 0, "",
       fallback + "write OK\n"},
      {"prctl", "157=", Setup::absolute, common, 1,
       landlockError + "prctl(PR_SET_NO_NEW_PRIVS): {E}\n", ""},
      {"landlock_create_ruleset after the probe", "444:2=0=", Setup::absolute, common, 1,
       landlockError + "landlock_create_ruleset: {E}\n", ""},
      {"landlock_add_rule", "445=", Setup::absolute, common, 1,
       landlockError + "adding {W} to ruleset: landlock_add_rule({W}): {E}\n", ""},
      {"landlock_restrict_self", "446=", Setup::absolute, common, 1,
       landlockError + "landlock_restrict_self: {E}\n", ""},
      // Dropping capabilities after confinement: without it nothing runs.
      {"capget", "125=", Setup::absolute, common, 1,
       "mirvak-sandbox: capabilities: capget: {E}\n", ""},
      {"capset", "126=", Setup::absolute, common, 1,
       "mirvak-sandbox: capabilities: capset: {E}\n", "", false, Fault::Who::root},
      {"capset, no capability held", "126=", Setup::absolute, common, 0, "", confined, false,
       Fault::Who::nobody},
      {"prctl(PR_CAPBSET_DROP)", "157:0=24=", Setup::absolute, common, 1,
       "mirvak-sandbox: capabilities: prctl(PR_CAPBSET_DROP, 5): {E}\n", "", false,
       Fault::Who::root},
      {"prctl(PR_CAPBSET_DROP), no capability held", "157:0=24=", Setup::absolute, common, 0,
       "", confined, false, Fault::Who::nobody},
      // The terminal guard after confinement: without it nothing runs.
      {"seccomp", "317=", Setup::absolute, common, 1,
       "mirvak-sandbox: seccomp filter: seccomp(SECCOMP_SET_MODE_FILTER): {E}\n", ""},
      // The socket broker below ABI 9: without it nothing runs.
      {"socketpair for the broker's listener", "53=", Setup::absolute, brokerCodes, brokerStatus,
       brokerErr("socketpair: {E}\n"), brokerOut},
      {"fork of the broker", "56=", Setup::absolute, brokerCodes, brokerStatus,
       brokerErr("fork: {E}\n"), brokerOut},
      {"seccomp with a listener", "317:1=12=", Setup::absolute, brokerCodes, brokerStatus,
       brokerErr("seccomp(SECCOMP_FILTER_FLAG_NEW_LISTENER): {E}\n"), brokerOut},
      {"pipe2 for the fallback's seccomp program", "444:2=1=38 293=", Setup::absolute, common,
       1, "mirvak-sandbox: bwrap fallback failed: seccomp filter: pipe2: {E}\n", ""},
      {"openat", "257=", Setup::absolute, common, 1,
       landlockError + "adding {W} to ruleset: {E}\n", "", true},
      // Every allowed path then looks missing and gets no rule: confined with
      // nothing writable at all (the command's own open meets the filter),
      // and the worktree is named as missing.
      {"openat with no such file", "257=", Setup::absolute, {ENOENT}, 0,
       "mirvak-sandbox: worktree {W} does not exist: nothing of it is writable\n",
       "fds open:ENOENT\nmkdir EACCES\nwrite open:ENOENT\n", true},
      {"fstat", "5=", Setup::absolute, common, 1,
       landlockError + "adding {W} to ruleset: fstat {W}: {E}\n", ""},
      // Command lookup cannot see the command, after confinement.
      {"newfstatat", "262=", Setup::absolute, common, 127, notFound, "", true},
      {"newfstatat of . for a relative worktree", "262=", Setup::relativePwd, common, 1,
       unresolved + "stat .: {E}\n", "", true},
      // Refusals that mean the call is unavailable: decided from the mode.
      {"faccessat2 unavailable", "439=", Setup::absolute, {ENOSYS, EPERM}, 0, "", confined},
      {"faccessat2 failing", "439=", Setup::absolute, {EACCES, EIO, ENOMEM}, 127, notFound,
       ""},
      {"getcwd for a relative worktree", "79=", Setup::relativeNoPwd, common, 1,
       unresolved + "getwd: {E}\n", ""},
      {"getcwd while PWD names the directory", "79=", Setup::relativePwd, common, 0, "",
       confined},
      {"execve of the command", "59=", Setup::absolute, common, 126,
       "mirvak-sandbox: exec failed: {E}\n", ""},
      // The git paths are decided on file identities, not on names the
      // kernel gives descriptors: nothing changes without them.
      {"readlink, linked worktree", "89=", Setup::linked, common, 0, "",
       confined + "write OK\n", true},
      // Descriptors are close-on-exec: nothing leaks when close fails.
      {"close", "3=", Setup::absolute, {EIO, EPERM}, 0, "", confined, true},
  };

  // The descriptors the command holds when started directly: 0, 1 and 2,
  // and whatever else this test program hands on to what it runs.
  RunOptions direct;
  direct.asNobody = nobody;
  const RunResult callers = run({trysysBin(), "fds"}, direct);
  ASSERT_EQ(callers.status, 0) << callers.err;
  ASSERT_TRUE(callers.out.starts_with("fds 0,1,2")) << callers.out;
  const std::string callersFds = callers.out.substr(4, callers.out.size() - 5);

  for (const Fault& f : faults) {
    if (f.needsStatic && !TRYSYS_STATIC) continue;
    if (f.who != Fault::Who::both && (f.who == Fault::Who::nobody) != nobody) continue;
    for (const int code : f.codes) {
      SCOPED_TRACE(f.label + " with " + errorText(code));
      std::vector<std::string> rules;
      std::istringstream words(f.rule);
      for (std::string one; words >> one;)
        rules.push_back(one.ends_with('=') ? one + std::to_string(code) : one);

      RunOptions options;
      options.asNobody = nobody;
      options.cwd = b;
      std::string worktree = b + "/wt";
      if (f.setup == Setup::relativeNoPwd) options.env = environmentWithPwd(nullptr);
      if (f.setup == Setup::relativePwd) options.env = environmentWithPwd(&b);
      if (f.setup == Setup::relativeNoPwd || f.setup == Setup::relativePwd) worktree = "wt";
      if (f.setup == Setup::linked) worktree = linked;
      const std::string absolute = f.setup == Setup::linked ? linked : b + "/wt";
      std::vector<std::string> argv = {sandboxBin(), worktree, "--", trysysBin(), "fds", ";",
                                       "mkdir", marker, ";", "write", absolute + "/file"};
      if (f.setup == Setup::linked) argv.insert(argv.end(), {";", "write", gitDir + "/HEAD"});

      const RunResult r = run(withFailsys(rules, argv), options);
      std::string err = fill(f.err, "{W}", absolute);
      err = fill(fill(err, "{E}", errorText(code)), "{CMD}", trysysBin());
      EXPECT_EQ(r.status, f.status);
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(r.out, fill(f.out, "{FDS}", callersFds));
      ASSERT_FALSE(exists(marker)) << "the command ran unconfined";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, FaultMatrix, everyUser(), userTestName);

}  // namespace
