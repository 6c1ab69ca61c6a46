#include "sandbox/bwrap.h"

#include "sandbox/exec.h"
#include "sandbox/seccomp.h"
#include "sandbox/sys.h"

namespace sandbox {

std::vector<std::string> buildBwrapArgv(const std::string& worktreeDir,
                                        const std::vector<std::string>& extraPaths,
                                        int seccompFd,
                                        const std::vector<std::string>& cmdArgs) {
  std::vector<std::string> argv = {
      "bwrap",
      "--ro-bind", "/", "/",
      // A private /dev: the standard devices and a pseudo-terminal instance
      // of its own, so reading devices works while nothing written there
      // reaches outside. It comes before the writable binds, which must not
      // be hidden by it when they lie under /dev.
      "--dev", "/dev",
      "--bind", worktreeDir, worktreeDir,
      "--bind", "/tmp", "/tmp",
      "--dev-bind", "/dev/null", "/dev/null",
      // Without these a command could write through /proc/PID/root of a
      // process outside, or (started by root) remount / read-write.
      "--unshare-pid",
      "--proc", "/proc",
      "--remount-ro", "/proc",
      "--cap-drop", "ALL",
      // Killing the launcher's pid (which bwrap now holds) ends the command.
      "--die-with-parent",
      // The terminal guard, applied by bwrap just before it executes the
      // command; bwrap reads the descriptor and closes it.
      "--seccomp", std::to_string(seccompFd),
  };
  for (const std::string& p : extraPaths) {
    argv.push_back("--bind");
    argv.push_back(p);
    argv.push_back(p);
  }
  argv.push_back("--");
  argv.insert(argv.end(), cmdArgs.begin(), cmdArgs.end());
  return argv;
}

std::vector<std::string> bindableExtraPaths(const std::vector<ExtraPath>& extraPaths) {
  std::vector<std::string> out;
  for (const ExtraPath& e : extraPaths) {
    // bwrap binds by name, so this is checked as late as possible. A path
    // that cannot be opened is left to bwrap, which refuses a missing source;
    // one that opens but cannot be placed is not trusted.
    auto fd = openPath(e.path);
    if (fd) {
      auto resolved = descriptorPath(fd->get());
      if (!resolved || !e.admits(*resolved)) continue;
    }
    out.push_back(e.path);
  }
  return out;
}

Error fallbackBwrap(const std::string& worktreeDir,
                    const std::vector<ExtraPath>& extraPaths,
                    const std::vector<std::string>& cmdArgs,
                    const EnvList& env) {
  auto bwrapPath = lookupCommand("bwrap", env);
  if (!bwrapPath)
    return bwrapPath.error().wrap("bwrap not found (and landlock unavailable)");
  auto guard = terminalGuardPipe();
  if (!guard) return guard.error().wrap("seccomp filter");
  const auto argv = buildBwrapArgv(worktreeDir, bindableExtraPaths(extraPaths),
                                   guard->get(), cmdArgs);
  return execFile(*bwrapPath, argv, env);
}

}  // namespace sandbox
