#include "sandbox/bwrap.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sandbox/exec.h"
#include "sandbox/landlock.h"
#include "sandbox/seccomp.h"
#include "sandbox/sys.h"

namespace sandbox {

std::vector<std::string> buildBwrapArgv(const std::string& worktreeDir,
                                        const std::vector<std::string>& gitPaths,
                                        const std::vector<std::string>& devBindPaths,
                                        int seccompFd, const std::vector<SetEnv>& setenv,
                                        const std::string& cwd,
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
  for (const SetEnv& v : setenv) argv.insert(argv.end(), {"--setenv", v.name, v.value});
  // Without it bwrap runs the command in $HOME, or in /, when it cannot
  // enter the directory: a relative path there names another tree.
  argv.insert(argv.end(), {"--chdir", cwd});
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

std::vector<std::string> bindableWritablePaths(const std::vector<ExtraEntry>& extra,
                                               const Reporter& report) {
  std::vector<std::string> out;
  for (const ExtraEntry& e : extra) {
    if (e.refused) continue;  // reported with the plan
    // A host devpts bound over the private one would leave the private
    // multiplexer pointing at an instance it cannot open.
    if (providedByPrivateDev(e.name)) {
      if (report)
        report("extra " + e.name + ": skipped, the private /dev provides pseudo-terminals");
      continue;
    }
    // bwrap refuses a missing source; under Landlock a missing path is
    // skipped, and so it is here, as is one that cannot be opened.
    if (e.error) {
      if (report)
        report("extra " + e.name + ": skipped, " +
               (e.error->osCode() == ENOENT ? std::string("missing") : e.error->message()));
      continue;
    }
    // bwrap binds by name: the checked place, followed as bwrap will follow
    // it, must still lead to what was opened.
    auto fd = openAt(AT_FDCWD, e.place, O_PATH);
    auto st = fd ? statFd(fd->get()) : Result<struct stat>(std::unexpected(fd.error()));
    if (!st || st->st_dev != e.dev || st->st_ino != e.ino) {
      if (report) report("extra " + e.name + ": left out: changed since it was checked");
      continue;
    }
    if (report)
      report(reportSubject("extra", e.name, e.place) + ": bound writable with device access");
    out.push_back(e.place);
  }
  return out;
}

LoaderSplit splitLoaderVars(const EnvList& env) {
  LoaderSplit out;
  out.clean.reserve(env.size());
  for (const char* entry : env) {
    const std::string_view e(entry);
    const std::size_t eq = e.find('=');
    // The loader reads only entries of the form LD_NAME=VALUE.
    if (e.starts_with("LD_") && eq != std::string_view::npos) {
      out.loader.push_back({std::string(e.substr(0, eq)), std::string(e.substr(eq + 1))});
      continue;
    }
    out.clean.push_back(entry);
  }
  return out;
}

std::optional<std::string> untrustedBecause(const std::vector<PathElement>& elements) {
  if (elements.empty()) return "nothing examined";
  for (const PathElement& e : elements)
    if (e.writable) return e.path + " is writable by this launch's command";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const PathElement& e = elements[i];
    const bool last = i + 1 == elements.size();
    if (S_ISLNK(e.mode)) return e.path + " is a symbolic link: changed while examined";
    if (!last && !S_ISDIR(e.mode)) return e.path + " is not a directory";
    if (last && !S_ISREG(e.mode)) return e.path + " is not a regular file";
    if (e.owner != 0) return e.path + " is owned by uid " + std::to_string(e.owner) + ", not root";
    // A sticky bit keeps others from replacing what is there, but not from
    // adding a name that is not there yet.
    if ((e.mode & (S_IWGRP | S_IWOTH)) != 0)
      return e.path + " is writable by its group or others";
  }
  return std::nullopt;
}

Result<std::vector<PathElement>> examinePath(const std::string& resolved,
                                             const std::vector<struct stat>& writable) {
  std::vector<std::string> paths;
  for (std::string p = resolved;; p = parentPath(p)) {
    paths.push_back(p);
    if (p == "/" || !isAbsPath(p)) break;
  }
  std::vector<PathElement> out;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->c_str(), &st) != 0) return std::unexpected(Error::os(errno).wrap(*it));
    out.push_back({*it, st.st_uid, st.st_mode, sameFileAsAny(st, writable)});
  }
  return out;
}

namespace {

// Whether the current user may execute `path` as the kernel decides it.
bool executable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

Result<std::string> lookupBwrap(const std::vector<struct stat>& writable,
                                const Reporter& report) {
  const auto skip = [&](const std::string& candidate, const std::string& why) {
    if (report) report("bwrap " + candidate + ": passed over, " + why);
  };
  std::string_view dirs = kBwrapDirs;
  while (!dirs.empty()) {
    const std::size_t colon = std::min(dirs.find(':'), dirs.size());
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/bwrap";
    dirs.remove_prefix(std::min(colon + 1, dirs.size()));
    char buf[PATH_MAX];
    if (::realpath(candidate.c_str(), buf) == nullptr) {
      if (errno != ENOENT && errno != ENOTDIR) skip(candidate, Error::os(errno).message());
      continue;
    }
    const std::string resolved = buf;
    const std::string shown = resolved == candidate ? candidate : candidate + " -> " + resolved;
    // The decision is made on the resolved file, every directory above it
    // included, and that name is what is executed: links met on the way
    // play no further part.
    auto elements = examinePath(resolved, writable);
    if (!elements) {
      skip(shown, elements.error().message());
      continue;
    }
    if (auto why = untrustedBecause(*elements)) {
      skip(shown, *why);
      continue;
    }
    if (!executable(resolved)) {
      skip(shown, "not executable by this user");
      continue;
    }
    return resolved;
  }
  return std::unexpected(Error::text("no trusted bwrap in " + std::string(kBwrapDirs)));
}

Error fallbackBwrap(const LaunchPlan& plan, const std::vector<std::string>& cmdArgs,
                    const EnvList& env, const std::string& cwd) {
  const Reporter& report = plan.report;
  auto bwrapPath = lookupBwrap(writableIdentities(plan), report);
  if (!bwrapPath)
    return bwrapPath.error().wrap("bwrap not found (and landlock unavailable)");
  auto guard = terminalGuardPipe();
  if (!guard) return guard.error().wrap("seccomp filter");
  if (report) {
    report("road: bwrap fallback (Landlock unavailable), running " + *bwrapPath);
    for (const std::string& line : landlockOutsideReach(0)) report("bwrap fallback: " + line);
    report("capabilities: none kept: bwrap drops every one (--cap-drop ALL)");
    reportBind(report, "worktree", plan.worktreeGiven, "writable");
    for (const AlwaysWritable& a : kAlwaysWritable)
      reportBind(report, "always", a.path, a.device ? "writable with device access" : "writable");
  }
  // bwrap runs before any confinement: a library the loader took from a
  // writable place would run unconfined, as the caller.
  const LoaderSplit split = splitLoaderVars(env);
  const auto argv = buildBwrapArgv(worktreePlace(plan), bindableGitPaths(plan.git.paths, report),
                                   bindableWritablePaths(plan.extra, report), guard->get(),
                                   split.loader, cwd, cmdArgs);
  if (report) report("bwrap argv: " + joinQuoted(argv));
  return execFile(*bwrapPath, argv, split.clean);
}

}  // namespace sandbox
