// mirvak-sandbox: runs one command so that it, and everything it starts, can
// write only inside one worktree, /tmp and /dev/null (plus a linked
// worktree's git metadata), while reading and executing stay free.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sandbox/bwrap.h"
#include "sandbox/error.h"
#include "sandbox/exec.h"
#include "sandbox/landlock.h"
#include "sandbox/paths.h"
#include "sandbox/seccomp.h"
#include "sandbox/sys.h"
#include "sandbox/worktree.h"

namespace sandbox {
namespace {

[[noreturn]] void fail(const std::string& message) {
  writeStderr("mirvak-sandbox: " + message + "\n");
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

[[noreturn]] void run(int argc, char** argv, char** envp) {
  if (argc < 3) {
    // Since Linux 5.18 an empty argument vector arrives as one empty
    // argument; either way there is no name to show.
    const std::string self =
        argc > 0 && argv[0][0] != '\0' ? argv[0] : "mirvak-sandbox";
    writeStderr("usage: " + self + " <worktree-dir> [--] <command...>\n");
    _exit(1);
  }
  const std::string worktreeDir = argv[1];
  const int first = std::string_view(argv[2]) == "--" ? 3 : 2;
  const std::vector<std::string> cmdArgs(argv + first, argv + argc);
  if (cmdArgs.empty()) fail("no command provided");

  const EnvList env = environmentList(envp);
  std::string absWorktree;
  if (isAbsPath(worktreeDir)) {
    absWorktree = cleanPath(worktreeDir);
  } else {
    auto cwd = currentDir(env);
    if (!cwd) fail("failed to resolve worktree path: " + cwd.error().message());
    absWorktree = joinPath({*cwd, worktreeDir});
  }

  const std::vector<ExtraPath> extraPaths = resolveWorktreeGitPaths(absWorktree);

  if (auto r = applyLandlock(absWorktree, extraPaths); !r) {
    if (!r.error().is(errLandlockUnavailable))
      fail("landlock error: " + r.error().message());
    const Error err = fallbackBwrap(absWorktree, extraPaths, cmdArgs, env);
    fail("bwrap fallback failed: " + err.message());
  }
  // A confined command could still type into the caller's terminal, and the
  // caller's shell would run it once the command has ended.
  if (auto r = installTerminalGuard(); !r) fail("seccomp filter: " + r.error().message());
  execCmd(cmdArgs, env);
}

}  // namespace
}  // namespace sandbox

int main(int argc, char** argv, char** envp) {
  // Probed before anything else, whatever the command line holds.
  sandbox::landlockSupportedABI = sandbox::queryLandlockABI();
  sandbox::run(argc, argv, envp);
}
