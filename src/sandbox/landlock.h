// Write confinement through the kernel's Landlock interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/plan.h"
#include "sandbox/report.h"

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

// The landlock_restrict_self flag (ABI 7) that keeps the kernel logging
// refused accesses after the command is executed.
inline constexpr std::uint32_t landlockRestrictSelfLogNewExecOn = 1u << 1;
// The first ABI version that knows it.
inline constexpr int landlockLogABI = 7;

// Returned, unprinted, when the kernel offers no Landlock at all.
extern const Error errLandlockUnavailable;

// The ABI version the kernel reported at start, or 0 for none.
extern int landlockSupportedABI;

// Asks the kernel for its Landlock ABI version; 0 on any failure.
int queryLandlockABI();

// The write rights a ruleset handles under `abi`.
std::uint64_t landlockWriteMaskForABI(int abi);

// The names of the file-system rights in `mask`, as the kernel's audit
// records name them ("fs.write_file,fs.remove_dir"), in bit order and
// separated by commas.
std::string landlockRightNames(std::uint64_t mask);

// The rights a rule grants: all of `writeMask` on a directory, only the
// file rights on anything else.
std::uint64_t landlockRuleMask(std::uint64_t writeMask, bool isDirectory);

// Confines the calling thread, and everything it executes from now on, so
// that writes succeed only beneath the plan's writable set: the worktree,
// the places always writable, the git paths and the caller's extra paths,
// each when it exists. With the plan's report, each decision goes to it,
// and on kernels that can log, the kernel is asked to log the command's
// refused accesses.
// errLandlockUnavailable when the kernel has no Landlock (nothing is changed
// then); any other error leaves the process unconfined but possibly with
// no-new-privileges set.
Result<void> applyLandlock(const LaunchPlan& plan);

// Adds one rule for `path`, followed through symbolic links. A missing path
// is skipped. With a `report`, the outcome goes to it as "KIND PATH: ...".
Result<void> addWritePath(int rulesetFd, const std::string& path,
                          std::uint64_t writeMask, const Reporter& report = {},
                          const char* kind = "");

// Adds one rule for the file or directory open as `fd`; `path` names it in
// errors and in the report.
Result<void> addWriteRule(int rulesetFd, int fd, const std::string& path,
                          std::uint64_t writeMask, const Reporter& report = {},
                          const char* kind = "");

}  // namespace sandbox
