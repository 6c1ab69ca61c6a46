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

// Where a file-system right is granted.
enum class LandlockGrant : std::uint8_t {
  free,      // never handled: reading and executing stay allowed everywhere
  writable,  // beneath every path of the writable set
  owned,     // beneath the worktree and the caller's extra paths only
  nowhere,   // handled, so refused everywhere, and granted on no path
};

// The kinds of path a rule goes on.
enum class LandlockPathKind : std::uint8_t { worktree, always, terminal, git, extra };

struct LandlockRight {
  std::uint64_t bit;
  const char* name;  // as the kernel's audit records print it, without "fs."
  int abi;           // the first ABI that knows it
  bool onFile;       // means something on a file that is not a directory
  LandlockGrant grant;
};

// Every file-system right this program knows. The handled mask, each
// rule's mask and the report's names all come from here: a new right is
// one more row. Device nodes are made by no one, root included. Named
// sockets made outside are reached only through the worktree and the
// caller's extra paths: /tmp, the terminal and the git paths are shared with
// programs outside that listen there and act for whoever connects.
inline constexpr LandlockRight kLandlockRights[] = {
    {1ull << 0, "execute", 1, true, LandlockGrant::free},
    {1ull << 1, "write_file", 1, true, LandlockGrant::writable},
    {1ull << 2, "read_file", 1, true, LandlockGrant::free},
    {1ull << 3, "read_dir", 1, false, LandlockGrant::free},
    {1ull << 4, "remove_dir", 1, false, LandlockGrant::writable},
    {1ull << 5, "remove_file", 1, false, LandlockGrant::writable},
    {1ull << 6, "make_char", 1, false, LandlockGrant::nowhere},
    {1ull << 7, "make_dir", 1, false, LandlockGrant::writable},
    {1ull << 8, "make_reg", 1, false, LandlockGrant::writable},
    {1ull << 9, "make_sock", 1, false, LandlockGrant::writable},
    {1ull << 10, "make_fifo", 1, false, LandlockGrant::writable},
    {1ull << 11, "make_block", 1, false, LandlockGrant::nowhere},
    {1ull << 12, "make_sym", 1, false, LandlockGrant::writable},
    {1ull << 13, "refer", 2, false, LandlockGrant::writable},
    {1ull << 14, "truncate", 3, true, LandlockGrant::writable},
    {1ull << 15, "ioctl_dev", 5, true, LandlockGrant::writable},
    {1ull << 16, "resolve_unix", 9, true, LandlockGrant::owned},
};

// The ruleset's scoped flags (ABI 6): abstract sockets made outside the
// command's domain, and signals to processes outside it, are refused.
inline constexpr std::uint64_t landlockScopeAbstractUnixSocket = 1u << 0;
inline constexpr std::uint64_t landlockScopeSignal = 1u << 1;
inline constexpr int landlockScopeABI = 6;
// The first ABI that refuses named sockets made outside (fs.resolve_unix).
inline constexpr int landlockResolveUnixABI = 9;

// The landlock_restrict_self flag (ABI 11) that sets no-new-privileges
// only when the restriction succeeds.
inline constexpr std::uint32_t landlockRestrictSelfNoNewPrivs = 1u << 4;
inline constexpr int landlockNoNewPrivsABI = 11;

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

// The rights a ruleset handles under `abi`: every right the table knows by
// then that is not free.
std::uint64_t landlockWriteMaskForABI(int abi);

// The scoped flags a ruleset sets under `abi`.
std::uint64_t landlockScopesForABI(int abi);

// The rights a rule on a directory of `kind` grants under `abi`.
std::uint64_t landlockGrantMask(int abi, LandlockPathKind kind);

// What programs outside the command's domain can still be reached for it
// under `abi` (0: the bwrap fallback), refused first, then what stays open
// and why, one clause each ("named sockets made outside stay reachable;
// that needs ABI 9").
std::vector<std::string> landlockOutsideReach(int abi);

// The names of the file-system rights in `mask`, as the kernel's audit
// records name them ("fs.write_file,fs.remove_dir"), in bit order and
// separated by commas.
std::string landlockRightNames(std::uint64_t mask);

// The rights a rule grants: all of `writeMask` on a directory, only the
// rights that mean something on a file on anything else.
std::uint64_t landlockRuleMask(std::uint64_t writeMask, bool isDirectory);

// Confines the calling thread, and everything it executes from now on, so
// that writes succeed only beneath the plan's writable set: the worktree,
// the places always writable, the git paths and the caller's extra paths,
// each when it exists. With the plan's report, each decision goes to it,
// and on kernels that can log, the kernel is asked to log the command's
// refused accesses.
// errLandlockUnavailable when the kernel has no Landlock (nothing is changed
// then); any other error leaves the process unconfined, before ABI 11
// possibly with no-new-privileges set.
Result<void> applyLandlock(const LaunchPlan& plan);

// Adds one rule for `path`, followed through symbolic links, granting
// `writeMask` as a directory's mask (landlockGrantMask). A missing path is
// skipped. With a `report`, the outcome goes to it as "KIND PATH: ...".
Result<void> addWritePath(int rulesetFd, const std::string& path,
                          std::uint64_t writeMask, const Reporter& report = {},
                          const char* kind = "");

// Adds one rule for the file or directory open as `fd`; `path` names it in
// errors and in the report.
Result<void> addWriteRule(int rulesetFd, int fd, const std::string& path,
                          std::uint64_t writeMask, const Reporter& report = {},
                          const char* kind = "");

}  // namespace sandbox
