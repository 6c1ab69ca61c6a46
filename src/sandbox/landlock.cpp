#include "sandbox/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "sandbox/sys.h"

namespace sandbox {

namespace {

constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr long kSysRestrictSelf = 446;
constexpr int kRulePathBeneath = 1;
constexpr int kErrUnavailableTag = 1;

// The kernel's landlock_ruleset_attr. Passing all three fields with size 24
// works on every ABI: a kernel with a shorter record accepts the zero tail.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};
static_assert(sizeof(RulesetAttr) == 24);

// The kernel's landlock_path_beneath_attr, which it reads as 12 packed bytes.
struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};
static_assert(sizeof(PathBeneathAttr) == 12);

Error lastOsError() { return Error::os(errno); }

}  // namespace

const Error errLandlockUnavailable =
    Error::sentinel(kErrUnavailableTag, "landlock not available on this kernel");

int landlockSupportedABI = 0;

int queryLandlockABI() {
  const long abi = ::syscall(kSysCreateRuleset, nullptr, 0,
                             landlockCreateRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

std::uint64_t landlockWriteMaskForABI(int abi) {
  std::uint64_t mask = 0;
  for (const LandlockRight& r : kLandlockRights)
    if (r.abi <= abi && r.grant != LandlockGrant::free) mask |= r.bit;
  return mask;
}

std::uint64_t landlockScopesForABI(int abi) {
  return abi >= landlockScopeABI ? landlockScopeAbstractUnixSocket | landlockScopeSignal : 0;
}

std::uint64_t landlockGrantMask(int abi, LandlockPathKind kind) {
  const bool owned = kind == LandlockPathKind::worktree || kind == LandlockPathKind::extra;
  std::uint64_t mask = 0;
  for (const LandlockRight& r : kLandlockRights)
    if (r.abi <= abi &&
        (r.grant == LandlockGrant::writable || (owned && r.grant == LandlockGrant::owned)))
      mask |= r.bit;
  return mask;
}

std::uint64_t landlockRuleMask(std::uint64_t writeMask, bool isDirectory) {
  if (isDirectory) return writeMask;
  std::uint64_t fileRights = 0;
  for (const LandlockRight& r : kLandlockRights)
    if (r.onFile) fileRights |= r.bit;
  return writeMask & fileRights;
}

std::string landlockRightNames(std::uint64_t mask) {
  std::string out;
  for (const LandlockRight& r : kLandlockRights) {
    if ((mask & r.bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += "fs.";
    out += r.name;
  }
  return out;
}

std::vector<std::string> landlockOutsideReach(int abi) {
  if (abi == 0)
    return {"signals to processes outside are refused: the command has a process namespace "
            "of its own",
            "unix sockets are refused, but for stream and seqpacket socket pairs: no "
            "abstract or named socket made outside can be reached, and the command's own "
            "socket servers need the Landlock road"};
  std::vector<std::string> out;
  if (abi >= landlockResolveUnixABI)
    out.push_back("abstract sockets made outside, signals to processes outside and named "
                  "sockets made outside are refused");
  else if (abi >= landlockScopeABI)
    out.push_back("abstract sockets made outside and signals to processes outside are refused");
  else
    out.push_back("abstract sockets made outside and signals to processes outside are refused "
                  "by the socket broker");
  if (abi >= landlockResolveUnixABI)
    out.push_back("named sockets beneath the worktree and the extra paths stay reachable");
  else
    out.push_back("named sockets made outside are refused by the socket broker, which stays "
                  "the command's parent; those beneath the worktree and the extra paths stay "
                  "reachable");
  return out;
}

Result<void> addWriteRule(int rulesetFd, int fd, const std::string& path,
                          std::uint64_t writeMask, const Reporter& report,
                          const char* kind) {
  auto st = statFd(fd);
  if (!st) return std::unexpected(st.error().wrap("fstat " + path));
  const bool isDirectory = S_ISDIR(st->st_mode);
  PathBeneathAttr attr{};
  attr.allowed_access = landlockRuleMask(writeMask, isDirectory);
  attr.parent_fd = fd;
  if (::syscall(kSysAddRule, rulesetFd, kRulePathBeneath, &attr, 0) != 0)
    return std::unexpected(lastOsError().wrap("landlock_add_rule(" + path + ")"));
  if (report) [[unlikely]] {
    std::string granted = "file rights " + landlockRightNames(attr.allowed_access);
    if (isDirectory) {
      const std::uint64_t withheld = landlockWriteMaskForABI(landlockSupportedABI) & ~writeMask;
      granted = withheld == 0 ? "directory rights (all handled)"
                              : "directory rights (all handled but " +
                                    landlockRightNames(withheld) + ")";
    }
    report(reportSubject(kind, path, descriptorPath(fd)) + ": granted " + granted);
  }
  return {};
}

Result<void> addWritePath(int rulesetFd, const std::string& path,
                          std::uint64_t writeMask, const Reporter& report,
                          const char* kind) {
  auto fd = openPath(path);
  if (!fd) {
    if (fd.error().osCode() == ENOENT) {
      if (report) [[unlikely]] report(std::string(kind) + " " + path + ": skipped, missing");
      return {};
    }
    return std::unexpected(fd.error());
  }
  return addWriteRule(rulesetFd, fd->get(), path, writeMask, report, kind);
}

namespace {

// The terminal devices that only lead elsewhere: /dev/tty, /dev/console and
// the multiplexer /dev/ptmx, whose opening makes a new pseudo-terminal.
constexpr unsigned kTtyAuxMajor = 5;

// The caller's terminal, reachable by name as it is outside, so that a
// program that reopens it (a pager reading keys, a password prompt) can
// set it up: /dev/tty while the launcher has a controlling terminal, and
// the terminal device each standard stream already is, which the caller
// handed over with it. No other terminal is named. Whatever goes wrong here
// leaves the terminal out and the command runs without it.
void addTerminalRules(int rulesetFd, std::uint64_t writeMask, const Reporter& report) {
  static const std::string devTty = "/dev/tty";
  // Only a real open tells whether there is a controlling terminal; the
  // rule goes on that very descriptor.
  const int tty = ::open(devTty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty < 0) {
    const int code = errno;
    if (report) [[unlikely]]
      report("terminal " + devTty + ": skipped, " +
             (code == ENXIO ? std::string("no controlling terminal") : Error::os(code).message()));
  } else {
    const Fd held(tty);
    const auto st = statFd(tty);
    if (st && S_ISCHR(st->st_mode) && st->st_rdev == makedev(kTtyAuxMajor, 0)) {
      if (auto r = addWriteRule(rulesetFd, tty, devTty, writeMask, report, "terminal");
          !r && report) [[unlikely]]
        report("terminal " + devTty + ": skipped, " + r.error().message());
    } else if (report) [[unlikely]] {
      report("terminal " + devTty + ": skipped, not the terminal device");
    }
  }

  dev_t granted[3];
  std::size_t grantedCount = 0;
  for (int stream = 0; stream <= 2; ++stream) {
    const auto st = statFd(stream);
    if (!st || !S_ISCHR(st->st_mode) || major(st->st_rdev) == kTtyAuxMajor ||
        !::isatty(stream))
      continue;
    if (std::find(granted, granted + grantedCount, st->st_rdev) != granted + grantedCount)
      continue;
    const std::string name = "standard stream " + std::to_string(stream);
    const auto skip = [&](const std::string& why) {
      if (report) [[unlikely]] report("terminal " + name + ": skipped, " + why);
    };
    // The stream's own file, reached through its descriptor rather than a
    // name that could lead elsewhere by now.
    auto fd = openPath("/proc/self/fd/" + std::to_string(stream));
    if (!fd) {
      skip(fd.error().message());
      continue;
    }
    const auto same = statFd(fd->get());
    if (!same || fileIdOf(*same) != fileIdOf(*st) || same->st_rdev != st->st_rdev) {
      skip("not the same file through its descriptor");
      continue;
    }
    if (auto r = addWriteRule(rulesetFd, fd->get(), name, writeMask, report, "terminal"); !r) {
      skip(r.error().message());
      continue;
    }
    granted[grantedCount++] = st->st_rdev;
  }
}

}  // namespace

Result<void> applyLandlock(const LaunchPlan& plan) {
  if (landlockSupportedABI == 0) return std::unexpected(errLandlockUnavailable);
  const Reporter& report = plan.report;
  const int abi = landlockSupportedABI;
  // No-new-privileges is required for an unprivileged process to restrict
  // itself, and it keeps set-user-ID programs from shedding the
  // restriction. From ABI 11 the kernel sets it with the restriction, so a
  // failed one leaves nothing set.
  const bool noNewPrivsByFlag = abi >= landlockNoNewPrivsABI;
  if (!noNewPrivsByFlag && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return std::unexpected(lastOsError().wrap("prctl(PR_SET_NO_NEW_PRIVS)"));

  const std::uint64_t handledMask = landlockWriteMaskForABI(abi);
  const std::string abiName = "Landlock ABI " + std::to_string(abi);
  if (report) [[unlikely]] {
    report("road: " + abiName + ", handling " + landlockRightNames(handledMask));
    for (const std::string& line : landlockOutsideReach(abi)) report(abiName + ": " + line);
    report(noNewPrivsByFlag ? "no-new-privileges: set by the kernel with the restriction"
                            : "no-new-privileges: set before restricting; the kernel sets it "
                              "with the restriction from ABI 11");
  }
  const RulesetAttr attr{handledMask, 0, landlockScopesForABI(abi)};
  const long created = ::syscall(kSysCreateRuleset, &attr, sizeof attr, 0);
  if (created < 0)
    return std::unexpected(lastOsError().wrap("landlock_create_ruleset"));
  const Fd ruleset(static_cast<int>(created));

  const std::uint64_t worktreeMask = landlockGrantMask(abi, LandlockPathKind::worktree);
  const std::uint64_t alwaysMask = landlockGrantMask(abi, LandlockPathKind::always);
  const std::uint64_t gitMask = landlockGrantMask(abi, LandlockPathKind::git);
  const std::uint64_t extraMask = landlockGrantMask(abi, LandlockPathKind::extra);
  const auto add = [&](const std::string& path, std::uint64_t writeMask,
                       const char* kind) -> Result<void> {
    if (auto r = addWritePath(ruleset.get(), path, writeMask, report, kind); !r)
      return std::unexpected(r.error().wrap("adding " + path + " to ruleset"));
    return {};
  };
  // The worktree's real place, found once; reported under the name the
  // caller gave.
  if (plan.worktreeFd.get() >= 0) {
    if (auto r = addWriteRule(ruleset.get(), plan.worktreeFd.get(), plan.worktreeGiven,
                              worktreeMask, report, "worktree");
        !r)
      return std::unexpected(r.error().wrap("adding " + plan.worktreeGiven + " to ruleset"));
  } else if (plan.worktreeError && plan.worktreeError->osCode() != ENOENT) {
    return std::unexpected(plan.worktreeError->wrap("adding " + plan.worktreeGiven + " to ruleset"));
  } else if (report && plan.worktreeError) [[unlikely]] {
    report("worktree " + plan.worktreeGiven + ": skipped, missing");
  }
  for (const AlwaysWritable& a : kAlwaysWritable)
    if (auto r = add(a.path, alwaysMask, "always"); !r) return r;
  addTerminalRules(ruleset.get(), landlockGrantMask(abi, LandlockPathKind::terminal), report);
  // The git paths were checked on these very descriptors: the rules go on
  // them, so nothing swapped in since can redirect a rule.
  for (const GitPath& g : plan.git.paths) {
    if (auto r = addWriteRule(ruleset.get(), g.fd.get(), g.name, gitMask, report, "git path");
        !r)
      return std::unexpected(r.error().wrap("adding " + g.name + " to ruleset"));
  }
  // The caller's own additions, on the descriptors the plan checked.
  for (const ExtraEntry& e : plan.extra) {
    if (e.refused) continue;
    Result<void> r;
    if (!e.error) {
      r = addWriteRule(ruleset.get(), e.fd.get(), e.name, extraMask, report, "extra");
    } else if (e.error->osCode() == ENOENT) {
      if (report) [[unlikely]] report("extra " + e.name + ": skipped, missing");
    } else {
      r = std::unexpected(*e.error);
    }
    if (!r) return std::unexpected(r.error().wrap("adding " + e.name + " to ruleset"));
  }

  // Logging goes on past the exec only on request: a command that keeps
  // trying what is refused would otherwise fill the audit log.
  std::uint32_t flags = noNewPrivsByFlag ? landlockRestrictSelfNoNewPrivs : 0;
  if (report) [[unlikely]] {
    if (abi >= landlockLogABI) {
      flags |= landlockRestrictSelfLogNewExecOn;
      report("refused accesses of the command go to the kernel's audit log "
             "(when auditing is on)");
    } else {
      report("refused accesses cannot be logged: that needs Landlock ABI " +
             std::to_string(landlockLogABI));
    }
  }
  if (::syscall(kSysRestrictSelf, ruleset.get(), flags) != 0)
    return std::unexpected(lastOsError().wrap("landlock_restrict_self"));
  return {};
}

}  // namespace sandbox
