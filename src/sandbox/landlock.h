// Write confinement through the kernel's Landlock interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/worktree.h"

namespace sandbox {

inline constexpr std::uint32_t landlockCreateRulesetVersion = 1;

// Write file, remove dir/file and the seven make rights (ABI 1).
inline constexpr std::uint64_t landlockWriteBase = 0x1FF2;
// Each later ABI adds one right: refer, truncate, device ioctl.
inline constexpr std::uint64_t landlockWriteABI2 = landlockWriteBase | 0x2000;
inline constexpr std::uint64_t landlockWriteABI3 = landlockWriteABI2 | 0x4000;
inline constexpr std::uint64_t landlockWriteABI5 = landlockWriteABI3 | 0x8000;
// The write rights that mean anything on a file that is not a directory.
inline constexpr std::uint64_t landlockWriteFileMask = 0xC002;

// Returned, unprinted, when the kernel offers no Landlock at all.
extern const Error errLandlockUnavailable;

// The ABI version the kernel reported at start, or 0 for none.
extern int landlockSupportedABI;

// Asks the kernel for its Landlock ABI version; 0 on any failure.
int queryLandlockABI();

// The write rights a ruleset handles under `abi`.
std::uint64_t landlockWriteMaskForABI(int abi);

// The rights a rule grants: all of `writeMask` on a directory, only the
// file rights on anything else.
std::uint64_t landlockRuleMask(std::uint64_t writeMask, bool isDirectory);

// Confines the calling thread, and everything it executes from now on, so
// that writes succeed only beneath the worktree, /tmp, /dev/null and the git
// paths. errLandlockUnavailable when the kernel has no Landlock (nothing is
// changed then); any other error leaves the process unconfined but possibly
// with no-new-privileges set.
Result<void> applyLandlock(const std::string& worktreeDir,
                           const std::vector<GitPath>& gitPaths);

// Adds one rule for `path`, followed through symbolic links. A missing path
// is skipped.
Result<void> addWritePath(int rulesetFd, const std::string& path,
                          std::uint64_t writeMask);

// Adds one rule for the file or directory open as `fd`; `path` names it in
// errors.
Result<void> addWriteRule(int rulesetFd, int fd, const std::string& path,
                          std::uint64_t writeMask);

}  // namespace sandbox
