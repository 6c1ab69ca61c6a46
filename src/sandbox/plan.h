// What one launch makes writable, decided once before either road is
// taken: both roads, --version and the debug report work from it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/error.h"
#include "sandbox/paths.h"
#include "sandbox/report.h"
#include "sandbox/sys.h"
#include "sandbox/worktree.h"

namespace sandbox {

// Writable on every launch, whatever the worktree. `device` marks the one
// that must keep device access (bwrap binds it with --dev-bind).
struct AlwaysWritable {
  const char* path;
  bool device;
};
inline constexpr std::array<AlwaysWritable, 2> kAlwaysWritable{{
    {"/tmp", false},
    {"/dev/null", true},
}};

// The variable a caller lists extra writable paths in, colon-separated.
inline constexpr std::string_view kWritableVar = "MIRVAK_SANDBOX_WRITABLE";

// One of the caller's extra writable paths. Every entry is first looked up
// as the kernel would (links followed) to learn the whole writable set;
// then each is opened again one element at a time, following a link only
// where the directory holding it lies outside that whole set (the worktree,
// kAlwaysWritable, the git paths and every entry, whatever the order of the
// list): a confined command could have made such a link lead anywhere. Both
// roads use what was opened: Landlock puts its rule on `fd`, bwrap binds
// `fd`.
struct ExtraEntry {
  // As listed: absolute, not cleaned ("a/link/../b" is not "a/b").
  std::string name;
  // The place, opened with O_PATH; not valid when `error` is set or the
  // entry was refused.
  Fd fd;
  // Where `fd` lies, as the kernel names it, and its identity.
  std::string place;
  FileId id;
  // What kept it from being opened (ENOENT: missing); nothing otherwise.
  std::optional<Error> error;
  // Left out, and reported so when the plan was made: it is or passes
  // through a link inside the writable set, or it changed between the two
  // lookups. `refusedWhy` says which.
  bool refused = false;
  std::string refusedWhy;
};

// Opens the absolute path `path` one element at a time, following a
// symbolic link only where the directory holding it lies outside every
// place in `writable` and below none of them. `linkInside` receives the
// name of the first link refused; the result is then an empty Fd.
Result<Fd> openFollowingOutside(const std::string& path, const std::vector<FileId>& writable,
                                std::string& linkInside);

struct LaunchPlan {
  // The worktree as the caller named it, made absolute and clean; empty when
  // the plan serves --version. Only for reports and for naming the current
  // directory: the worktree itself is opened from the argument as given.
  std::string worktreeGiven;
  // The worktree opened once (O_PATH, links followed), with its status:
  // the Landlock rule, the bwrap bind, the git paths and the real place all
  // come from this descriptor. Not valid when it could not be opened;
  // `worktreeError` then says why (ENOENT: missing, which gets nothing on
  // either road).
  Fd worktreeFd;
  struct stat worktreeSt {};
  std::optional<Error> worktreeError;
  // Its real place, every link resolved, as far as it was needed to decide
  // the git paths; empty when nothing needed it yet. worktreePlace() gives
  // it in every case.
  std::string worktree;
  // The git metadata the worktree needs, decided on opened descriptors.
  WorktreeGit git;
  // The caller's extra writable paths, in the order listed, each checked.
  std::vector<ExtraEntry> extra;
  // The identities of the writable set, worked out only when there are
  // extra entries to check (the Landlock road needs them for nothing
  // else); writableIdentities() gives them in every case.
  std::vector<FileId> writableIds;
  // Where decisions go when the caller asked for a report; empty otherwise.
  Reporter report;
  // Whether the socket broker runs (Landlock ABI 1 to 8): the launcher
  // then stays the command's parent.
  bool socketBroker = false;
};

// The worktree's real place: what both roads confine. The name as given
// when the worktree could not be opened or the kernel cannot name it.
std::string worktreePlace(const LaunchPlan& plan);

// The caller's extra writable paths from `env`; an entry that is not
// absolute is an error naming the variable.
Result<std::vector<std::string>> writableFromEnv(const EnvList& env);

// The identities of the plan's writable set (the worktree, kAlwaysWritable,
// the git paths, the extra entries kept): nothing found inside them is
// trusted, since an earlier confined command could have put it there.
std::vector<FileId> writableIdentities(const LaunchPlan& plan);

// The plan for running in the worktree `worktreeArg`, opened as given
// (relative to the current directory when relative, "" meaning the current
// directory itself; none at all when `worktreeGiven` is empty), named
// `worktreeGiven` (absolute, clean) in reports, with the caller's `extra`
// paths.
LaunchPlan planLaunch(const std::string& worktreeGiven, const std::string& worktreeArg,
                      std::vector<std::string> extra, Reporter report);

// The plan's first mistake that must stop the launch on either road: an
// extra entry the caller listed that cannot be opened for a reason other
// than being missing. Nothing when there is none.
std::optional<std::string> planFailure(const LaunchPlan& plan);

}  // namespace sandbox
