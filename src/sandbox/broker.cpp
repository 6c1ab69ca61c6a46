// The socket broker. What happens to a command's connect, from the filter
// to the answer:
//
//  1. The command's filter (brokerFilterProgram) turns connect and bind into
//     a notification on the listener the broker holds; no other process
//     holds it. Without a broker (it died) the kernel answers ENOSYS.
//  2. The broker takes the command's socket with pidfd_getfd before
//     anything else, so that a descriptor number swapped meanwhile changes
//     nothing, and copies the address with process_vm_readv. From then on
//     it decides on its own copies only.
//  3. A unix address naming a file: the name is opened with O_PATH in the
//     broker, relative names against the calling thread's current
//     directory; the opened file's place and identity decide
//     (decideNamedConnect); the broker connects the taken socket through
//     /proc/self/fd/N of that descriptor, so the file decided on is the
//     file reached. An abstract name: decideAbstractConnect. Any other
//     family is connected as asked.
//  4. The answer is the broker's own call's result; the command's call is
//     never continued. The notification is checked to be still pending
//     (SECCOMP_IOCTL_NOTIF_ID_VALID) before every answer, and a connect that
//     blocks holds up only the worker thread performing it.
//
// A bind is performed the same way, in the calling thread's current
// directory, so that the command's own Landlock rights decide where it may
// make a socket; the broker records which file the bound socket has, to let
// the command reach its own servers wherever it made them.

#include "sandbox/broker.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "sandbox/landlock.h"
#include "sandbox/sys.h"

namespace sandbox {

namespace {

constexpr int kFirstKernelABI = landlockResolveUnixABI;

// The calls the filter sends to the broker or refuses, per entry. x32 uses
// the x86-64 numbers with the x32 bit, except for its own rt_sigqueueinfo
// and rt_tgsigqueueinfo.
constexpr std::uint32_t kX32Bit = 0x40000000;
struct CallNumbers {
  int connect, bind, socket, socketpair, ioUringSetup, seccomp;
  int kill, tkill, tgkill, rtSigqueueinfo, rtTgsigqueueinfo, pidfdSendSignal;
  int prlimit64, setpriority;
};
constexpr CallNumbers kX86_64 = {42, 49, 41, 53, 425, 317, 62, 200, 234, 129, 297, 424, 302, 141};
constexpr int kRtSigqueueinfoX32 = 524, kRtTgsigqueueinfoX32 = 536;
constexpr CallNumbers kI386 = {362, 361, 359, 360, 425, 354, 37, 238, 270, 178, 335, 424, 340, 97};
constexpr int kSocketcallI386 = 102;
// socketcall's sub-calls that keep their socket type or address in memory.
constexpr int kSocketcallSocket = 1, kSocketcallBind = 2, kSocketcallConnect = 3,
              kSocketcallSocketpair = 8;

// Signals the broker passes on to the command when another process sends
// them; those the terminal sends to the foreground group reach the command
// itself, and the broker leaves them.
constexpr int kPassedOn[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,
                             SIGALRM, SIGWINCH, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kFromTerminal[] = {SIGHUP, SIGINT, SIGQUIT, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU,
                                 SIGCONT};

}  // namespace

// ---------------------------------------------------------------------------
// Decisions.

bool brokerRuns(int abi) { return abi >= 1 && abi < landlockResolveUnixABI; }

std::string namedSocketsDecidedBy(int abi) {
  if (abi == 0) return "refused (fallback)";
  if (abi >= kFirstKernelABI) return "kernel (ABI " + std::to_string(kFirstKernelABI) + ")";
  return "broker";
}

bool placeBeneath(const std::string& place, const std::string& dir) {
  if (dir.empty() || place.empty()) return false;
  if (dir == "/") return place[0] == '/';
  return place.starts_with(dir) && (place.size() == dir.size() || place[dir.size()] == '/');
}

int decideNamedConnect(const SocketPolicy& policy, const NamedSocketFacts& facts) {
  if (facts.boundByCommand) return 0;
  for (const SocketPlace& p : policy.places) {
    if (p.id && *p.id == facts.id) return 0;
    if (placeBeneath(facts.place, p.place)) return 0;
  }
  return EACCES;
}

int decideAbstractConnect(int abi, bool boundByCommand) {
  if (abi >= landlockScopeABI || boundByCommand) return 0;
  return EPERM;
}

int decideProcessTarget(TargetKind kind, const std::vector<bool>& inside) {
  if (kind == TargetKind::everyProcess || kind == TargetKind::user) return EPERM;
  for (const bool in : inside)
    if (!in) return EPERM;
  return 0;
}

bool processInside(pid_t pid, pid_t broker, const std::function<pid_t(pid_t)>& parentOf) {
  pid_t p = pid;
  for (int step = 0; step < 4096 && p > 0; ++step) {
    if (p == broker) return true;
    if (p == 1) return false;
    p = parentOf(p);
  }
  return false;
}

BrokerCall brokerCallFor(std::uint32_t arch, int nr) {
  const CallNumbers* n = nullptr;
  if (arch == AUDIT_ARCH_X86_64) {
    if (static_cast<std::uint32_t>(nr) & kX32Bit) {
      nr = static_cast<int>(static_cast<std::uint32_t>(nr) & ~kX32Bit);
      if (nr == kRtSigqueueinfoX32) return BrokerCall::threadKill;
      if (nr == kRtTgsigqueueinfoX32) return BrokerCall::tgKill;
    }
    n = &kX86_64;
  } else if (arch == AUDIT_ARCH_I386) {
    n = &kI386;
  } else {
    return BrokerCall::none;
  }
  if (nr == n->connect) return BrokerCall::connect;
  if (nr == n->bind) return BrokerCall::bind;
  if (nr == n->kill) return BrokerCall::kill;
  if (nr == n->tkill || nr == n->rtSigqueueinfo) return BrokerCall::threadKill;
  if (nr == n->tgkill || nr == n->rtTgsigqueueinfo) return BrokerCall::tgKill;
  if (nr == n->pidfdSendSignal) return BrokerCall::pidfdSignal;
  if (nr == n->prlimit64) return BrokerCall::prlimit;
  if (nr == n->setpriority) return BrokerCall::setPriority;
  return BrokerCall::none;
}

SocketPolicy socketPolicyFor(const LaunchPlan& plan, int abi) {
  SocketPolicy policy;
  policy.abi = abi;
  if (plan.worktreeFd.get() >= 0) policy.places.push_back({worktreePlace(plan), std::nullopt});
  for (const ExtraEntry& e : plan.extra) {
    if (e.refused || e.error) continue;
    policy.places.push_back({e.place, e.id});
  }
  return policy;
}

std::vector<std::string> callerSocketsInTmp(const EnvList& env) {
  std::vector<std::string> out;
  const auto add = [&](std::string path) {
    path = cleanPath(path);
    if (!placeBeneath(path, "/tmp") || path == "/tmp") return;
    if (std::find(out.begin(), out.end(), path) != out.end()) return;
    out.push_back(std::move(path));
  };
  // TMUX is "SOCKET,PID,SESSION".
  if (const auto tmux = lookupEnv(env, "TMUX"); tmux && !tmux->empty())
    add(std::string(tmux->substr(0, tmux->find(','))));
  // screen's sockets lie in a directory of the user's; STY names the one.
  if (const auto sty = lookupEnv(env, "STY"); sty && !sty->empty()) {
    for (const char* dir : {"/tmp/screens/S-", "/tmp/uscreens/S-"}) {
      const std::string user(lookupEnv(env, "USER").value_or(""));
      if (!user.empty() && ::access((dir + user + "/" + std::string(*sty)).c_str(), F_OK) == 0)
        add(dir + user + "/" + std::string(*sty));
    }
  }
  if (const auto agent = lookupEnv(env, "SSH_AUTH_SOCK"); agent && isAbsPath(*agent))
    add(std::string(*agent));
  // tmux's default socket directory, whether or not this shell runs in it.
  const std::string tmuxDir = "/tmp/tmux-" + std::to_string(::getuid());
  if (DIR* d = ::opendir(tmuxDir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = tmuxDir + "/" + e->d_name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) add(path);
    }
    ::closedir(d);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The filter.

namespace {

// A tiny assembler: forward jumps to named places, resolved at the end.
class Program {
 public:
  using Label = int;
  Label label() { return next_++; }
  void place(Label l) { placed_.push_back({l, code_.size()}); }
  void load(std::uint32_t offset) { emit(BPF_LD | BPF_W | BPF_ABS, offset); }
  void andK(std::uint32_t k) { emit(BPF_ALU | BPF_AND | BPF_K, k); }
  void ret(std::uint32_t k) { emit(BPF_RET | BPF_K, k); }
  // if (A == k) goto yes else goto no; -1 means the next instruction.
  void jeq(std::uint32_t k, Label yes, Label no = -1) { jump(BPF_JEQ, k, yes, no); }
  void jge(std::uint32_t k, Label yes, Label no = -1) { jump(BPF_JGE, k, yes, no); }
  void jset(std::uint32_t k, Label yes, Label no = -1) { jump(BPF_JSET, k, yes, no); }
  std::vector<sock_filter> finish() {
    for (const Fix& f : fixes_) {
      sock_filter& in = code_[f.at];
      const auto resolve = [&](Label l) -> std::uint8_t {
        if (l < 0) return 0;
        for (const auto& [label, where] : placed_)
          if (label == l) return static_cast<std::uint8_t>(where - f.at - 1);
        return 0;
      };
      in.jt = resolve(f.yes);
      in.jf = resolve(f.no);
    }
    return code_;
  }

 private:
  struct Fix {
    std::size_t at;
    Label yes, no;
  };
  void emit(std::uint16_t code, std::uint32_t k) { code_.push_back({code, 0, 0, k}); }
  void jump(std::uint16_t op, std::uint32_t k, Label yes, Label no) {
    fixes_.push_back({code_.size(), yes, no});
    emit(BPF_JMP | op | BPF_K, k);
  }
  std::vector<sock_filter> code_;
  std::vector<std::pair<Label, std::size_t>> placed_;
  std::vector<Fix> fixes_;
  Label next_ = 0;
};

constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
constexpr std::uint32_t argLow(unsigned i) { return offsetof(seccomp_data, args) + 8 * i; }

constexpr std::uint32_t errnoRet(int code) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(code) & SECCOMP_RET_DATA);
}

}  // namespace

std::vector<sock_filter> brokerFilterProgram(int abi) {
  Program p;
  const auto allow = p.label(), notify = p.label(), refuse = p.label(), noSuchCall = p.label(),
             unixType = p.label(), ownFilter = p.label(), pidArg = p.label(),
             priority = p.label(), socketcall = p.label(), i386 = p.label(), x32 = p.label();
  const bool signals = abi < landlockScopeABI;

  // Calls of one entry; `bit` is the x32 bit for x32.
  const auto calls = [&](const CallNumbers& n, std::uint32_t bit, bool isI386) {
    const auto nr = [&](int v) { return static_cast<std::uint32_t>(v) | bit; };
    p.jeq(nr(n.connect), notify);
    p.jeq(nr(n.bind), notify);
    p.jeq(nr(n.socket), unixType);
    p.jeq(nr(n.socketpair), unixType);
    p.jeq(nr(n.ioUringSetup), noSuchCall);
    p.jeq(nr(n.seccomp), ownFilter);
    if (isI386) p.jeq(kSocketcallI386, socketcall);
    if (signals) {
      for (const int v : {n.kill, n.tkill, n.tgkill, n.rtSigqueueinfo, n.rtTgsigqueueinfo,
                          n.pidfdSendSignal})
        p.jeq(nr(v), notify);
      if (bit) {
        p.jeq(nr(kRtSigqueueinfoX32), notify);
        p.jeq(nr(kRtTgsigqueueinfoX32), notify);
      }
    }
    p.jeq(nr(n.prlimit64), pidArg);
    p.jeq(nr(n.setpriority), priority, allow);
  };

  p.load(kArch);
  p.jeq(AUDIT_ARCH_X86_64, -1, i386);
  p.load(kNr);
  p.jge(kX32Bit, x32);
  calls(kX86_64, 0, false);
  p.place(x32);
  calls(kX86_64, kX32Bit, false);
  p.place(i386);
  // Any other architecture is the terminal guard's to refuse.
  p.jeq(AUDIT_ARCH_I386, -1, allow);
  p.load(kNr);
  calls(kI386, 0, true);

  // socket and socketpair: of unix sockets only stream and seqpacket,
  // which cannot address a send; the type's low bits, without the flags.
  p.place(unixType);
  p.load(argLow(0));
  p.jeq(AF_UNIX, -1, allow);
  p.load(argLow(1));
  p.andK(0xf);
  p.jeq(SOCK_STREAM, allow);
  p.jeq(SOCK_SEQPACKET, allow, refuse);
  // seccomp: a filter with a listener of its own could answer our calls.
  p.place(ownFilter);
  p.load(argLow(0));
  p.jeq(SECCOMP_SET_MODE_FILTER, -1, allow);
  p.load(argLow(1));
  p.jset(SECCOMP_FILTER_FLAG_NEW_LISTENER, refuse, allow);
  // prlimit64 on the caller itself (pid 0) stays in the kernel.
  p.place(pidArg);
  p.load(argLow(0));
  p.jeq(0, allow, notify);
  // setpriority(PRIO_PROCESS, 0): the caller itself.
  p.place(priority);
  p.load(argLow(0));
  p.jeq(PRIO_PROCESS, -1, notify);
  p.load(argLow(1));
  p.jeq(0, allow, notify);
  p.place(socketcall);
  p.load(argLow(0));
  p.jeq(kSocketcallSocket, refuse);
  p.jeq(kSocketcallBind, refuse);
  p.jeq(kSocketcallConnect, refuse);
  p.jeq(kSocketcallSocketpair, refuse, allow);

  p.place(allow);
  p.ret(SECCOMP_RET_ALLOW);
  p.place(notify);
  p.ret(SECCOMP_RET_USER_NOTIF);
  p.place(refuse);
  p.ret(errnoRet(EACCES));
  p.place(noSuchCall);
  p.ret(errnoRet(ENOSYS));
  return p.finish();
}

// ---------------------------------------------------------------------------
// The broker at work.

namespace {

Error lastError(const char* what) { return Error::os(errno).wrap(what); }

// One notification, copied out of the kernel's record.
struct Request {
  std::uint64_t id = 0;
  pid_t tid = 0;
  std::uint32_t arch = 0;
  int nr = 0;
  std::uint64_t args[6] = {};
  BrokerCall call = BrokerCall::none;
};

// Reads /proc/PID/stat's fields after the command name: state, ppid, pgrp.
bool procStat(pid_t pid, pid_t& ppid, pid_t& pgrp) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  if (!close) return false;
  char state;
  int pp, pg;
  if (std::sscanf(close + 1, " %c %d %d", &state, &pp, &pg) != 3) return false;
  ppid = pp;
  pgrp = pg;
  return true;
}

// The process a pidfd refers to: its pid, -1 when it has ended, 0 when the
// descriptor is no pidfd or the process lies in another pid namespace.
pid_t pidfdTarget(int fd) {
  const Fd info(::open(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  char buf[1024];
  const ssize_t n = info.get() < 0 ? -1 : ::read(info.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* line = std::strstr(buf, "\nPid:");
  return line ? std::atoi(line + 5) : 0;
}

pid_t parentOf(pid_t pid) {
  pid_t ppid = 0, pgrp = 0;
  return procStat(pid, ppid, pgrp) ? ppid : 0;
}

// The socket behind a unix socket's inode number, as the kernel's unix_diag
// reports it: the file it is bound to (device as the kernel keeps it, low
// 32 bits of the inode number). Nothing when the socket is gone, is bound
// to no file, or the kernel has no unix_diag.
struct DiagFile {
  dev_t dev;
  std::uint32_t ino;
};
std::optional<DiagFile> boundFile(ino_t socketIno) {
  const Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return std::nullopt;
  struct {
    nlmsghdr h;
    unix_diag_req r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = AF_UNIX;
  req.r.udiag_states = ~0u;
  req.r.udiag_ino = static_cast<std::uint32_t>(socketIno);
  req.r.udiag_show = UDIAG_SHOW_VFS;
  req.r.udiag_cookie[0] = req.r.udiag_cookie[1] = ~0u;
  if (::send(nl.get(), &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
    return std::nullopt;
  const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
  if (msg->udiag_ino != static_cast<std::uint32_t>(socketIno)) return std::nullopt;
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
  for (const rtattr* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, len);
       a = RTA_NEXT(a, len)) {
    if (a->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(a) < sizeof(unix_diag_vfs)) continue;
    unix_diag_vfs vfs;
    std::memcpy(&vfs, RTA_DATA(a), sizeof vfs);
    // The kernel's own device number: major in the top 12 bits.
    return DiagFile{makedev(vfs.udiag_vfs_dev >> 20, vfs.udiag_vfs_dev & 0xfffff),
                    vfs.udiag_vfs_ino};
  }
  return std::nullopt;
}

// The sockets the command bound under this broker.
struct Bound {
  ino_t socketIno;
  FileId file;            // a named socket's file
  std::string abstract;   // an abstract name, without its leading NUL
  bool named;
};

class Broker {
 public:
  Broker(const SocketPolicy& policy, int listener, pid_t child, const sigset_t& beforeChild)
      : policy_(policy), listener_(listener), child_(child), self_(::getpid()),
        beforeChild_(beforeChild) {}

  [[noreturn]] void run();

 private:
  // Answers a notification still pending: `error` 0 with `value`, or the
  // error. `proceed` lets the call go on in the kernel, for calls decided
  // on their registers only.
  void answer(std::uint64_t id, int error, long value = 0, bool proceed = false) const;
  bool stillPending(std::uint64_t id) const {
    return ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
  }
  void handle(const Request& r);
  void handleSocketCall(const Request& r);
  void handleProcessCall(const Request& r);
  std::vector<bool> groupInside(pid_t pgrp) const;
  bool namedBoundByCommand(const FileId& id);
  bool abstractBoundByCommand(const std::string& name);
  void record(Bound b) {
    const std::lock_guard lock(boundMutex_);
    bound_.push_back(std::move(b));
  }
  void worker();
  void dispatch(const Request& r);
  [[noreturn]] void endAs(int status);
  // Reaps what ended; the signal that stopped the command, or 0.
  int reap();
  // Stops the broker as the command stopped, then continues the command.
  void stopAlong(int sig);

  SocketPolicy policy_;
  int listener_;
  pid_t child_;
  pid_t self_;
  std::mutex boundMutex_;
  std::vector<Bound> bound_;
  // Connects wait in workers, so that a slow peer holds up nothing else.
  std::mutex queueMutex_;
  std::condition_variable queueReady_;
  std::deque<Request> queue_;
  int idle_ = 0;
  int workers_ = 0;
  // Signals that were already waiting before the command existed: the
  // terminal sent them to the launcher alone.
  sigset_t beforeChild_;
};

// The process that made a notification, as a descriptor: its own thread
// where the kernel can open one, else its thread group.
Result<Fd> openCaller(pid_t tid) {
  long fd = ::syscall(SYS_pidfd_open, tid, 0);
  if (fd < 0 && errno == EINVAL) {
    // Not a thread-group leader. Since Linux 6.9 a thread has a
    // descriptor of its own (PIDFD_THREAD, which is O_EXCL).
    fd = ::syscall(SYS_pidfd_open, tid, O_EXCL);
    if (fd < 0 && errno == EINVAL) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/status", tid);
      const Fd status(::open(path, O_RDONLY | O_CLOEXEC));
      char buf[2048];
      const ssize_t n = status.get() < 0 ? -1 : ::read(status.get(), buf, sizeof buf - 1);
      if (n <= 0) return std::unexpected(Error::os(ESRCH));
      buf[n] = '\0';
      const char* tgid = std::strstr(buf, "\nTgid:");
      if (!tgid) return std::unexpected(Error::os(ESRCH));
      fd = ::syscall(SYS_pidfd_open, std::atoi(tgid + 6), 0);
    }
  }
  if (fd < 0) return std::unexpected(Error::os(errno));
  return Fd(static_cast<int>(fd));
}

// Copies `size` bytes of the caller's memory at `address`.
bool readCaller(pid_t tid, std::uint64_t address, void* into, std::size_t size) {
  if (size == 0) return true;
  iovec local{into, size};
  iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
  return ::process_vm_readv(tid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

void Broker::answer(std::uint64_t id, int error, long value, bool proceed) const {
  seccomp_notif_resp resp{};
  resp.id = id;
  resp.val = error ? 0 : value;
  resp.error = -error;
  resp.flags = proceed ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
  if (!stillPending(id)) return;
  // The caller may have been interrupted since; nothing is left to answer
  // then.
  ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

bool Broker::namedBoundByCommand(const FileId& id) {
  std::vector<ino_t> candidates;
  {
    const std::lock_guard lock(boundMutex_);
    for (const Bound& b : bound_)
      if (b.named && b.file == id) candidates.push_back(b.socketIno);
  }
  // Still bound to that very file: a socket gone since may have left its
  // inode number to another.
  for (const ino_t s : candidates) {
    const auto f = boundFile(s);
    if (f && f->dev == id.dev && f->ino == static_cast<std::uint32_t>(id.ino)) return true;
  }
  return false;
}

bool Broker::abstractBoundByCommand(const std::string& name) {
  std::vector<ino_t> candidates;
  {
    const std::lock_guard lock(boundMutex_);
    for (const Bound& b : bound_)
      if (!b.named && b.abstract == name) candidates.push_back(b.socketIno);
  }
  if (candidates.empty()) return false;
  // The kernel lists each bound socket with its inode number and name
  // ("@" for the leading NUL and for every NUL in it); the name must be
  // bound exactly once, by one of the command's sockets.
  std::string shown = "@" + name;
  std::replace(shown.begin() + 1, shown.end(), '\0', '@');
  const Fd fd(::open("/proc/net/unix", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  int matches = 0;
  bool ours = false;
  std::size_t start = text.find('\n');
  while (start != std::string::npos && start + 1 < text.size()) {
    const std::size_t end = text.find('\n', start + 1);
    const std::string line = text.substr(start + 1, end == std::string::npos ? std::string::npos
                                                                             : end - start - 1);
    start = end;
    // "Num: RefCount Protocol Flags Type St Inode Path"
    unsigned long inode = 0;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %*s %*s %*s %*s %lu %n", &inode, &consumed) < 1 ||
        consumed <= 0)
      continue;
    if (line.compare(static_cast<std::size_t>(consumed), std::string::npos, shown) != 0) continue;
    ++matches;
    ours = std::find(candidates.begin(), candidates.end(), static_cast<ino_t>(inode)) !=
           candidates.end();
  }
  return matches == 1 && ours;
}

void Broker::handleSocketCall(const Request& r) {
  auto caller = openCaller(r.tid);
  if (!caller) return answer(r.id, caller.error().osCode());
  if (!stillPending(r.id)) return;
  // The socket first: whatever the number names from now on, this is the
  // socket the call is performed on.
  const Fd sock(static_cast<int>(::syscall(SYS_pidfd_getfd, caller->get(),
                                           static_cast<int>(r.args[0]), 0)));
  if (sock.get() < 0) return answer(r.id, errno == EPERM ? EPERM : EBADF);
  const int len = static_cast<int>(r.args[2]);
  sockaddr_storage addr{};
  if (len < 0 || static_cast<std::size_t>(len) > sizeof addr) return answer(r.id, EINVAL);
  if (!readCaller(r.tid, r.args[1], &addr, static_cast<std::size_t>(len)))
    return answer(r.id, EFAULT);
  // The address was read from the thread the notification named, not one
  // that took its number since.
  if (!stillPending(r.id)) return;
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  const auto slen = static_cast<socklen_t>(len);
  const bool connect = r.call == BrokerCall::connect;
  const auto perform = [&](const sockaddr* a, socklen_t l) {
    const int rc = connect ? ::connect(sock.get(), a, l) : ::bind(sock.get(), a, l);
    return rc == 0 ? 0 : errno;
  };
  int domain = 0;
  socklen_t domainLen = sizeof domain;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_DOMAIN, &domain, &domainLen) != 0)
    return answer(r.id, errno);
  const auto* un = reinterpret_cast<const sockaddr_un*>(&addr);
  const std::size_t pathMax = len > 2 ? static_cast<std::size_t>(len) - 2 : 0;
  // Other families, and unix addresses that name nothing (the kernel
  // refuses those or, for a bind of the family alone, picks an abstract
  // name): as asked.
  if (domain != AF_UNIX || len <= 2 || un->sun_family != AF_UNIX) {
    const int e = perform(sa, slen);
    if (e == 0 && !connect && domain == AF_UNIX) {
      sockaddr_un got{};
      socklen_t gotLen = sizeof got;
      struct stat st {};
      if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&got), &gotLen) == 0 &&
          gotLen > 2 && got.sun_path[0] == '\0' && ::fstat(sock.get(), &st) == 0)
        record({st.st_ino, {}, std::string(got.sun_path + 1, gotLen - 3), false});
    }
    return answer(r.id, e);
  }

  if (un->sun_path[0] == '\0') {
    const std::string name(un->sun_path + 1, pathMax - 1);
    if (connect) {
      const int verdict = decideAbstractConnect(policy_.abi, abstractBoundByCommand(name));
      return answer(r.id, verdict ? verdict : perform(sa, slen));
    }
    const int e = perform(sa, slen);
    struct stat st {};
    // A name with a line end could not be told apart in the kernel's list.
    if (e == 0 && name.find('\n') == std::string::npos && ::fstat(sock.get(), &st) == 0)
      record({st.st_ino, {}, name, false});
    return answer(r.id, e);
  }

  const std::string path(un->sun_path, strnlen(un->sun_path, pathMax));
  // A relative name means the calling thread's current directory.
  Fd dir;
  if (path[0] != '/') {
    auto cwd = openAt(AT_FDCWD, "/proc/" + std::to_string(r.tid) + "/cwd", O_PATH | O_DIRECTORY);
    if (!cwd) return answer(r.id, cwd.error().osCode());
    if (!stillPending(r.id)) return;
    dir = std::move(*cwd);
  }
  const int dirFd = dir.get() >= 0 ? dir.get() : AT_FDCWD;

  if (!connect) {
    // Made where the calling thread would make it, under the command's own
    // Landlock rights. Only this thread binds, so its own directory can
    // serve.
    if (dirFd != AT_FDCWD && ::fchdir(dirFd) != 0) return answer(r.id, errno);
    const int e = perform(sa, slen);
    if (e == 0) {
      struct stat sockSt {}, fileSt {};
      const auto file = ::fstat(sock.get(), &sockSt) == 0 ? boundFile(sockSt.st_ino) : std::nullopt;
      // Recorded only when the kernel vouches for which file the socket
      // has; a file found by name alone could have been swapped in.
      if (file && ::fstatat(dirFd, path.c_str(), &fileSt, AT_SYMLINK_NOFOLLOW) == 0 && fileSt.st_dev == file->dev &&
          static_cast<std::uint32_t>(fileSt.st_ino) == file->ino)
        record({sockSt.st_ino, {fileSt.st_dev, fileSt.st_ino}, {}, true});
    }
    return answer(r.id, e);
  }

  auto target = openAt(dirFd, path, O_PATH);
  if (!target) return answer(r.id, target.error().osCode());
  const auto st = statFd(target->get());
  if (!st) return answer(r.id, st.error().osCode());
  if (!S_ISSOCK(st->st_mode)) return answer(r.id, ECONNREFUSED);
  const auto place = descriptorPath(target->get());
  NamedSocketFacts facts{place ? *place : std::string(), {st->st_dev, st->st_ino}, false};
  int verdict = decideNamedConnect(policy_, facts);
  if (verdict != 0) {
    facts.boundByCommand = namedBoundByCommand(facts.id);
    verdict = decideNamedConnect(policy_, facts);
  }
  if (verdict != 0) return answer(r.id, verdict);
  sockaddr_un via{};
  via.sun_family = AF_UNIX;
  const std::string viaPath = "/proc/self/fd/" + std::to_string(target->get());
  std::memcpy(via.sun_path, viaPath.c_str(), viaPath.size() + 1);
  answer(r.id, perform(reinterpret_cast<const sockaddr*>(&via),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + viaPath.size() + 1)));
}

std::vector<bool> Broker::groupInside(pid_t pgrp) const {
  std::vector<bool> inside;
  DIR* d = ::opendir("/proc");
  if (!d) return {false};
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const pid_t pid = std::atoi(e->d_name);
    pid_t ppid = 0, group = 0;
    if (!procStat(pid, ppid, group) || group != pgrp) continue;
    inside.push_back(processInside(pid, self_, parentOf));
  }
  ::closedir(d);
  return inside;
}

void Broker::handleProcessCall(const Request& r) {
  const auto asPid = [](std::uint64_t v) { return static_cast<pid_t>(static_cast<std::int32_t>(v)); };
  const auto one = [&](pid_t pid) -> std::vector<bool> {
    pid_t ppid = 0, pgrp = 0;
    // Gone or never there: the kernel answers ESRCH itself.
    if (pid <= 0 || !procStat(pid, ppid, pgrp)) return {};
    return {processInside(pid, self_, parentOf)};
  };
  const auto callerGroup = [&] {
    pid_t ppid = 0, pgrp = 0;
    return procStat(r.tid, ppid, pgrp) ? pgrp : 0;
  };
  // Decided on registers alone: the call goes on in the kernel.
  const auto decide = [&](TargetKind kind, const std::vector<bool>& inside) {
    const int verdict = decideProcessTarget(kind, inside);
    answer(r.id, verdict, 0, verdict == 0);
  };
  switch (r.call) {
    case BrokerCall::kill: {
      const pid_t pid = asPid(r.args[0]);
      if (pid > 0) return decide(TargetKind::process, one(pid));
      if (pid == -1) return decide(TargetKind::everyProcess, {});
      return decide(TargetKind::group, groupInside(pid == 0 ? callerGroup() : -pid));
    }
    case BrokerCall::threadKill:
    case BrokerCall::prlimit:
      return decide(TargetKind::process, one(asPid(r.args[0])));
    case BrokerCall::tgKill: {
      auto inside = one(asPid(r.args[0]));
      for (const bool b : one(asPid(r.args[1]))) inside.push_back(b);
      return decide(TargetKind::process, inside);
    }
    case BrokerCall::setPriority: {
      const pid_t who = asPid(r.args[1]);
      switch (r.args[0]) {
        case PRIO_PROCESS:
          return decide(TargetKind::process, one(who == 0 ? r.tid : who));
        case PRIO_PGRP:
          return decide(TargetKind::group, groupInside(who == 0 ? callerGroup() : who));
        case PRIO_USER:
          return decide(TargetKind::user, {});
        default:
          return answer(r.id, 0, 0, true);
      }
    }
    case BrokerCall::pidfdSignal: {
      // The descriptor first, then the process it names; the signal is
      // sent here, on that descriptor.
      auto caller = openCaller(r.tid);
      if (!caller) return answer(r.id, caller.error().osCode());
      if (!stillPending(r.id)) return;
      const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_getfd, caller->get(),
                                                static_cast<int>(r.args[0]), 0)));
      if (pidfd.get() < 0) return answer(r.id, EBADF);
      siginfo_t info{};
      const bool withInfo = r.args[2] != 0;
      if (withInfo && !readCaller(r.tid, r.args[2], &info, sizeof info))
        return answer(r.id, EFAULT);
      if (!stillPending(r.id)) return;
      if (const pid_t target = pidfdTarget(pidfd.get()); target != 0) {
        const int verdict = decideProcessTarget(TargetKind::process, one(target));
        if (verdict) return answer(r.id, verdict);
      }
      const long rc = ::syscall(SYS_pidfd_send_signal, pidfd.get(), static_cast<int>(r.args[1]),
                                withInfo ? &info : nullptr, static_cast<unsigned>(r.args[3]));
      return answer(r.id, rc == 0 ? 0 : errno);
    }
    default:
      return answer(r.id, ENOSYS);
  }
}

void Broker::handle(const Request& r) {
  if (r.call == BrokerCall::connect || r.call == BrokerCall::bind) return handleSocketCall(r);
  handleProcessCall(r);
}

void Broker::worker() {
  std::unique_lock lock(queueMutex_);
  while (true) {
    ++idle_;
    queueReady_.wait(lock, [&] { return !queue_.empty(); });
    --idle_;
    const Request r = queue_.front();
    queue_.pop_front();
    lock.unlock();
    handle(r);
    lock.lock();
  }
}

void Broker::dispatch(const Request& r) {
  // Binds and process calls are quick; connects may wait on their peer.
  if (r.call != BrokerCall::connect) return handle(r);
  const std::lock_guard lock(queueMutex_);
  queue_.push_back(r);
  if (idle_ == 0 && workers_ < 64) {
    ++workers_;
    std::thread([this] { worker(); }).detach();
  }
  queueReady_.notify_one();
}

void Broker::endAs(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  // The same signal, raised here; no core of the broker's own.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

int Broker::reap() {
  int status = 0, stopped = 0;
  for (pid_t p; (p = ::waitpid(-1, &status, WNOHANG | WUNTRACED)) > 0;) {
    if (p != child_) continue;  // an orphan the broker adopted
    if (WIFSTOPPED(status)) {
      stopped = WSTOPSIG(status);
      continue;
    }
    endAs(status);
  }
  return stopped;
}

void Broker::stopAlong(int sig) {
  // The caller waits for the broker: it stops with the signal that stopped
  // the command, so the caller's shell tells the same story. Once
  // continued, it continues the command.
  if (sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // The terminal's own ^Z may wait unread: unblocked, it stops the broker
    // itself, and a second one would stop it again after fg.
    sigset_t pending;
    ::sigpending(&pending);
    const bool waiting = sigismember(&pending, sig) == 1;
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    if (!waiting) ::raise(sig);
    ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
  } else {
    ::raise(SIGSTOP);
  }
  ::kill(child_, SIGCONT);
}

void Broker::run() {
  // Nothing of the command's may look into the broker or take its
  // listener.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kPassedOn) sigaddset(&set, s);
  sigaddset(&set, SIGCHLD);
  ::signal(SIGPIPE, SIG_IGN);
  const int sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  // Without its signals the broker could neither pass them on nor see the
  // command end: the command must not run on without it.
  if (sfd < 0) {
    ::kill(child_, SIGKILL);
    ::_exit(1);
  }

  std::size_t notifSize = sizeof(seccomp_notif);
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) == 0)
    notifSize = std::max<std::size_t>(notifSize, sizes.seccomp_notif);
  std::vector<unsigned char> buf(notifSize);

  pollfd fds[2] = {{sfd, POLLIN, 0}, {listener_, POLLIN, 0}};
  nfds_t nfds = 2;
  if (const int stop = reap()) stopAlong(stop);
  while (true) {
    if (::poll(fds, nfds, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      while (::read(sfd, &si, sizeof si) == sizeof si) {
        const int sig = static_cast<int>(si.ssi_signo);
        if (sig == SIGCHLD) {
          if (const int stop = reap()) stopAlong(stop);
          continue;
        }
        const bool early = sigismember(&beforeChild_, sig) == 1;
        sigdelset(&beforeChild_, sig);
        const bool terminal = si.ssi_code == SI_KERNEL && !early &&
                              std::find(std::begin(kFromTerminal), std::end(kFromTerminal), sig) !=
                                  std::end(kFromTerminal);
        if (!terminal) ::kill(child_, sig);
      }
    }
    if (nfds > 1 && (fds[1].revents & (POLLHUP | POLLERR))) {
      // Nothing runs under the filter any more.
      nfds = 1;
      continue;
    }
    if (nfds > 1 && (fds[1].revents & POLLIN)) {
      std::fill(buf.begin(), buf.end(), 0);
      if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, buf.data()) != 0) continue;
      seccomp_notif n;
      std::memcpy(&n, buf.data(), sizeof n);
      Request r;
      r.id = n.id;
      r.tid = static_cast<pid_t>(n.pid);
      r.arch = n.data.arch;
      r.nr = n.data.nr;
      std::copy(std::begin(n.data.args), std::end(n.data.args), r.args);
      r.call = brokerCallFor(r.arch, r.nr);
      dispatch(r);
    }
  }
}

}  // namespace

Result<void> startBroker(const SocketPolicy& policy) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(lastError("socketpair"));
  Fd brokerEnd(pair[0]), childEnd(pair[1]);
  // Orphans of the command stay the broker's, and so inside its tree.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return std::unexpected(lastError("prctl(PR_SET_CHILD_SUBREAPER)"));
  // Signals wait until the broker reads them; the command gets the mask
  // the caller gave.
  sigset_t all, caller;
  sigemptyset(&all);
  for (const int s : kPassedOn) sigaddset(&all, s);
  sigaddset(&all, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &all, &caller);
  const pid_t broker = ::getpid();
  sigset_t beforeChild;
  ::sigpending(&beforeChild);
  const pid_t child = ::fork();
  if (child < 0) {
    const Error e = lastError("fork");
    ::sigprocmask(SIG_SETMASK, &caller, nullptr);
    return std::unexpected(e);
  }
  if (child == 0) {
    brokerEnd.reset();
    ::sigprocmask(SIG_SETMASK, &caller, nullptr);
    // The command must not outlive the broker unmediated.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
      return std::unexpected(lastError("prctl(PR_SET_PDEATHSIG)"));
    if (::getppid() != broker) return std::unexpected(Error::text("the broker ended at start"));
    const auto program = brokerFilterProgram(policy.abi);
    sock_fprog prog{static_cast<unsigned short>(program.size()),
                    const_cast<sock_filter*>(program.data())};
    const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                    SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_SPEC_ALLOW,
                                    &prog);
    if (listener < 0) return std::unexpected(lastError("seccomp(SECCOMP_FILTER_FLAG_NEW_LISTENER)"));
    const Fd held(static_cast<int>(listener));
    // sendmsg is not trapped by the filter just installed.
    char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &listener, sizeof(int));
    if (::sendmsg(childEnd.get(), &msg, MSG_NOSIGNAL) != 1)
      return std::unexpected(lastError("handing the listener to the broker"));
    return {};
  }

  // The broker.
  childEnd.reset();
  char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(brokerEnd.get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  const cmsghdr* c = n == 1 ? CMSG_FIRSTHDR(&msg) : nullptr;
  int listener = -1;
  if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
      c->cmsg_len == CMSG_LEN(sizeof(int)))
    std::memcpy(&listener, CMSG_DATA(c), sizeof(int));
  if (listener < 0) {
    // The child failed before its command started and said why: end as it
    // did.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    ::_exit(1);
  }
  // Only the listener stays: the caller's descriptors are the command's.
  const int kept = 3;
  if (listener != kept && ::dup3(listener, kept, O_CLOEXEC) < 0) {
    ::kill(child, SIGKILL);
    ::_exit(1);
  }
  ::syscall(SYS_close_range, 0, kept - 1, 0);
  ::syscall(SYS_close_range, kept + 1, ~0u, 0);
  Broker(policy, kept, child, beforeChild).run();
}

}  // namespace sandbox
