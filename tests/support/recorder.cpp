// Stands in for another program (copied under that program's name): writes
// the argument vector and the environment it was started with, each entry
// followed by a NUL byte, to the files "argv" and "env" in the directory
// "out" next to its own executable, and exits with status 0 (2 when it cannot record). Given
// "--seccomp N" as bwrap would be, it also reads descriptor N to its end,
// as bwrap does, and writes what it read to the file "out/seccomp"; for
// each "--bind-fd N" it writes where descriptor N leads to "out/fds".
// A compiled program, not a script: the kernel drops element 0 of the
// argument vector when it starts a "#!" script.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

bool record(const std::string& path, char** list) {
  std::string data;
  for (char** p = list; *p != nullptr; ++p) {
    data += *p;
    data += '\0';
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return close(fd) == 0 && written;
}

bool recordBytes(const std::string& path, const std::string& data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  return close(fd) == 0 && written;
}

// What descriptor `fd` holds up to its end; false when it cannot be read.
bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool recordSeccomp(const std::string& path, char** argv) {
  for (char** p = argv; *p != nullptr && p[1] != nullptr; ++p) {
    if (std::strcmp(*p, "--") == 0) return true;
    if (std::strcmp(*p, "--seccomp") != 0) continue;
    std::string data;
    return drain(std::atoi(p[1]), data) && recordBytes(path, data);
  }
  return true;
}

// Where each descriptor after "--bind-fd" leads, in order, each followed by
// a NUL byte ("closed" for one that is not open).
bool recordBindFds(const std::string& path, char** argv) {
  std::string data;
  for (char** p = argv; *p != nullptr && p[1] != nullptr; ++p) {
    if (std::strcmp(*p, "--") == 0) break;
    if (std::strcmp(*p, "--bind-fd") != 0) continue;
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + p[1];
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    data += n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("closed");
    data += '\0';
  }
  return recordBytes(path, data);
}

}  // namespace

int main(int, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof self)) return 2;
  std::string dir(self, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/'));
  dir += "/out";
  return record(dir + "/argv", argv) && record(dir + "/env", environ) &&
                 recordBindFds(dir + "/fds", argv) &&
                 recordSeccomp(dir + "/seccomp", argv)
             ? 0
             : 2;
}
