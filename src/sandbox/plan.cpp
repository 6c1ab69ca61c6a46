#include "sandbox/plan.h"

#include "sandbox/broker.h"
#include "sandbox/landlock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace sandbox {

Result<std::vector<std::string>> writableFromEnv(const EnvList& env) {
  const auto list = lookupEnv(env, kWritableVar);
  if (!list) return std::vector<std::string>{};
  auto parsed = parsePathList(*list);
  if (!parsed) return std::unexpected(parsed.error().wrap(kWritableVar));
  return parsed;
}

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

void pushElements(std::deque<std::string>& todo, std::string_view path) {
  std::deque<std::string> elems;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) elems.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  todo.insert(todo.begin(), elems.begin(), elems.end());
}

Result<std::string> readLinkFd(int fd) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
  if (n < 0) return std::unexpected(Error::os(errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return std::unexpected(Error::os(ENAMETOOLONG));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

Result<Fd> openFollowingOutside(const std::string& path, const std::vector<FileId>& writable,
                                std::string& linkInside) {
  // The directories walked so far, root first; `inside` is set for one that
  // is, or lies below, a writable place.
  struct Dir {
    Fd fd;
    bool inside;
    std::string name;
  };
  std::vector<Dir> walked;
  auto root = openAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
  if (!root) return std::unexpected(root.error());
  auto rootSt = statFd(root->get());
  if (!rootSt) return std::unexpected(rootSt.error());
  walked.push_back({std::move(*root), containsId(writable, fileIdOf(*rootSt)), ""});
  std::deque<std::string> todo;
  pushElements(todo, path);
  int links = 0;
  while (!todo.empty()) {
    const std::string elem = std::move(todo.front());
    todo.pop_front();
    if (elem == ".") continue;
    if (elem == "..") {
      if (walked.size() > 1) walked.pop_back();
      continue;
    }
    const Dir& dir = walked.back();
    const std::string name = dir.name + "/" + elem;
    auto fd = openAt(dir.fd.get(), elem, O_PATH | O_NOFOLLOW);
    if (!fd) return std::unexpected(fd.error());
    auto st = statFd(fd->get());
    if (!st) return std::unexpected(st.error());
    if (S_ISLNK(st->st_mode)) {
      if (dir.inside) {
        linkInside = name;
        return Fd();
      }
      if (++links > kMaxLinks) return std::unexpected(Error::os(ELOOP));
      auto target = readLinkFd(fd->get());
      if (!target) return std::unexpected(target.error());
      if (isAbsPath(*target)) walked.resize(1);
      pushElements(todo, *target);
      continue;
    }
    const bool inside = dir.inside || containsId(writable, fileIdOf(*st));
    walked.push_back({std::move(*fd), inside, name});
  }
  return std::move(walked.back().fd);
}

namespace {

// The worktree and the places always writable.
std::vector<FileId> baseIdentities(const LaunchPlan& plan) {
  std::vector<FileId> ids;
  if (plan.worktreeFd.get() >= 0) ids.push_back(fileIdOf(plan.worktreeSt));
  for (const AlwaysWritable& a : kAlwaysWritable)
    if (auto st = statPath(a.path)) ids.push_back(fileIdOf(*st));
  return ids;
}

void addGitIds(std::vector<FileId>& ids, const LaunchPlan& plan) {
  for (const GitPath& g : plan.git.paths) ids.push_back(g.id);
}

// Where each entry leads when the kernel looks it up, links followed:
// the places the whole list makes writable, whatever its order.
std::vector<FileId> firstLookIds(const std::vector<std::string>& extra,
                                 std::vector<std::optional<FileId>>& firstLook) {
  std::vector<FileId> ids;
  for (const std::string& name : extra) {
    auto fd = openPath(name);
    auto id = fd ? idOfFd(fd->get()) : Result<FileId>(std::unexpected(fd.error()));
    firstLook.push_back(id ? std::optional<FileId>(*id) : std::nullopt);
    if (id) ids.push_back(*id);
  }
  return ids;
}

// Opens one entry against the whole writable set `writable`; `firstLook`
// is where the first lookup found it.
ExtraEntry openExtra(std::string name, const std::vector<FileId>& writable,
                     const std::optional<FileId>& firstLook) {
  ExtraEntry e;
  e.name = std::move(name);
  std::string linkInside;
  auto fd = openFollowingOutside(e.name, writable, linkInside);
  if (!fd) {
    e.error = fd.error();
    return e;
  }
  if (fd->get() < 0) {
    e.refused = true;
    e.refusedWhy = "passes through a link inside the writable set (" + linkInside + ")";
    return e;
  }
  auto id = idOfFd(fd->get());
  if (!id) {
    e.error = id.error();
    return e;
  }
  // The set the links were judged against holds what the first lookup
  // found; anything else here changed in between.
  if (!firstLook || *firstLook != *id) {
    e.refused = true;
    e.refusedWhy = "changed while it was checked";
    return e;
  }
  auto place = descriptorPath(fd->get());
  if (!place) {
    // No longer reachable by name: nothing to bind, nothing to grant.
    e.error = place.error();
    return e;
  }
  e.fd = std::move(*fd);
  e.place = std::move(*place);
  e.id = *id;
  return e;
}

}  // namespace

std::string worktreePlace(const LaunchPlan& plan) {
  if (!plan.worktree.empty() || plan.worktreeFd.get() < 0)
    return plan.worktree.empty() ? plan.worktreeGiven : plan.worktree;
  auto place = descriptorPath(plan.worktreeFd.get());
  return place ? *place : plan.worktreeGiven;
}

std::vector<FileId> writableIdentities(const LaunchPlan& plan) {
  if (!plan.extra.empty()) return plan.writableIds;
  std::vector<FileId> ids = baseIdentities(plan);
  addGitIds(ids, plan);
  return ids;
}

LaunchPlan planLaunch(const std::string& worktreeGiven, const std::string& worktreeArg,
                      std::vector<std::string> extra, Reporter report) {
  LaunchPlan plan;
  plan.report = std::move(report);
  plan.socketBroker = brokerRuns(landlockSupportedABI);
  plan.worktreeGiven = worktreeGiven;
  if (!worktreeGiven.empty()) {
    // Opened once, from the current directory itself when relative: its
    // rule, its bind, its real place and its git paths all come from this
    // descriptor, so a name swapped meanwhile cannot split them.
    auto opened = openAt(AT_FDCWD, worktreeArg.empty() ? "." : worktreeArg, O_PATH);
    auto st = opened ? statFd(opened->get())
                     : Result<struct stat>(std::unexpected(opened.error()));
    if (st) {
      plan.worktreeFd = std::move(*opened);
      plan.worktreeSt = *st;
    } else {
      // Worded as the rule's own failure would be: it is the rule that
      // cannot be made.
      plan.worktreeError = opened ? st.error().wrap("fstat " + worktreeGiven) : st.error();
      plan.worktree = worktreeGiven;
    }
  }
  std::vector<std::optional<FileId>> firstLook;
  const std::vector<FileId> extraIds = firstLookIds(extra, firstLook);
  if (!worktreeGiven.empty()) {
    // Asked only when a linked worktree's git directory was found.
    const WritableIds writable = [&] {
      std::vector<FileId> ids = baseIdentities(plan);
      ids.insert(ids.end(), extraIds.begin(), extraIds.end());
      return ids;
    };
    if (plan.worktreeFd.get() >= 0) {
      plan.git = resolveWorktreeGitPaths(plan.worktreeFd.get(), plan.worktreeSt, worktreeGiven,
                                         writable, plan.report);
      plan.worktree = plan.git.worktree;
    } else if (plan.report) {
      plan.report("no git paths: " + worktreeGiven + ": " + plan.worktreeError->message());
    }
  }
  if (extra.empty()) return plan;
  plan.writableIds = baseIdentities(plan);
  addGitIds(plan.writableIds, plan);
  std::vector<FileId> judged = plan.writableIds;
  judged.insert(judged.end(), extraIds.begin(), extraIds.end());
  for (std::size_t i = 0; i < extra.size(); ++i) {
    ExtraEntry e = openExtra(std::move(extra[i]), judged, firstLook[i]);
    if (e.refused && plan.report)
      plan.report("extra " + e.name + ": skipped, " + e.refusedWhy);
    if (e.fd.get() >= 0) plan.writableIds.push_back(e.id);
    plan.extra.push_back(std::move(e));
  }
  return plan;
}

std::optional<std::string> planFailure(const LaunchPlan& plan) {
  for (const ExtraEntry& e : plan.extra)
    if (e.error && e.error->osCode() != ENOENT)
      return std::string(kWritableVar) + ": " + e.name + ": " + e.error->message();
  return std::nullopt;
}

}  // namespace sandbox
