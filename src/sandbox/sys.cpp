#include "sandbox/sys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sandbox {

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

bool holdsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

Result<Fd> openAt(int dirFd, const std::string& name, int flags) {
  if (holdsNul(name)) return std::unexpected(Error::os(EINVAL));
  const int fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::os(errno));
  return Fd(fd);
}

Result<Fd> openPath(const std::string& path) { return openAt(AT_FDCWD, path, O_PATH); }

Result<Fd> openDirNoFollow(int dirFd, const std::string& name) {
  // With O_PATH and O_NOFOLLOW a final link would be opened as the link
  // itself; O_DIRECTORY turns that into ENOTDIR.
  return openAt(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW);
}

Result<struct stat> statPath(const std::string& path) {
  if (holdsNul(path)) return std::unexpected(Error::os(EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::os(errno));
  return st;
}

Result<struct stat> statFd(int fd) {
  // The C library routes fstat through newfstatat; call fstat by number so
  // the descriptor is what the kernel looks at.
  struct stat st {};
  if (::syscall(SYS_fstat, fd, &st) != 0) return std::unexpected(Error::os(errno));
  return st;
}

Result<FileId> idOfFd(int fd) {
  auto st = statFd(fd);
  if (!st) return std::unexpected(st.error());
  return fileIdOf(*st);
}

std::vector<FileId> idsUpward(int dirFd) {
  std::vector<FileId> ids;
  auto self = idOfFd(dirFd);
  if (!self) return ids;
  ids.push_back(*self);
  Fd held;
  int at = dirFd;
  // As deep as a path can go; a longer walk means the tree moved under it.
  for (int depth = 0; depth < 4096; ++depth) {
    auto up = openAt(at, "..", O_PATH | O_DIRECTORY);
    if (!up) break;
    auto id = idOfFd(up->get());
    if (!id || *id == ids.back()) break;  // the root is its own parent
    ids.push_back(*id);
    held = std::move(*up);
    at = held.get();
  }
  return ids;
}

Result<std::string> descriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(Error::os(errno));
  if (static_cast<std::size_t>(n) >= buf.size())
    return std::unexpected(Error::os(ENAMETOOLONG));
  buf.resize(static_cast<std::size_t>(n));
  // An object that is no longer reachable is named with a suffix or without
  // a leading "/"; neither names a place.
  if (buf.empty() || buf.front() != '/' || buf.ends_with(" (deleted)"))
    return std::unexpected(Error::os(ENOENT));
  return buf;
}

Result<std::string> resolvePath(const std::string& path) {
  auto fd = openPath(path);
  if (!fd) return std::unexpected(fd.error());
  return descriptorPath(fd->get());
}

namespace {

// Writes all of `text`, or as much as the reader takes. A reader that went
// away must not turn the status into a death by SIGPIPE: the signal is held
// while writing and one this write raised is taken back, so the command
// still inherits the caller's mask and pending signals.
bool writeAll(int fd, std::string_view text) {
  sigset_t pipeSet, saved, pendingBefore;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipeSet, &saved);
  sigpending(&pendingBefore);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!sigismember(&pendingBefore, SIGPIPE)) {
    const timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return text.empty();
}

}  // namespace

void writeStderr(std::string_view line) { writeAll(STDERR_FILENO, line); }

bool writeStdout(std::string_view text) { return writeAll(STDOUT_FILENO, text); }

}  // namespace sandbox
