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

Result<Fd> openFollowingOutside(const std::string& path,
                                const std::vector<struct stat>& writable,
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
  walked.push_back({std::move(*root), sameFileAsAny(*rootSt, writable), ""});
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
    const bool inside = dir.inside || sameFileAsAny(*st, writable);
    walked.push_back({std::move(*fd), inside, name});
  }
  return std::move(walked.back().fd);
}

namespace {

// The writable set without the extra entries.
std::vector<struct stat> baseIdentities(const LaunchPlan& plan) {
  std::vector<struct stat> ids;
  const auto add = [&](const std::string& path) {
    if (auto st = statPath(path)) ids.push_back(*st);
  };
  if (plan.worktreeFd.get() >= 0) ids.push_back(plan.worktreeSt);
  for (const AlwaysWritable& a : kAlwaysWritable) add(a.path);
  for (const GitPath& g : plan.git.paths) {
    struct stat st {};
    st.st_dev = g.dev;
    st.st_ino = g.ino;
    ids.push_back(st);
  }
  return ids;
}

}  // namespace

std::string worktreePlace(const LaunchPlan& plan) {
  if (!plan.worktree.empty() || plan.worktreeFd.get() < 0)
    return plan.worktree.empty() ? plan.worktreeGiven : plan.worktree;
  auto place = descriptorPath(plan.worktreeFd.get());
  return place ? *place : plan.worktreeGiven;
}

std::vector<struct stat> writableIdentities(const LaunchPlan& plan) {
  return plan.extra.empty() ? baseIdentities(plan) : plan.writableIds;
}

LaunchPlan planLaunch(const std::string& worktreeGiven, std::vector<std::string> extra,
                      Reporter report) {
  LaunchPlan plan;
  plan.report = std::move(report);
  plan.socketBroker = brokerRuns(landlockSupportedABI);
  plan.worktreeGiven = worktreeGiven;
  if (!worktreeGiven.empty()) {
    // Opened once: its rule, its real place and its git paths all come
    // from this descriptor, so a link swapped meanwhile cannot split them.
    auto opened = openPath(worktreeGiven);
    auto st = opened ? statFd(opened->get())
                     : Result<struct stat>(std::unexpected(opened.error()));
    if (st) {
      plan.worktreeFd = std::move(*opened);
      plan.worktreeSt = *st;
      plan.git = resolveWorktreeGitPaths(plan.worktreeFd.get(), *st, worktreeGiven, plan.report);
      plan.worktree = plan.git.worktree;
    } else {
      // Worded as the rule's own failure would be: it is the rule that
      // cannot be made.
      plan.worktreeError = opened ? st.error().wrap("fstat " + worktreeGiven) : st.error();
      plan.worktree = worktreeGiven;
      plan.git = resolveWorktreeGitPaths(worktreeGiven, plan.report);
    }
  }
  if (!extra.empty()) plan.writableIds = baseIdentities(plan);
  for (std::string& name : extra) {
    ExtraEntry e;
    e.name = std::move(name);
    std::string linkInside;
    auto fd = openFollowingOutside(e.name, plan.writableIds, linkInside);
    if (!fd) {
      e.error = fd.error();
    } else if (fd->get() < 0) {
      e.refused = true;
      if (plan.report)
        plan.report("extra " + e.name +
                    ": skipped, passes through a link inside the writable set (" + linkInside +
                    ")");
    } else if (auto st = statFd(fd->get()); !st) {
      e.error = st.error();
    } else if (auto place = descriptorPath(fd->get()); !place) {
      // No longer reachable by name: nothing to bind, nothing to grant.
      e.error = place.error();
    } else {
      e.fd = std::move(*fd);
      e.place = std::move(*place);
      e.dev = st->st_dev;
      e.ino = st->st_ino;
      plan.writableIds.push_back(*st);
    }
    plan.extra.push_back(std::move(e));
  }
  return plan;
}

}  // namespace sandbox
