// loadprobe INSIDE OUTSIDE
//   Creates and removes a file in directory INSIDE, tries to create one in
//   directory OUTSIDE, and prints one line:
//     inside=OK outside=EACCES fds=0,1,2,3
//   (each outcome "OK" or the error's name; fds lists /proc/self/fd, the
//   listing's own descriptor included). Exits 0.
// loadprobe repeat N PROG ARG...
//   Runs PROG N times, one after another, with standard output and error
//   captured, and compares every run with the first. Prints two lines:
//     runs=N alike=K status=S stdout="..." stderr="..."
//     maxrss=MIN MAX
//   where K counts the runs whose status and output equal the first run's,
//   S, stdout and stderr are the first run's (escaped), and MIN and MAX bound
//   the runs' peak resident set sizes in KB. Then, if a run differed, a third
//   line describes the first that did. Exits 0 unless it could not run.
//   Each run is forked from this small process, so its peak size is that of
//   PROG and what PROG becomes, not that of a large parent.
// Static and made of plain system calls, so that thousands of launches spend
// their time in the program under test.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string outcome(int rc) {
  if (rc >= 0) return "OK";
  const char* name = strerrorname_np(errno);
  return name ? name : "errno" + std::to_string(errno);
}

std::string tryCreate(const std::string& dir, bool remove) {
  const std::string path = dir + "/loadprobe." + std::to_string(getpid());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const std::string result = outcome(fd);
  if (fd >= 0) {
    close(fd);
    if (remove) unlink(path.c_str());
  }
  return result;
}

std::string openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return "unreadable";
  std::vector<int> fds;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += (out.empty() ? "" : ",") + std::to_string(fd);
  return out;
}

struct Run {
  int status = -1;  // exit status, or 128 + the signal that killed it
  std::string out, err;
  long maxRssKb = 0;
  bool operator==(const Run& o) const {
    return status == o.status && out == o.out && err == o.err;
  }
};

bool runOnce(char** argv, Run& r) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(errPipe, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execv(argv[0], argv);
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (&p == &fds[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return false;
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.maxRssKb = usage.ru_maxrss;
  return true;
}

std::string quoted(const std::string& s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    if (c == '\n') {
      q += "\\n";
    } else if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      q += hex;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

std::string describe(const Run& r) {
  return "status=" + std::to_string(r.status) + " stdout=" + quoted(r.out) +
         " stderr=" + quoted(r.err);
}

int repeat(long n, char** argv) {
  Run first;
  long alike = 0, minRss = LONG_MAX, maxRss = 0;
  std::string difference;
  for (long i = 0; i < n; ++i) {
    Run r;
    if (!runOnce(argv, r)) {
      std::perror("loadprobe repeat");
      return 2;
    }
    if (i == 0) first = r;
    if (r == first) {
      ++alike;
    } else if (difference.empty()) {
      difference = "run " + std::to_string(i) + " differs: " + describe(r) + "\n";
    }
    minRss = std::min(minRss, r.maxRssKb);
    maxRss = std::max(maxRss, r.maxRssKb);
  }
  const std::string report = "runs=" + std::to_string(n) + " alike=" + std::to_string(alike) +
                             " " + describe(first) + "\nmaxrss=" + std::to_string(minRss) +
                             " " + std::to_string(maxRss) + "\n" + difference;
  return write(1, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "repeat") == 0) {
    const long n = std::atol(argv[2]);
    if (n > 0) return repeat(n, argv + 3);
  } else if (argc == 3) {
    const std::string line = "inside=" + tryCreate(argv[1], true) +
                             " outside=" + tryCreate(argv[2], false) +
                             " fds=" + openDescriptors() + "\n";
    return write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: loadprobe INSIDE OUTSIDE | loadprobe repeat N PROG ARG...\n");
  return 2;
}
