// trysys OP ARG... [";" OP ARG...]...
// Performs each file-system operation in turn and prints one line per
// operation: its name, a blank and "OK" or the name of the error it got
// ("EACCES"). An operation made of several steps names the step that failed
// ("mount:EPERM"). Exits 0 once every operation has been tried, 2 on a usage
// error. Made for probing a sandbox from inside with calls a shell lacks.
//
// Operations (N is a descriptor number inherited from the caller):
//   write P | append P | create P | trunc-open P | trunc-rdonly P | truncate P
//   mkdir P | rmdir P | unlink P | rename A B | exchange A B | link A B
//   symlink TARGET P | mkfifo P | mksock P | mkchr P | mkblk P | bind P
//   tmpfile DIR P          open DIR with O_TMPFILE, write, link the file as P
//   reopen P               open P read-only, reopen it through /proc/self/fd
//   reopen-opath P         the same from an O_PATH descriptor
//   reopen-fd N            reopen descriptor N for writing via /proc/self/fd
//   openat-fd N NAME       create NAME relative to directory descriptor N
//   write-fd N             write through descriptor N as it is
//   proc-root PID P        write P through /proc/PID/root
//   mount-bind SRC DIR F   in a new mount namespace: bind SRC on DIR, write DIR/F
//   remount-rw P           in a new mount namespace: remount / read-write, write P
//   chmod P MODE | chown P UID GID | utime P | setxattr P
//   chattr-append P | chattr-nodump P   add the inode flag (FS_IOC_SETFLAGS)
//   fds                    list the open descriptors ("fds 0,1,2"), leaving
//                          out the one the listing itself reads
//   tty-ioctl P            open the terminal P read-only, ask its attributes
//   tty-adopt P            in a child in a session of its own: open the
//                          terminal P read-only, which makes it the
//                          controlling terminal when it has no session yet,
//                          then open /dev/tty for writing and ask its
//                          attributes
//   pty-peer               open /dev/ptmx, unlock the new terminal and open
//                          its other side through the master (TIOCGPTPEER)
//   pty-name               the same as the C library does it: the other side
//                          opened by its name under /dev/pts
//   sethostname NAME       set the hostname (run it in a UTS namespace of its own)
//   init-module            load a module from an empty image (nothing can load)
//   reboot-bad-magic       reboot with a wrong magic number (nothing reboots)
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// What one operation came to: 0 for success, else the failing step and code.
// An operation run in a child process comes back already rendered.
struct Outcome {
  int code = 0;
  const char* step = nullptr;
  std::string rendered;
};

Outcome ok() { return {}; }
Outcome failed(const char* step = nullptr) { return {errno, step, {}}; }
Outcome check(long rc, const char* step = nullptr) {
  return rc < 0 ? failed(step) : ok();
}

std::string errnoName(int code) {
  const char* name = strerrorname_np(code);
  return name != nullptr ? name : "E" + std::to_string(code);
}

void emit(const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string render(const Outcome& o) {
  if (!o.rendered.empty()) return o.rendered;
  if (o.code == 0) return "OK";
  const std::string name = errnoName(o.code);
  return o.step != nullptr ? std::string(o.step) + ":" + name : name;
}

Outcome writeTo(int fd, const char* step = "write") {
  const ssize_t n = ::write(fd, "x", 1);
  const Outcome o = n < 0 ? failed(step) : ok();
  ::close(fd);
  return o;
}

Outcome openAndWrite(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return failed("open");
  return writeTo(fd);
}

Outcome openOnly(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return failed();
  ::close(fd);
  return ok();
}

Outcome reopenForWrite(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const int w = ::open(link.c_str(), O_WRONLY | O_CLOEXEC);
  if (w < 0) return failed("reopen");
  return writeTo(w);
}

Outcome reopen(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return failed("open");
  const Outcome o = reopenForWrite(fd);
  ::close(fd);
  return o;
}

Outcome tmpfileAndLink(const std::string& dir, const std::string& name) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return failed("open");
  if (::write(fd, "x", 1) < 0) {
    const Outcome o = failed("write");
    ::close(fd);
    return o;
  }
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const Outcome o = check(::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, name.c_str(),
                                   AT_SYMLINK_FOLLOW),
                          "link");
  ::close(fd);
  return o;
}

Outcome bindSocket(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return failed("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const Outcome o =
      check(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ::close(s);
  return o;
}

// A mount namespace of our own, so that a mount that should have been refused
// cannot reach the caller's namespace. Without the capability for that, a
// user namespace brings it, as an unprivileged attacker would do.
Outcome privateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0 &&
      ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return failed("unshare");
  return check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr),
               "mount");
}

Outcome mountBindThenWrite(const Args& a) {
  if (Outcome o = privateMountNamespace(); o.code != 0) return o;
  if (::mount(a[0].c_str(), a[1].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return failed("bind");
  return openAndWrite(a[1] + "/" + a[2], O_WRONLY);
}

Outcome remountThenWrite(const Args& a) {
  if (Outcome o = privateMountNamespace(); o.code != 0) return o;
  if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND, nullptr) != 0)
    return failed("remount");
  return openAndWrite(a[0], O_WRONLY);
}

// Runs `op` in a child, so that the namespaces it enters end with it.
Outcome inChild(Outcome (*op)(const Args&), const Args& a) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failed("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) return failed("fork");
  if (pid == 0) {
    const std::string text = render(op(a));
    (void)!::write(pipeFds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char buf[128];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n <= 0) return {EIO, "child", {}};
  return {0, nullptr, std::string(buf, static_cast<std::size_t>(n))};
}

Outcome openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return failed("open");
  std::vector<int> fds;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string list;
  for (const int fd : fds) list += (list.empty() ? "" : ",") + std::to_string(fd);
  return {0, nullptr, list.empty() ? "none" : list};
}

Outcome terminalAttributes(int fd, const char* step = nullptr) {
  termios t{};
  const Outcome o = check(::tcgetattr(fd, &t), step);
  ::close(fd);
  return o;
}

Outcome adoptTerminal(const Args& a) {
  if (::setsid() < 0) return failed("setsid");
  const int fd = ::open(a[0].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed("open");
  const int tty = ::open("/dev/tty", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ::close(fd);
  if (tty < 0) return failed("devtty");
  return terminalAttributes(tty, "ioctl");
}

Outcome newPseudoTerminal(bool byName) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return failed("ptmx");
  Outcome o = check(::unlockpt(master), "unlock");
  if (o.code == 0) {
    int peer = -1;
    if (byName) {
      const char* name = ::ptsname(master);
      peer = name == nullptr ? -1 : ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
      peer = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    o = peer < 0 ? failed(byName ? "open" : "peer") : ok();
    if (peer >= 0) ::close(peer);
  }
  ::close(master);
  return o;
}

Outcome addInodeFlag(const std::string& path, int flag) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed("open");
  int flags = 0;
  Outcome o = check(::ioctl(fd, FS_IOC_GETFLAGS, &flags), "getflags");
  flags |= flag;
  if (o.code == 0) o = check(::ioctl(fd, FS_IOC_SETFLAGS, &flags));
  ::close(fd);
  return o;
}

int toInt(const std::string& s) { return static_cast<int>(std::strtol(s.c_str(), nullptr, 0)); }

// How many arguments each operation takes.
std::size_t arity(const std::string& op) {
  static const std::pair<const char*, std::size_t> table[] = {
      {"write", 1},      {"append", 1},     {"create", 1},       {"trunc-open", 1},
      {"trunc-rdonly", 1}, {"truncate", 1}, {"mkdir", 1},        {"rmdir", 1},
      {"unlink", 1},     {"rename", 2},     {"exchange", 2},     {"link", 2},
      {"symlink", 2},    {"mkfifo", 1},     {"mksock", 1},       {"mkchr", 1},
      {"mkblk", 1},
      {"bind", 1},       {"tmpfile", 2},    {"reopen", 1},       {"reopen-opath", 1},
      {"reopen-fd", 1},  {"openat-fd", 2},  {"write-fd", 1},     {"proc-root", 2},
      {"mount-bind", 3}, {"remount-rw", 1}, {"chmod", 2},        {"chown", 3},
      {"utime", 1},      {"setxattr", 1},   {"fds", 0},          {"chattr-append", 1}, {"chattr-nodump", 1},
      {"mq-send", 1},    {"signal", 1},     {"tty-ioctl", 1},    {"tty-adopt", 1},
      {"pty-peer", 0},   {"pty-name", 0},    {"sethostname", 1},  {"init-module", 0},
      {"reboot-bad-magic", 0},
  };
  for (const auto& [name, n] : table)
    if (op == name) return n;
  return static_cast<std::size_t>(-1);
}

Outcome perform(const std::string& op, const Args& a) {
  if (op == "write") return openAndWrite(a[0], O_WRONLY);
  if (op == "append") return openAndWrite(a[0], O_WRONLY | O_APPEND);
  if (op == "create") return openAndWrite(a[0], O_WRONLY | O_CREAT | O_EXCL);
  if (op == "trunc-open") return openOnly(a[0], O_WRONLY | O_TRUNC);
  if (op == "trunc-rdonly") return openOnly(a[0], O_RDONLY | O_TRUNC);
  if (op == "truncate") return check(::truncate(a[0].c_str(), 0));
  if (op == "mkdir") return check(::mkdir(a[0].c_str(), 0755));
  if (op == "rmdir") return check(::rmdir(a[0].c_str()));
  if (op == "unlink") return check(::unlink(a[0].c_str()));
  if (op == "rename") return check(::rename(a[0].c_str(), a[1].c_str()));
  if (op == "exchange")
    return check(::renameat2(AT_FDCWD, a[0].c_str(), AT_FDCWD, a[1].c_str(),
                             RENAME_EXCHANGE));
  if (op == "link") return check(::link(a[0].c_str(), a[1].c_str()));
  if (op == "symlink") return check(::symlink(a[0].c_str(), a[1].c_str()));
  if (op == "mkfifo") return check(::mknod(a[0].c_str(), S_IFIFO | 0644, 0));
  if (op == "mksock") return check(::mknod(a[0].c_str(), S_IFSOCK | 0644, 0));
  if (op == "mkchr")
    return check(::mknod(a[0].c_str(), S_IFCHR | 0644, makedev(1, 3)));
  if (op == "mkblk")
    return check(::mknod(a[0].c_str(), S_IFBLK | 0644, makedev(7, 0)));
  if (op == "bind") return bindSocket(a[0]);
  if (op == "tmpfile") return tmpfileAndLink(a[0], a[1]);
  if (op == "reopen") return reopen(a[0], O_RDONLY);
  if (op == "reopen-opath") return reopen(a[0], O_PATH);
  if (op == "reopen-fd") return reopenForWrite(toInt(a[0]));
  if (op == "openat-fd") {
    const int fd = ::openat(toInt(a[0]), a[1].c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return failed();
    ::close(fd);
    return ok();
  }
  if (op == "write-fd") return writeTo(toInt(a[0]));
  if (op == "proc-root")
    return openAndWrite("/proc/" + a[0] + "/root" + a[1], O_WRONLY);
  if (op == "mount-bind") return inChild(mountBindThenWrite, a);
  if (op == "remount-rw") return inChild(remountThenWrite, a);
  if (op == "chmod")
    return check(::chmod(a[0].c_str(), static_cast<mode_t>(std::strtol(a[1].c_str(), nullptr, 8))));
  if (op == "chown")
    return check(::chown(a[0].c_str(), static_cast<uid_t>(toInt(a[1])),
                         static_cast<gid_t>(toInt(a[2]))));
  if (op == "utime") {
    const timespec times[2] = {{0, 0}, {0, 0}};
    return check(::utimensat(AT_FDCWD, a[0].c_str(), times, 0));
  }
  if (op == "setxattr")
    return check(::setxattr(a[0].c_str(), "user.mirvak", "1", 1, 0));
  if (op == "fds") return openDescriptors();
  if (op == "chattr-append") return addInodeFlag(a[0], FS_APPEND_FL);
  if (op == "chattr-nodump") return addInodeFlag(a[0], FS_NODUMP_FL);
  if (op == "mq-send") {
    const mqd_t q = ::mq_open(a[0].c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600, nullptr);
    if (q == static_cast<mqd_t>(-1)) return failed("mq_open");
    const Outcome o = check(::mq_send(q, "x", 1, 0));
    ::mq_close(q);
    return o;
  }
  if (op == "tty-ioctl") {
    const int fd = ::open(a[0].c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed("open");
    return terminalAttributes(fd);
  }
  if (op == "tty-adopt") return inChild(adoptTerminal, a);
  if (op == "pty-peer") return newPseudoTerminal(false);
  if (op == "pty-name") return newPseudoTerminal(true);
  if (op == "signal") return check(::kill(static_cast<pid_t>(toInt(a[0])), SIGCONT));
  if (op == "sethostname") return check(::sethostname(a[0].c_str(), a[0].size()));
  if (op == "init-module") return check(::syscall(SYS_init_module, "", 0, ""));
  // The capability is checked before the magic numbers.
  if (op == "reboot-bad-magic") return check(::syscall(SYS_reboot, 0, 0, 0, nullptr));
  return {EINVAL, "usage", {}};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Args> ops(1);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], ";") == 0) {
      ops.emplace_back();
    } else {
      ops.back().push_back(argv[i]);
    }
  }
  for (const Args& words : ops) {
    if (words.empty() || arity(words[0]) != words.size() - 1) {
      std::fprintf(stderr, "usage: trysys OP ARG... [; OP ARG...]...\n");
      return 2;
    }
  }
  for (const Args& words : ops) {
    const Args args(words.begin() + 1, words.end());
    emit(words[0] + " " + render(perform(words[0], args)));
  }
  return 0;
}
