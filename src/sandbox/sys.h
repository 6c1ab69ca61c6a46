// Thin wrappers over the file and stream system calls the program makes
// most often (opening, status, descriptor names, writing to the standard
// streams): each returns an operating-system error as a value. Landlock,
// seccomp, exec and the other calls are made where they are used.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/error.h"

namespace sandbox {

// Owns one descriptor and closes it on every way out; a failed close is
// ignored, since nothing useful can follow from it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Opens `path` with O_PATH | O_CLOEXEC, following symbolic links. A path
// holding a NUL byte fails with EINVAL without reaching the kernel.
Result<Fd> openPath(const std::string& path);

// Opens `name` relative to the directory `dirFd` (or AT_FDCWD) with `flags`
// and O_CLOEXEC. A name holding a NUL byte fails with EINVAL.
Result<Fd> openAt(int dirFd, const std::string& name, int flags);

// A directory reached from `dirFd` by `name` without following a symbolic
// link at its last component, held as an O_PATH descriptor.
Result<Fd> openDirNoFollow(int dirFd, const std::string& name);

// A file's identity: what every decision about "the same file" compares,
// never a name.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

inline FileId fileIdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Whether `id` is one of `set`.
inline bool containsId(const std::vector<FileId>& set, FileId id) {
  for (const FileId& s : set)
    if (s == id) return true;
  return false;
}

// The identity of an open descriptor.
Result<FileId> idOfFd(int fd);

// The identities of the directory open as `dirFd` and of every directory
// above it, reached through "..", up to the root (included). Stops early,
// returning what it has, at a step that fails.
std::vector<FileId> idsUpward(int dirFd);

// The status of `path`, symbolic links followed (newfstatat).
Result<struct stat> statPath(const std::string& path);

// The status of an open descriptor (the fstat system call itself).
Result<struct stat> statFd(int fd);

// Where the kernel says an open descriptor lies, as an absolute path.
Result<std::string> descriptorPath(int fd);

// `path` with every symbolic link resolved, as the kernel names the object
// it leads to.
Result<std::string> resolvePath(const std::string& path);

// Writes one whole line to standard error; the outcome is ignored.
void writeStderr(std::string_view line);

// Writes text to standard output; false when not all of it was written.
bool writeStdout(std::string_view text);

}  // namespace sandbox
