// Stands in for another program (copied under that program's name): writes
// the argument vector and the environment it was started with, each entry
// followed by a NUL byte, to the files "argv" and "env" next to its own
// executable, and exits with status 0 (2 when it cannot record).
// A compiled program, not a script: the kernel drops element 0 of the
// argument vector when it starts a "#!" script.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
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

}  // namespace

int main(int, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof self)) return 2;
  std::string dir(self, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/'));
  return record(dir + "/argv", argv) && record(dir + "/env", environ) ? 0 : 2;
}
