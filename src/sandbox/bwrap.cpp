#include "sandbox/bwrap.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>

#include "sandbox/exec.h"
#include "sandbox/landlock.h"
#include "sandbox/seccomp.h"
#include "sandbox/sys.h"

namespace sandbox {

std::vector<std::string> buildBwrapArgv(const std::string& worktreeDir,
                                        const std::vector<std::string>& gitPaths,
                                        const std::vector<std::string>& devBindPaths,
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
  };
  for (const AlwaysWritable& a : kAlwaysWritable)
    argv.insert(argv.end(), {a.device ? "--dev-bind" : "--bind", a.path, a.path});
  argv.insert(argv.end(), {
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
  });
  for (const std::string& p : gitPaths) argv.insert(argv.end(), {"--bind", p, p});
  // The caller names these, devices among them, so device access is kept.
  for (const std::string& p : devBindPaths) argv.insert(argv.end(), {"--dev-bind", p, p});
  argv.push_back("--");
  argv.insert(argv.end(), cmdArgs.begin(), cmdArgs.end());
  return argv;
}

namespace {

bool isMissing(const std::string& path) {
  auto st = statPath(path);
  return !st && st.error().osCode() == ENOENT;
}

// What bwrap does with a path it is told to bind, for the report.
void reportBind(const Reporter& report, const char* kind, const std::string& path,
                const char* how) {
  if (isMissing(path)) {
    report(std::string(kind) + " " + path + ": missing, bwrap refuses to start");
    return;
  }
  report(reportSubject(kind, path, resolvePath(path)) + ": bound " + how);
}

std::string joinQuoted(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += shellQuote(w);
  }
  return out;
}

}  // namespace

std::vector<std::string> chooseBindableGitPaths(const std::vector<GitPath>& gitPaths,
                                                const std::vector<Result<FileId>>& leadsTo,
                                                const Reporter& report) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < gitPaths.size(); ++i) {
    const GitPath& g = gitPaths[i];
    const bool same = i < leadsTo.size() && leadsTo[i] && *leadsTo[i] == FileId{g.dev, g.ino};
    if (!same) {
      if (report) report("git path " + g.name + ": left out: changed since it was checked");
      continue;
    }
    if (report) report("git path " + g.name + ": bound writable");
    out.push_back(g.name);
  }
  return out;
}

std::vector<std::string> bindableGitPaths(const std::vector<GitPath>& gitPaths,
                                          const Reporter& report) {
  // Each name followed as bwrap will follow it. The names were built from
  // the repository's real place, so only a change made since can make one
  // lead elsewhere.
  std::vector<Result<FileId>> leadsTo;
  leadsTo.reserve(gitPaths.size());
  for (const GitPath& g : gitPaths) {
    auto fd = openAt(AT_FDCWD, g.name, O_PATH | O_DIRECTORY);
    auto st = fd ? statFd(fd->get()) : Result<struct stat>(std::unexpected(fd.error()));
    leadsTo.push_back(st ? Result<FileId>(fileIdOf(*st)) : std::unexpected(st.error()));
  }
  return chooseBindableGitPaths(gitPaths, leadsTo, report);
}

bool providedByPrivateDev(const std::string& path) {
  return path == "/dev/ptmx" || path == "/dev/pts" || path.starts_with("/dev/pts/");
}

std::vector<std::string> bindableWritablePaths(const std::vector<std::string>& writablePaths,
                                               const Reporter& report) {
  std::vector<std::string> out;
  for (const std::string& p : writablePaths) {
    // A host devpts bound over the private one would leave the private
    // multiplexer pointing at an instance it cannot open.
    if (providedByPrivateDev(p)) {
      if (report)
        report("extra " + p + ": skipped, the private /dev provides pseudo-terminals");
      continue;
    }
    // bwrap refuses a missing source; under Landlock a missing path is
    // skipped, and so it is here.
    if (isMissing(p)) {
      if (report) report("extra " + p + ": skipped, missing");
      continue;
    }
    if (report)
      report(reportSubject("extra", p, resolvePath(p)) + ": bound writable with device access");
    out.push_back(p);
  }
  return out;
}

std::vector<struct stat> writableIdentities(const LaunchPlan& plan) {
  std::vector<struct stat> ids;
  const auto add = [&](const std::string& path) {
    if (auto st = statPath(path)) ids.push_back(*st);
  };
  if (!plan.worktree.empty()) add(plan.worktree);
  for (const AlwaysWritable& a : kAlwaysWritable) add(a.path);
  for (const std::string& path : plan.extra) add(path);
  for (const GitPath& g : plan.git.paths) {
    struct stat st {};
    st.st_dev = g.dev;
    st.st_ino = g.ino;
    ids.push_back(st);
  }
  return ids;
}

std::optional<std::string> outsideWritable(const std::string& candidate,
                                           const std::vector<struct stat>& writable) {
  if (candidate.find('\0') != std::string::npos) return std::nullopt;
  char buf[PATH_MAX];
  if (::realpath(candidate.c_str(), buf) == nullptr) return std::nullopt;
  const std::string resolved = buf;
  // Every directory on the resolved path is a real one; if any of them, or
  // the file itself, is in the writable set, an earlier command could have
  // put the file there.
  for (std::string p = resolved;; p = parentPath(p)) {
    auto st = statPath(p);
    if (!st) return std::nullopt;
    for (const struct stat& w : writable)
      if (sameFile(*st, w)) return std::nullopt;
    if (p == "/") break;
  }
  return resolved;
}

Result<std::string> lookupBwrap(const EnvList& env, const std::vector<struct stat>& writable) {
  return lookupCommand("bwrap", env, [&](const std::string& candidate) {
    return outsideWritable(candidate, writable);
  });
}

Error fallbackBwrap(const LaunchPlan& plan, const std::vector<std::string>& cmdArgs,
                    const EnvList& env) {
  const Reporter& report = plan.report;
  auto bwrapPath = lookupBwrap(env, writableIdentities(plan));
  if (!bwrapPath)
    return bwrapPath.error().wrap("bwrap not found (and landlock unavailable)");
  auto guard = terminalGuardPipe();
  if (!guard) return guard.error().wrap("seccomp filter");
  if (report) {
    report("road: bwrap fallback (Landlock unavailable), running " + *bwrapPath);
    for (const std::string& line : landlockOutsideReach(0)) report("bwrap fallback: " + line);
    reportBind(report, "worktree", plan.worktreeGiven, "writable");
    for (const AlwaysWritable& a : kAlwaysWritable)
      reportBind(report, "always", a.path, a.device ? "writable with device access" : "writable");
  }
  const auto argv = buildBwrapArgv(plan.worktree, bindableGitPaths(plan.git.paths, report),
                                   bindableWritablePaths(plan.extra, report), guard->get(),
                                   cmdArgs);
  if (report) report("bwrap argv: " + joinQuoted(argv));
  return execFile(*bwrapPath, argv, env);
}

}  // namespace sandbox
