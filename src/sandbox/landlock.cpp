#include "sandbox/landlock.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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
  if (abi >= 5) return landlockWriteABI5;
  if (abi >= 3) return landlockWriteABI3;
  if (abi >= 2) return landlockWriteABI2;
  return landlockWriteBase;
}

std::uint64_t landlockRuleMask(std::uint64_t writeMask, bool isDirectory) {
  return isDirectory ? writeMask : (writeMask & landlockWriteFileMask);
}

Result<void> addWritePath(int rulesetFd, const std::string& path,
                          std::uint64_t writeMask, const ExtraPath* where) {
  auto fd = openPath(path);
  if (!fd) {
    if (fd.error().osCode() == ENOENT) return {};
    return std::unexpected(fd.error());
  }
  // The check and the rule use the same descriptor, so a link swapped in
  // after the check cannot redirect the rule. A place that cannot be named
  // is not admitted.
  if (where != nullptr) {
    auto resolved = descriptorPath(fd->get());
    if (!resolved || !where->admits(*resolved)) return {};
  }
  auto st = statFd(fd->get());
  if (!st) return std::unexpected(st.error().wrap("fstat " + path));
  PathBeneathAttr attr{};
  attr.allowed_access = landlockRuleMask(writeMask, S_ISDIR(st->st_mode));
  attr.parent_fd = fd->get();
  if (::syscall(kSysAddRule, rulesetFd, kRulePathBeneath, &attr, 0) != 0)
    return std::unexpected(lastOsError().wrap("landlock_add_rule(" + path + ")"));
  return {};
}

Result<void> applyLandlock(const std::string& worktreeDir,
                           const std::vector<ExtraPath>& extraPaths) {
  if (landlockSupportedABI == 0) return std::unexpected(errLandlockUnavailable);
  // Required for an unprivileged process to restrict itself, and it keeps
  // set-user-ID programs from shedding the restriction.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return std::unexpected(lastOsError().wrap("prctl(PR_SET_NO_NEW_PRIVS)"));

  const std::uint64_t writeMask = landlockWriteMaskForABI(landlockSupportedABI);
  const RulesetAttr attr{writeMask, 0, 0};
  const long created = ::syscall(kSysCreateRuleset, &attr, sizeof attr, 0);
  if (created < 0)
    return std::unexpected(lastOsError().wrap("landlock_create_ruleset"));
  const Fd ruleset(static_cast<int>(created));

  struct Entry {
    const std::string& path;
    const ExtraPath* where;
  };
  const std::string tmp = "/tmp", devNull = "/dev/null";  // short: no allocation
  std::vector<Entry> allowedPaths = {{worktreeDir, nullptr},
                                     {tmp, nullptr},
                                     {devNull, nullptr}};
  for (const ExtraPath& e : extraPaths) allowedPaths.push_back({e.path, &e});

  for (const Entry& e : allowedPaths) {
    if (auto r = addWritePath(ruleset.get(), e.path, writeMask, e.where); !r)
      return std::unexpected(r.error().wrap("adding " + e.path + " to ruleset"));
  }
  if (::syscall(kSysRestrictSelf, ruleset.get(), 0) != 0)
    return std::unexpected(lastOsError().wrap("landlock_restrict_self"));
  return {};
}

}  // namespace sandbox
