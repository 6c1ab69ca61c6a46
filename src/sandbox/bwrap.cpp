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
#include "sandbox/warn.h"

namespace sandbox {

std::vector<std::string> buildBwrapArgv(const std::optional<BwrapBind>& worktree,
                                        const std::vector<BwrapBind>& binds, int seccompFd,
                                        const std::vector<SetEnv>& setenv,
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
  };
  if (worktree) argv.insert(argv.end(), {worktree->option, worktree->source, worktree->dest});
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
  for (const BwrapBind& b : binds) argv.insert(argv.end(), {b.option, b.source, b.dest});
  for (const SetEnv& v : setenv) argv.insert(argv.end(), {"--setenv", v.name, v.value});
  // Without it bwrap runs the command in $HOME, or in /, when it cannot
  // enter the directory: a relative path there names another tree.
  argv.insert(argv.end(), {"--chdir", cwd});
  argv.push_back("--");
  argv.insert(argv.end(), cmdArgs.begin(), cmdArgs.end());
  return argv;
}

namespace {

std::string joinQuoted(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += shellQuote(w);
  }
  return out;
}

// The candidate `i` lies in (itself or below): another that is bound or
// always writable, the earlier of two that are the same. -1 for none.
int coveringCandidate(const std::vector<BindCandidate>& c, const std::vector<bool>& usable,
                      std::size_t i) {
  for (std::size_t j = 0; j < c.size(); ++j) {
    if (j == i || !usable[j]) continue;
    if (!containsId(c[i].upward, c[j].id) && c[j].id != c[i].id) continue;
    if (c[j].id == c[i].id && j > i && c[j].kind != "always") continue;
    return static_cast<int>(j);
  }
  return -1;
}

}  // namespace

std::vector<BindChoice> chooseBinds(const std::vector<BindCandidate>& c,
                                    const std::vector<Result<FileId>>& leadsTo,
                                    const Reporter& report) {
  std::vector<bool> usable(c.size());
  for (std::size_t i = 0; i < c.size(); ++i)
    usable[i] = c[i].skipped.empty() &&
                (c[i].kind == "always" ||
                 (i < leadsTo.size() && leadsTo[i] && *leadsTo[i] == c[i].id));
  std::vector<BindChoice> out(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    const BindCandidate& b = c[i];
    const std::string subject = b.kind + " " + b.name;
    if (!b.skipped.empty()) {
      if (report) report(subject + ": skipped, " + b.skipped);
      continue;
    }
    if (b.kind == "always") {
      if (report)
        report(subject + (b.devByName ? ": bound writable with device access" : ": bound writable"));
      continue;
    }
    if (!usable[i]) {
      out[i].changed = true;
      if (report) report(subject + ": left out: changed since it was checked");
      continue;
    }
    if (const int j = coveringCandidate(c, usable, i); j >= 0) {
      if (report)
        report(subject + ": not bound again, it lies in " + c[j].kind + " " + c[j].name +
               ", writable already");
      continue;
    }
    if (b.devByName) {
      out[i].bind = BwrapBind{"--dev-bind", b.dest, b.dest};
      if (report)
        report(reportSubject(b.kind.c_str(), b.name, b.dest) +
               ": bound writable with device access");
    } else {
      out[i].bind = BwrapBind{"--bind-fd", std::to_string(b.fd), b.dest};
      if (report) report(reportSubject(b.kind.c_str(), b.name, b.dest) + ": bound writable");
    }
  }
  return out;
}

bool providedByPrivateDev(const std::string& path) {
  return path == "/dev/ptmx" || path == "/dev/pts" || path.starts_with("/dev/pts/");
}

UnsecureSplit splitUnsecureVars(const EnvList& env) {
  // The list the C library keeps for programs that run with privileges
  // (unsecvars.h), with every LD_ and MALLOC_ name besides.
  static constexpr std::string_view kUnsecure[] = {
      "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES", "LOCALDOMAIN",
      "LOCPATH", "NIS_PATH", "NLSPATH", "RESOLV_HOST_CONF", "RES_OPTIONS", "TMPDIR", "TZDIR",
  };
  UnsecureSplit out;
  out.clean.reserve(env.size());
  for (const char* entry : env) {
    const std::string_view e(entry);
    const std::size_t eq = e.find('=');
    // The C library reads only entries of the form NAME=VALUE.
    if (eq != std::string_view::npos) {
      const std::string_view name = e.substr(0, eq);
      bool unsecure = name.starts_with("LD_") || name.starts_with("MALLOC_");
      for (std::string_view u : kUnsecure) unsecure = unsecure || name == u;
      if (unsecure) {
        out.withheld.push_back({std::string(name), std::string(e.substr(eq + 1))});
        continue;
      }
    }
    out.clean.push_back(entry);
  }
  return out;
}

bool deviceNameTrusted(const std::vector<PathElement>& elements) {
  if (elements.empty()) return false;
  const PathElement& last = elements.back();
  if (!S_ISCHR(last.mode) && !S_ISBLK(last.mode)) return false;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    const PathElement& e = elements[i];
    if (e.writable || !S_ISDIR(e.mode) || e.owner != 0 || (e.mode & (S_IWGRP | S_IWOTH)) != 0)
      return false;
  }
  return true;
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
                                             const std::vector<FileId>& writable) {
  std::vector<std::string> paths;
  for (std::string p = resolved;; p = parentPath(p)) {
    paths.push_back(p);
    if (p == "/" || !isAbsPath(p)) break;
  }
  std::vector<PathElement> out;
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->c_str(), &st) != 0) return std::unexpected(Error::os(errno).wrap(*it));
    out.push_back({*it, st.st_uid, st.st_mode, containsId(writable, fileIdOf(st))});
  }
  return out;
}

namespace {

// Whether the current user may execute `path` as the kernel decides it.
bool executable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

Result<std::string> lookupBwrap(const std::vector<FileId>& writable,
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

namespace {

// Its identity and those of the directories above it: through ".." from a
// directory, from the directory named above it otherwise.
std::vector<FileId> upwardOf(int fd, const FileId& id, const std::string& place) {
  auto st = statFd(fd);
  if (st && S_ISDIR(st->st_mode)) return idsUpward(fd);
  std::vector<FileId> ids{id};
  if (auto dir = openAt(AT_FDCWD, parentPath(place), O_PATH | O_DIRECTORY)) {
    const std::vector<FileId> above = idsUpward(dir->get());
    ids.insert(ids.end(), above.begin(), above.end());
  }
  return ids;
}

// A device in a place no run can write, bound by name to keep its device
// access.
bool devBindable(int fd, const std::string& place, const std::vector<FileId>& writable) {
  auto st = statFd(fd);
  if (!st || (!S_ISCHR(st->st_mode) && !S_ISBLK(st->st_mode)) || !place.starts_with("/dev/"))
    return false;
  auto elements = examinePath(place, writable);
  return elements && deviceNameTrusted(*elements);
}

void addCandidate(std::vector<BindCandidate>& out, const char* kind, const std::string& name,
                  const std::string& dest, int fd, FileId id, bool devByName = false) {
  out.push_back({kind, name, dest, fd, id, upwardOf(fd, id, dest), devByName, ""});
}

// What each candidate's destination leads to now, followed as bwrap
// follows it.
std::vector<Result<FileId>> leadsToNow(const std::vector<BindCandidate>& candidates) {
  std::vector<Result<FileId>> out;
  out.reserve(candidates.size());
  for (const BindCandidate& c : candidates) {
    if (!c.skipped.empty() || c.kind == "always") {
      out.push_back(c.id);
      continue;
    }
    auto fd = openAt(AT_FDCWD, c.dest, O_PATH);
    out.push_back(fd ? idOfFd(fd->get()) : Result<FileId>(std::unexpected(fd.error())));
  }
  return out;
}

}  // namespace

Error fallbackBwrap(const LaunchPlan& plan, const std::vector<std::string>& cmdArgs,
                    const EnvList& env, const std::string& cwd, FallbackWhy why) {
  const Reporter& report = plan.report;
  const bool asked = why == FallbackWhy::asked;
  // A worktree that exists but cannot be opened stops the launch here as
  // it stops the Landlock road; a missing one gets nothing on either.
  if (plan.worktreeError && plan.worktreeError->osCode() != ENOENT)
    return plan.worktreeError->wrap("worktree " + plan.worktreeGiven);
  const std::vector<FileId> writable = writableIdentities(plan);
  auto bwrapPath = lookupBwrap(writable, report);
  if (!bwrapPath)
    return bwrapPath.error().wrap(asked ? "bwrap not found (and asked for by " +
                                              std::string(kFallbackVar) + "=1)"
                                        : std::string("bwrap not found (and landlock unavailable)"));
  auto guard = terminalGuardPipe();
  if (!guard) return guard.error().wrap("seccomp filter");
  if (report) {
    report("road: bwrap fallback (" +
           (asked ? std::string(kFallbackVar) + "=1, Landlock ABI " +
                        std::to_string(landlockSupportedABI) + " left unused"
                  : std::string("Landlock unavailable")) +
           "), running " + *bwrapPath);
    for (const std::string& line : landlockOutsideReach(0)) report("bwrap fallback: " + line);
    report("capabilities: none kept: bwrap drops every one (--cap-drop ALL)");
  }

  // In the order the report gives them: the worktree, the places always
  // writable, the git paths, the caller's entries.
  std::vector<BindCandidate> candidates;
  if (plan.worktreeFd.get() >= 0)
    addCandidate(candidates, "worktree", plan.worktreeGiven, worktreePlace(plan),
                 plan.worktreeFd.get(), fileIdOf(plan.worktreeSt));
  else if (plan.worktreeError)
    candidates.push_back({"worktree", plan.worktreeGiven, "", -1, {}, {}, false, "missing"});
  for (const AlwaysWritable& a : kAlwaysWritable) {
    auto fd = openPath(a.path);
    auto id = fd ? idOfFd(fd->get()) : Result<FileId>(std::unexpected(fd.error()));
    candidates.push_back({"always", a.path, a.path, -1, id.value_or(FileId{}),
                          {id.value_or(FileId{})}, a.device, id ? "" : "missing"});
  }
  for (const GitPath& g : plan.git.paths)
    addCandidate(candidates, "git path", g.name, g.name, g.fd.get(), g.id);
  for (const ExtraEntry& e : plan.extra) {
    if (e.refused) continue;  // reported with the plan
    // bwrap refuses a missing source; under Landlock a missing path is
    // skipped, and so it is here. A host devpts bound over the private one
    // would leave the private multiplexer pointing at an instance it
    // cannot open.
    if (e.error || providedByPrivateDev(e.place)) {
      candidates.push_back({"extra", e.name, e.place, -1, {}, {}, false,
                            e.error ? "missing" : "the private /dev provides pseudo-terminals"});
      continue;
    }
    addCandidate(candidates, "extra", e.name, e.place, e.fd.get(), e.id,
                 devBindable(e.fd.get(), e.place, writable));
  }

  const auto chosen = chooseBinds(candidates, leadsToNow(candidates), report);
  std::optional<BwrapBind> worktreeBind;
  std::vector<BwrapBind> binds;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (candidates[i].kind == "worktree") {
      // bwrap must bind the worktree that was checked, or nothing runs.
      if (chosen[i].changed)
        return Error::text("worktree " + plan.worktreeGiven + ": changed since it was checked");
      worktreeBind = chosen[i].bind;
      continue;
    }
    if (chosen[i].bind) binds.push_back(*chosen[i].bind);
  }
  // The descriptors reach bwrap, which closes each once bound, before the
  // command starts.
  const auto handOver = [](const BwrapBind& b) {
    if (b.option == "--bind-fd") ::fcntl(std::stoi(b.source), F_SETFD, 0);
  };
  if (worktreeBind) handOver(*worktreeBind);
  for (const BwrapBind& b : binds) handOver(b);

  // bwrap runs before any confinement: a library the loader took from a
  // writable place, or a file the C library was told to read, would act
  // unconfined, as the caller.
  const UnsecureSplit split = splitUnsecureVars(env);
  const auto argv = buildBwrapArgv(worktreeBind, binds, guard->get(), split.withheld, cwd, cmdArgs);
  if (report) report("bwrap argv: " + joinQuoted(argv));
  return execFile(*bwrapPath, argv, split.clean);
}

}  // namespace sandbox
