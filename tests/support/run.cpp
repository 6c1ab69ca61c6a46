#include "support/run.h"

#include <fcntl.h>
#include <limits.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace testing_support {

namespace {

// Polls both pipes together, so a program that fills one while the other stays open cannot block
// for good. Closes both descriptors as their ends are reached, so the caller must not close them
// again.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        // poll() skips negative descriptors, so the finished pipe no longer wakes the loop while
        // the other is still read.
        fds[k].fd = -1;
        --open;
      }
    }
  }
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  // The result is ignored and 0 returned because any other value would stop the walk and leave the
  // rest of the tree behind.
  remove(path);
  return 0;
}

void removeTree(const std::string& path) {
  // FTW_DEPTH visits a directory after its content, when it can be removed; FTW_PHYS removes
  // symbolic links themselves instead of walking into what they point to.
  nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The directory the built programs are copied into. It is removed with its
// content when this process exits, after a failed test as after a passed
// one; a forked child that ends with exit() rather than _exit() must not
// take it away from its parent.
class SharedDir {
 public:
  SharedDir() : owner_(getpid()) {
    char tmpl[] = "/var/tmp/mirvak-bin.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    // mkdtemp() makes the directory with mode 0700, which would keep nobody from reaching the
    // programs in it.
    chmod(tmpl, 0755);
    path_ = tmpl;
  }
  ~SharedDir() {
    if (getpid() == owner_) removeTree(path_);
  }
  SharedDir(const SharedDir&) = delete;
  SharedDir& operator=(const SharedDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  pid_t owner_;
  std::string path_;
};

std::string copyToShared(const std::string& from, const std::string& name) {
  // One directory serves every call: it is made on the first one and destroyed at normal process
  // exit.
  static const SharedDir dir;
  const std::string to = dir.path() + "/" + name;
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  // Flushes the copy and gives up the write descriptor; executing a file still open for writing
  // fails with ETXTBSY.
  out.close();
  chmod(to.c_str(), 0755);
  return to;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  std::vector<std::string> envStore = options.env ? *options.env : std::vector<std::string>{};
  // These hold bare pointers into argv and envStore, which must stay unchanged until the child has
  // called execve().
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : envStore) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const std::string file = options.file.empty() ? argv.at(0) : options.file;

  int outPipe[2], errPipe[2];
  // Close-on-exec drops the original pipe ends at execve(), while the dup2() copies on 1 and 2
  // lack the flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // No terminal reaches the program, whether the tests run on one or not:
    // the launcher grants the caller's terminal, and what it reports and
    // allows would otherwise depend on where the tests were started.
    const int devNull = open("/dev/null", O_RDONLY);
    // The exit codes tell which preparation failed: 121 standard input or session, 122 mounts, 123
    // execve(), 124 working directory, 125 ids. They arrive in RunResult::status like a program's
    // own code.
    if (devNull < 0 || dup2(devNull, 0) < 0 || setsid() < 0) _exit(121);
    if (devNull > 0) close(devNull);
    if (!options.binds.empty() || !options.root.empty()) {
      // A new namespace starts with the propagation of the old one, so "/" is made private first;
      // otherwise later mounts could spread back to the machine.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(122);
    }
    if (!options.root.empty()) {
      const std::string& r = options.root;
      // pivot_root needs the new root to be a mount point, and binding the directory onto itself
      // makes it one.
      if (mount(r.c_str(), r.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(122);
      for (const char* dir : {"/dev", "/proc", "/tmp", "/var/tmp"})
        if (mount(dir, (r + dir).c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(122);
      // With "." for both arguments the old root ends up stacked over the new one at the same
      // place, so detaching "." removes the old root and needs no directory to hold it.
      if (chdir(r.c_str()) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 ||
          umount2(".", MNT_DETACH) != 0 || chdir("/") != 0)
        _exit(122);
    }
    if (!options.binds.empty()) {
      // Runs after the pivot, so both source and target are looked up in the new root. Later binds
      // see the effect of earlier ones.
      for (const auto& [source, target] : options.binds)
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(122);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(124);
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (options.asNobody &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(125);
    // The build tree may sit where nobody cannot enter; a user stands in a
    // directory of its own reach, or the fallback's bwrap refuses to start.
    // "." itself may be open to it while a directory above is not, and bwrap
    // enters the directory by its whole name.
    if (options.asNobody && options.cwd.empty()) {
      char here[PATH_MAX];
      if ((getcwd(here, sizeof here) == nullptr || access(here, X_OK) != 0) && chdir("/") != 0)
        _exit(124);
    }
    // An env that is set but empty gives the program no variables at all; only an unset one passes
    // on ours.
    execve(file.c_str(), av.data(), options.env ? ev.data() : environ);
    _exit(123);
  }
  // The parent's write ends must go before draining, or the pipes would never report their end.
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult r;
  // Draining comes before waiting, since a program blocked on a full pipe would never exit. It
  // also lasts until any descendants holding the pipes have closed them.
  drain(outPipe[0], errPipe[0], r.out, r.err);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

const std::string& sandboxBin() {
  static const std::string path = copyToShared(MIRVAK_BIN, "mirvak-sandbox");
  return path;
}

const std::string& failsysBin() {
  static const std::string path = copyToShared(FAILSYS_BIN, "failsys");
  return path;
}

const std::string& netprobeBin() {
  static const std::string path = copyToShared(NETPROBE_BIN, "netprobe");
  return path;
}

const std::string& trysysBin() {
  static const std::string path = copyToShared(TRYSYS_BIN, "trysys");
  return path;
}

const std::string& ttyprobeBin() {
  static const std::string path = copyToShared(TTYPROBE_BIN, "ttyprobe");
  return path;
}

const std::string& loadprobeBin() {
  static const std::string path = copyToShared(LOADPROBE_BIN, "loadprobe");
  return path;
}

std::vector<std::string> withBin(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {sandboxBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> withFailsys(const std::vector<std::string>& rules,
                                     const std::vector<std::string>& argv) {
  std::vector<std::string> out = {failsysBin()};
  out.insert(out.end(), rules.begin(), rules.end());
  // Ends the rules, so that failsys can tell them from the command.
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

const char* roadName(Road road) {
  return road == Road::landlock ? "landlock" : "bwrap fallback";
}

std::vector<std::string> onRoad(Road road, const std::vector<std::string>& argv) {
  // For the fallback, {"prog", "x"} becomes {failsys path, "444=38", "--", "prog", "x"}.
  return road == Road::landlock ? argv : withFailsys({"444=38"}, argv);
}

const char* refusal(Road road) {
  return road == Road::landlock ? "Permission denied" : "Read-only file system";
}

TempDir::TempDir(bool ownedByNobody, Under under) {
  std::string tmpl = under == Under::tmp ? "/tmp" : "/var/tmp";
  tmpl += "/mirvak-test.XXXXXX";
  // Replaces the X's in place, so the string keeps its length and then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
  chmod(path_.c_str(), 0755);
  if (ownedByNobody && chown(path_.c_str(), kNobody, kNobody) != 0) std::abort();
}

TempDir::~TempDir() { removeTree(path_); }

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Plain reads: a file under /proc whose process ends midway fails the read
// (ESRCH), which a stream would throw out of the caller as an exception.
std::optional<std::string> readFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  // n is 0 at the end of the file and negative after a failed read; in the latter case the part
  // already read is discarded.
  if (n < 0) return std::nullopt;
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat() does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void sh(const std::string& script) {
  const RunResult r = run({"/bin/sh", "-c", script});
  ASSERT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
}

void chownNobody(const std::string& path) {
  // The quotes let the path contain blanks; it must not contain a single quote itself.
  sh("chown -R " + std::to_string(kNobody) + ":" + std::to_string(kNobody) + " '" + path + "'");
}

bool runningAsRoot() { return geteuid() == 0; }

const std::string& standInDir() {
  static const std::string dir = exists("/usr/local/sbin") ? "/usr/local/sbin" : "/usr/local/bin";
  return dir;
}

std::pair<std::string, std::string> hideSystemBwrap() { return {"/dev/null", "/usr/bin/bwrap"}; }

RecordingBwrap::RecordingBwrap() {
  // The recorder writes to "out" beside its own executable, so the copy and that directory must
  // share a parent. A failed copy throws.
  std::filesystem::copy_file(RECORDER_BIN, dir_ / "bwrap");
  chmod((dir_ / "bwrap").c_str(), 0755);
  mkdir((dir_ / "out").c_str(), 0777);
  // mkdir() applies the umask to its mode; chmod() sets the full 0777, so a run as nobody can
  // record too.
  chmod((dir_ / "out").c_str(), 0777);
}

std::optional<std::string> RecordingBwrap::seccomp() const {
  return readFile(dir_ / "out/seccomp");
}

std::string RecordingBwrap::seccompFd() const {
  const auto a = argv();
  // Looks at one fixed position only: a "--seccomp" anywhere else, a shorter vector or a missing
  // recording gives "".
  return a && a->size() > 24 && (*a)[23] == "--seccomp" ? (*a)[24] : "";
}

std::optional<std::vector<std::string>> RecordingBwrap::argv() const {
  auto argv = entries("argv");
  const auto fds = entries("fds");
  // Without a descriptor list the vector is returned with its numbers as they were, or as nothing
  // if it is missing too.
  if (!argv || !fds) return argv;
  std::size_t next = 0;
  // Stops at "--" as the recorder does, so that entry k of "fds" belongs to the k-th "--bind-fd".
  // For example {"--bind-fd", "7"} with the first entry "/srv" becomes {"--bind-fd", "fd=/srv"}.
  for (std::size_t i = 0; i + 1 < argv->size() && (*argv)[i] != "--"; ++i)
    if ((*argv)[i] == "--bind-fd" && next < fds->size()) (*argv)[i + 1] = "fd=" + (*fds)[next++];
  return argv;
}

std::optional<std::vector<std::string>> RecordingBwrap::entries(const std::string& name) const {
  const auto data = readFile(dir_ / ("out/" + name));
  if (!data) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each NUL closes one entry, so "a\0\0b\0" gives "a", "" and "b"; an empty file gives an empty
  // list, not nullopt.
  for (std::size_t nul; (nul = data->find('\0', start)) != std::string::npos; start = nul + 1)
    out.push_back(data->substr(start, nul - start));
  return out;
}

Outsider::Outsider(bool asNobody) {
  pid_ = fork();
  if (pid_ == 0) {
    if (asNobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(125);
    // The time limit ends the process by itself if the destructor never runs.
    execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
    _exit(127);
  }
}

Outsider::~Outsider() {
  kill(pid_, SIGKILL);
  // Reaps the child, so no zombie is left and the signal above cannot hit a reused process id.
  waitpid(pid_, nullptr, 0);
}

}  // namespace testing_support
