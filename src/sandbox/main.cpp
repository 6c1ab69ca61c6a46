// mirvak-sandbox: runs one command so that it, and everything it starts, can
// write only inside one worktree, /tmp and /dev/null (plus a linked
// worktree's git metadata), while reading and executing stay free.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sandbox/broker.h"
#include "sandbox/bwrap.h"
#include "sandbox/caps.h"
#include "sandbox/error.h"
#include "sandbox/exec.h"
#include "sandbox/landlock.h"
#include "sandbox/paths.h"
#include "sandbox/plan.h"
#include "sandbox/report.h"
#include "sandbox/seccomp.h"
#include "sandbox/sys.h"
#include "sandbox/warn.h"
#include "sandbox/worktree.h"

namespace sandbox {
namespace {

// Messages may carry names read from files a confined command could write:
// they reach the terminal escaped.
[[noreturn]] void fail(const std::string& message) {
  writeStderr("mirvak-sandbox: " + terminalSafe(message) + "\n");
  _exit(1);
}

Result<std::string> kernelCwd() {
  std::string buf(4096, '\0');
  long n;
  do {
    n = ::syscall(SYS_getcwd, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(Error::os(errno).wrap("getwd"));
  buf.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));  // n counts the NUL
  if (!isAbsPath(buf)) return std::unexpected(Error::os(ENOENT).wrap("getwd"));
  return buf;
}

// The current directory as the caller names it: PWD when it names the same
// directory as ".", so a path through a symbolic link is kept; otherwise
// what the kernel answers.
Result<std::string> currentDir(const EnvList& env) {
  const auto pwd = lookupEnv(env, "PWD");
  if (pwd && isAbsPath(*pwd)) {
    auto dot = statPath(".");
    if (!dot) return std::unexpected(dot.error().wrap("stat ."));
    auto named = statPath(std::string(*pwd));
    if (named && named->st_dev == dot->st_dev && named->st_ino == dot->st_ino)
      return std::string(*pwd);
  }
  return kernelCwd();
}

std::string selfName(int argc, char** argv) {
  // Since Linux 5.18 an empty argument vector arrives as one empty
  // argument; either way there is no name to show.
  return argc > 0 && argv[0][0] != '\0' ? argv[0] : "mirvak-sandbox";
}

std::string usageLine(const std::string& self) {
  return "usage: " + self + " <worktree-dir> [--] <command...>\n";
}

[[noreturn]] void printHelp(const std::string& self) {
  const bool ok = writeStdout(
      usageLine(self) +
      "\n"
      "Runs the command so that it, and everything it starts, can write only\n"
      "inside the worktree, /tmp and /dev/null (and, for a linked git worktree\n"
      "its repository registers, the git metadata it needs). Reading and\n"
      "executing stay allowed everywhere. Confines with Landlock, or with bwrap\n"
      "when the kernel has no Landlock or the caller asks for it.\n"
      "\n"
      "  -h, --help   show this help and exit\n"
      "  --version    show the version and which confinement a launch would use\n"
      "\n"
      "Environment, set by the caller for a launch (never from worktree files):\n"
      "  MIRVAK_SANDBOX_WRITABLE  colon-separated absolute paths made writable too,\n"
      "                           e.g. /dev/shm, or /dev/ptmx:/dev/pts for terminals\n"
      "  MIRVAK_SANDBOX_DEBUG     set (not empty, not 0): report on stderr what is\n"
      "                           made writable and why, and log refused accesses\n"
      "                           to the kernel's audit log (Landlock ABI 7 and later)\n"
      "  MIRVAK_SANDBOX_FALLBACK  1: confine with bwrap even where Landlock works\n"
      "\n"
      "A worktree or writable path that does not exist, an unknown MIRVAK_SANDBOX_\n"
      "variable, or git metadata left out is named on stderr; the launch goes on.\n"
      "The command gets TMPDIR=/tmp when the caller's environment has no TMPDIR.\n"
      "\n"
      "Manual: man mirvak-sandbox\n");
  _exit(ok ? 0 : 1);
}

// What programs outside can still be reached for a command, in one line.
std::string joinReach(const std::vector<std::string>& clauses) {
  std::string out;
  for (const std::string& c : clauses) out += (out.empty() ? "" : "; ") + c;
  return out;
}

// Whether the caller asked for the fallback: unset leaves the road to the
// kernel, 1 asks for bwrap; anything else is a mistake that must not pass
// for either.
Result<bool> fallbackAsked(const EnvList& env) {
  const auto value = lookupEnv(env, kFallbackVar);
  if (!value) return false;
  if (*value == "1") return true;
  return std::unexpected(Error::text(std::string(kFallbackVar) + ": must be 1 or unset, not \"" +
                                     terminalSafe(*value) + "\""));
}

// Why the fallback is taken: a kernel without Landlock decides before the
// caller's wish does.
FallbackWhy fallbackWhy() {
  return landlockSupportedABI > 0 ? FallbackWhy::asked : FallbackWhy::landlockUnavailable;
}

// The caller's sockets a confined command could replace, in one line; empty
// when there are none.
std::string tmpSocketsLine(const EnvList& env) {
  const auto sockets = callerSocketsInTmp(env);
  if (sockets.empty()) return "";
  return "sockets in /tmp that a command can replace (keep them out of /tmp): " +
         joinReach(sockets);
}

[[noreturn]] void printVersion(const EnvList& env) {
  // The writable set without a worktree: a launch passes over a bwrap
  // that lies inside it. A malformed list only costs its entries here.
  auto extra = writableFromEnv(env);
  const LaunchPlan plan =
      planLaunch("", "", extra ? std::move(*extra) : std::vector<std::string>{}, {});
  std::string text = "mirvak-sandbox " MIRVAK_VERSION "\n";
  const auto asked = fallbackAsked(env);
  const std::string why =
      fallbackWhy() == FallbackWhy::asked
          ? std::string(kFallbackVar) + "=1 (Landlock ABI " +
                std::to_string(landlockSupportedABI) + " left unused)"
          : "Landlock unavailable";
  if (!asked) {
    text += asked.error().message() + ": commands cannot run\n";
  } else if (landlockSupportedABI > 0 && !*asked) {
    const std::string abiName = "Landlock ABI " + std::to_string(landlockSupportedABI);
    text += abiName + ": commands are confined by Landlock\n";
    text += abiName + ": " + joinReach(landlockOutsideReach(landlockSupportedABI)) + "\n";
    text += "named sockets: " + namedSocketsDecidedBy(landlockSupportedABI) + "\n";
  } else if (auto bwrap = lookupBwrap(writableIdentities(plan))) {
    text += why + ": commands are confined by " + *bwrap + "\n";
    text += "bwrap fallback: " + joinReach(landlockOutsideReach(0)) + "\n";
    text += "named sockets: " + namedSocketsDecidedBy(0) + "\n";
  } else {
    text += why + " and " + bwrap.error().message() + ": commands cannot run\n";
  }
  if (const std::string line = tmpSocketsLine(env); !line.empty()) text += line + "\n";
  _exit(writeStdout(text) ? 0 : 1);
}

// Programs that find TMPDIR unset pick a directory of their own, often
// /var/tmp (SQLite, some test runners), which the command cannot write:
// they get /tmp, which it can. A TMPDIR the caller set, even empty, is the
// caller's choice. The entry goes where a new one goes, at the end.
void defaultTmpDir(EnvList& env, const Reporter& report) {
  if (const auto set = lookupEnv(env, "TMPDIR")) {
    if (report) report("TMPDIR: passed on as the caller set it (" + std::string(*set) + ")");
    return;
  }
  env.push_back("TMPDIR=/tmp");
  if (report) report("TMPDIR: unset by the caller; the command gets TMPDIR=/tmp");
}

bool debugAsked(const EnvList& env) {
  const auto value = lookupEnv(env, kDebugVar);
  return value && !value->empty() && *value != "0";
}

[[noreturn]] void run(int argc, char** argv, char** envp) {
  if (argc == 2) {
    const std::string_view only = argv[1];
    if (only == "--help" || only == "-h") printHelp(selfName(argc, argv));
    if (only == "--version") printVersion(environmentList(envp));
  }
  if (argc < 3) {
    writeStderr(usageLine(selfName(argc, argv)));
    _exit(1);
  }
  const std::string worktreeDir = argv[1];
  const int first = std::string_view(argv[2]) == "--" ? 3 : 2;
  const std::vector<std::string> cmdArgs(argv + first, argv + argc);
  if (cmdArgs.empty()) fail("no command provided");

  EnvList env = environmentList(envp);
  auto extra = writableFromEnv(env);
  if (!extra) fail(extra.error().message());
  const auto asked = fallbackAsked(env);
  if (!asked) fail(asked.error().message());
  Reporter report;
  if (debugAsked(env))
    report = [](const std::string& line) {
      writeStderr("mirvak-sandbox: " + terminalSafe(line) + "\n");
    };

  // A relative worktree is opened from the current directory itself; its
  // absolute name serves the report and bwrap's --chdir only.
  std::string absWorktree;
  std::string worktreeArg;
  if (isAbsPath(worktreeDir)) {
    absWorktree = cleanPath(worktreeDir);
    worktreeArg = absWorktree;
  } else {
    auto cwd = currentDir(env);
    if (!cwd) fail("failed to resolve worktree path: " + cwd.error().message());
    absWorktree = joinPath({*cwd, worktreeDir});
    worktreeArg = worktreeDir;
  }

  // Everything is decided before the road is taken, and alike for both:
  // the plan's lines come first.
  const LaunchPlan plan =
      planLaunch(absWorktree, worktreeArg, std::move(*extra), std::move(report));
  if (auto why = planFailure(plan)) fail(*why);
  // A mistake is named now, before the command fails on it in its own words.
  for (const std::string& line : launchWarnings(plan, env))
    writeStderr("mirvak-sandbox: " + terminalSafe(line) + "\n");
  defaultTmpDir(env, plan.report);

  if (auto r = *asked ? Result<void>(std::unexpected(errLandlockUnavailable)) : applyLandlock(plan);
      !r) {
    if (!r.error().is(errLandlockUnavailable))
      fail("landlock error: " + r.error().message());
    // bwrap would look the command up itself and word its failure its own
    // way; looked up here, a missing command reads and exits as it does
    // under Landlock.
    if (!lookupCommand(cmdArgs[0], env)) commandNotFound(cmdArgs[0]);
    // bwrap is told where to run the command; one that cannot be named
    // here ends the launch rather than letting it run elsewhere.
    auto cwd = currentDir(env);
    if (!cwd) fail("bwrap fallback failed: current directory: " + cwd.error().message());
    const Error err = fallbackBwrap(plan, cmdArgs, env, *cwd, fallbackWhy());
    fail("bwrap fallback failed: " + err.message());
  }
  if (plan.report) [[unlikely]] {
    plan.report("named sockets: " + namedSocketsDecidedBy(landlockSupportedABI));
    if (const std::string line = tmpSocketsLine(env); !line.empty()) plan.report(line);
  }
  // Root's power over files stays within what Landlock allows; every other
  // capability reaches past files.
  if (auto r = dropCapabilities(plan.report); !r) fail("capabilities: " + r.error().message());
  // A confined command could still type into the caller's terminal, and the
  // caller's shell would run it once the command has ended.
  if (auto r = installTerminalGuard(landlockSupportedABI); !r) fail("seccomp filter: " + r.error().message());
  // Below ABI 9 the launcher stays behind as the socket broker; only the
  // command goes on from here.
  if (plan.socketBroker)
    if (auto r = startBroker(socketPolicyFor(plan, landlockSupportedABI)); !r)
      fail("socket broker: " + r.error().message());
  execCmd(cmdArgs, env);
}

}  // namespace
}  // namespace sandbox

int main(int argc, char** argv, char** envp) {
  // Probed before anything else, whatever the command line holds.
  sandbox::landlockSupportedABI = sandbox::queryLandlockABI();
  sandbox::run(argc, argv, envp);
}
