#include "sandbox/landlock.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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
