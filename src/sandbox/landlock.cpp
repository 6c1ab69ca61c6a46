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

Result<void> addWriteRule(int rulesetFd, int fd, const std::string& path,
                          std::uint64_t writeMask) {
  auto st = statFd(fd);
  if (!st) return std::unexpected(st.error().wrap("fstat " + path));
  PathBeneathAttr attr{};
  attr.allowed_access = landlockRuleMask(writeMask, S_ISDIR(st->st_mode));
  attr.parent_fd = fd;
  if (::syscall(kSysAddRule, rulesetFd, kRulePathBeneath, &attr, 0) != 0)
    return std::unexpected(lastOsError().wrap("landlock_add_rule(" + path + ")"));
  return {};
}

Result<void> addWritePath(int rulesetFd, const std::string& path,
                          std::uint64_t writeMask) {
  auto fd = openPath(path);
  if (!fd) {
    if (fd.error().osCode() == ENOENT) return {};
    return std::unexpected(fd.error());
  }
  return addWriteRule(rulesetFd, fd->get(), path, writeMask);
}

Result<void> applyLandlock(const std::string& worktreeDir,
                           const std::vector<GitPath>& gitPaths) {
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

  for (const std::string& path : {worktreeDir, std::string("/tmp"), std::string("/dev/null")}) {
    if (auto r = addWritePath(ruleset.get(), path, writeMask); !r)
      return std::unexpected(r.error().wrap("adding " + path + " to ruleset"));
  }
  // The git paths were checked on these very descriptors: the rules go on
  // them, so nothing swapped in since can redirect a rule.
  for (const GitPath& g : gitPaths) {
    if (auto r = addWriteRule(ruleset.get(), g.fd.get(), g.name, writeMask); !r)
      return std::unexpected(r.error().wrap("adding " + g.name + " to ruleset"));
  }
  if (::syscall(kSysRestrictSelf, ruleset.get(), 0) != 0)
    return std::unexpected(lastOsError().wrap("landlock_restrict_self"));
  return {};
}

}  // namespace sandbox
