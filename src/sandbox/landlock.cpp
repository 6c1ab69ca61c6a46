#include "sandbox/landlock.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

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
  if (abi >= 5) return landlockWriteABI5;
  if (abi >= 3) return landlockWriteABI3;
  if (abi >= 2) return landlockWriteABI2;
  return landlockWriteBase;
}

std::uint64_t landlockRuleMask(std::uint64_t writeMask, bool isDirectory) {
  return isDirectory ? writeMask : (writeMask & landlockWriteFileMask);
}

std::string landlockRightNames(std::uint64_t mask) {
  static constexpr const char* kNames[] = {
      "execute",   "write_file", "read_file",  "read_dir",  "remove_dir",
      "remove_file", "make_char", "make_dir",  "make_reg",  "make_sock",
      "make_fifo", "make_block", "make_sym",   "refer",     "truncate",
      "ioctl_dev"};
  std::string out;
  for (std::size_t bit = 0; bit < std::size(kNames); ++bit) {
    if ((mask & (std::uint64_t{1} << bit)) == 0) continue;
    if (!out.empty()) out += ',';
    out += "fs.";
    out += kNames[bit];
  }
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
  if (report) [[unlikely]]
    report(reportSubject(kind, path, descriptorPath(fd)) + ": granted " +
           (isDirectory ? std::string("directory rights (all handled)")
                        : "file rights " + landlockRightNames(attr.allowed_access)));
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
    if (!same || !sameFile(*same, *st) || same->st_rdev != st->st_rdev) {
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
  // Required for an unprivileged process to restrict itself, and it keeps
  // set-user-ID programs from shedding the restriction.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return std::unexpected(lastOsError().wrap("prctl(PR_SET_NO_NEW_PRIVS)"));

  const std::uint64_t writeMask = landlockWriteMaskForABI(landlockSupportedABI);
  if (report) [[unlikely]]
    report("road: Landlock ABI " + std::to_string(landlockSupportedABI) +
           ", handling " + landlockRightNames(writeMask));
  const RulesetAttr attr{writeMask, 0, 0};
  const long created = ::syscall(kSysCreateRuleset, &attr, sizeof attr, 0);
  if (created < 0)
    return std::unexpected(lastOsError().wrap("landlock_create_ruleset"));
  const Fd ruleset(static_cast<int>(created));

  const auto add = [&](const std::string& path, const char* kind) -> Result<void> {
    if (auto r = addWritePath(ruleset.get(), path, writeMask, report, kind); !r)
      return std::unexpected(r.error().wrap("adding " + path + " to ruleset"));
    return {};
  };
  // The worktree's real place, found once; reported under the name the
  // caller gave.
  if (auto fd = openPath(plan.worktree); fd) {
    if (auto r = addWriteRule(ruleset.get(), fd->get(), plan.worktreeGiven, writeMask, report,
                              "worktree");
        !r)
      return std::unexpected(r.error().wrap("adding " + plan.worktreeGiven + " to ruleset"));
  } else if (fd.error().osCode() != ENOENT) {
    return std::unexpected(fd.error().wrap("adding " + plan.worktreeGiven + " to ruleset"));
  } else if (report) [[unlikely]] {
    report("worktree " + plan.worktreeGiven + ": skipped, missing");
  }
  for (const AlwaysWritable& a : kAlwaysWritable)
    if (auto r = add(a.path, "always"); !r) return r;
  addTerminalRules(ruleset.get(), writeMask, report);
  // The git paths were checked on these very descriptors: the rules go on
  // them, so nothing swapped in since can redirect a rule.
  for (const GitPath& g : plan.git.paths) {
    if (auto r = addWriteRule(ruleset.get(), g.fd.get(), g.name, writeMask, report, "git path");
        !r)
      return std::unexpected(r.error().wrap("adding " + g.name + " to ruleset"));
  }
  // The caller's own additions, on the descriptors the plan checked.
  for (const ExtraEntry& e : plan.extra) {
    if (e.refused) continue;
    Result<void> r;
    if (!e.error) {
      r = addWriteRule(ruleset.get(), e.fd.get(), e.name, writeMask, report, "extra");
    } else if (e.error->osCode() == ENOENT) {
      if (report) [[unlikely]] report("extra " + e.name + ": skipped, missing");
    } else {
      r = std::unexpected(*e.error);
    }
    if (!r) return std::unexpected(r.error().wrap("adding " + e.name + " to ruleset"));
  }

  // Logging goes on past the exec only on request: a command that keeps
  // trying what is refused would otherwise fill the audit log.
  std::uint32_t flags = 0;
  if (report) [[unlikely]] {
    if (landlockSupportedABI >= landlockLogABI) {
      flags = landlockRestrictSelfLogNewExecOn;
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
