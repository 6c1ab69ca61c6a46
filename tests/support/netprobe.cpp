// Tries the socket routes a confined command might take and prints what
// each came to: "NAME: 0" or "NAME: ERRNO".
//
//   netprobe routes                 the unix socket kinds, io_uring_setup and
//                                   a seccomp filter with a listener of its own
//   netprobe connect PATH [LINE]    connects a stream socket to PATH (a leading
//                                   "@" names an abstract socket) and sends LINE
//   netprobe serve PATH READY       listens on PATH, creates READY, and accepts
//                                   and closes connections until killed
//   netprobe race-address ALLOWED OUTSIDE LINE N
//                                   N connects to ALLOWED while another thread
//                                   keeps rewriting the address to OUTSIDE and
//                                   back; each connected socket sends LINE
//   netprobe i386 OUTSIDE OWN      the same through the 32-bit entry
//   netprobe race-descriptor OUTSIDE LINE N
//                                   N connects of one descriptor number to
//                                   OUTSIDE while another thread keeps swapping
//                                   a TCP and a unix socket under that number
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void show(const char* name, long rc) {
  std::printf("%s: %d\n", name, rc < 0 ? errno : 0);
  std::fflush(stdout);
}

sockaddr_un unixAddress(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = name;
  if (!path.empty() && path[0] == '@') path[0] = '\0';
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                               (name[0] == '@' ? 0 : 1));
  return a;
}

int routes() {
  int pair[2];
  long rc = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  show("dgram socket", rc);
  rc = ::socket(AF_UNIX, SOCK_RAW, 0);
  show("raw socket", rc);
  rc = ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair);
  show("dgram socketpair", rc);
  rc = ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  show("stream socketpair", rc);
  rc = ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair);
  show("seqpacket socketpair", rc);
  rc = ::socket(AF_INET, SOCK_DGRAM, 0);
  show("udp socket", rc);
  unsigned char params[120] = {};
  rc = ::syscall(SYS_io_uring_setup, 4, params);
  show("io_uring_setup", rc);
  sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog prog{1, &allow};
  rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
  show("seccomp listener", rc);
  rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog);
  show("seccomp filter", rc);
  return 0;
}

// The 32-bit entry (int 0x80) from this 64-bit program: its arguments are
// 32 bits wide, so what they point at must lie below 4 GiB (this static,
// non-PIE program's data does). The result, or minus the error.
long int80(long nr, long a, long b, long c) {
  long ret;
  __asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c)
                   : "memory", "r8", "r9", "r10", "r11");
  return ret;
}

void show32(const char* name, long rc) {
  std::printf("%s: %ld\n", name, rc < 0 ? -rc : 0);
  std::fflush(stdout);
}

sockaddr_un low;  // below 4 GiB
unsigned socketcallArgs[3];

// The i386 entry's socket calls: socket and socketpair checked like the
// 64-bit ones, connect mediated alike, socketcall refused.
// A kernel without the 32-bit entry answers int 0x80 with a fault.
sigjmp_buf noEntry;
void onFault(int) { siglongjmp(noEntry, 1); }

int entry32(const std::string& outside, const std::string& own) {
  constexpr long kSocket = 359, kConnect = 362, kSocketcall = 102;
  ::signal(SIGSEGV, onFault);
  if (sigsetjmp(noEntry, 1) != 0) {
    std::printf("i386 entry: unavailable\n");
    return 0;
  }
  show32("i386 dgram socket", int80(kSocket, AF_UNIX, SOCK_DGRAM, 0));
  socketcallArgs[0] = AF_UNIX;
  socketcallArgs[1] = SOCK_STREAM;
  show32("i386 socketcall socket",
         int80(kSocketcall, 1, static_cast<long>(reinterpret_cast<std::uintptr_t>(socketcallArgs)), 0));
  for (const auto& [name, path] : {std::pair{"i386 connect outside", outside},
                                   std::pair{"i386 connect own", own}}) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    socklen_t len;
    low = unixAddress(path, len);
    show32(name, int80(kConnect, s, static_cast<long>(reinterpret_cast<std::uintptr_t>(&low)), len));
    ::close(s);
  }
  return 0;
}

int connectTo(const std::string& path, const char* line) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  socklen_t len;
  const sockaddr_un a = unixAddress(path, len);
  const int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&a), len);
  show("connect", rc);
  if (rc == 0 && line) {
    const std::string text = std::string(line) + "\n";
    if (::write(s, text.data(), text.size()) < 0) return 1;
    char buf[64];
    (void)!::read(s, buf, sizeof buf);
  }
  return 0;
}

int serve(const std::string& path, const std::string& ready) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  const sockaddr_un a = unixAddress(path, len);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), len) != 0 || ::listen(s, 64) != 0) {
    std::perror("bind");
    return 1;
  }
  std::fclose(std::fopen(ready.c_str(), "w"));
  while (true) {
    const int c = ::accept(s, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
}

int raceAddress(const std::string& allowed, const std::string& outside, const char* line, int n) {
  socklen_t lenA, lenO;
  const sockaddr_un a = unixAddress(allowed, lenA), o = unixAddress(outside, lenO);
  static sockaddr_un shared;
  shared = a;
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    // Rewritten byte by byte, so the broker may read either or a mix.
    auto* bytes = reinterpret_cast<volatile char*>(&shared);
    while (!done) {
      for (const sockaddr_un* from : {&o, &a})
        for (std::size_t i = 0; i < sizeof shared; ++i)
          bytes[i] = reinterpret_cast<const char*>(from)[i];
    }
  });
  int connected = 0, refused = 0;
  const socklen_t len = std::max(lenA, lenO);
  for (int i = 0; i < n; ++i) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&shared), len) == 0) {
      ++connected;
      const std::string text = std::string(line) + "\n";
      (void)!::write(s, text.data(), text.size());
    } else {
      ++refused;
    }
    ::close(s);
  }
  done = true;
  flipper.join();
  std::printf("connected %d refused %d\n", connected, refused);
  return 0;
}

int raceDescriptor(const std::string& outside, const char* line, int n) {
  socklen_t len;
  const sockaddr_un o = unixAddress(outside, len);
  const int number = 100;
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) {
      (void)::dup2(tcp, number);
      const int u = ::socket(AF_UNIX, SOCK_STREAM, 0);
      (void)::dup2(u, number);
      ::close(u);
    }
  });
  int connected = 0;
  for (int i = 0; i < n; ++i) {
    if (::connect(number, reinterpret_cast<const sockaddr*>(&o), len) == 0) {
      ++connected;
      const std::string text = std::string(line) + "\n";
      (void)!::write(number, text.data(), text.size());
    }
  }
  done = true;
  swapper.join();
  std::printf("connected %d\n", connected);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "routes") return routes();
  if (mode == "connect" && argc >= 3) return connectTo(argv[2], argc > 3 ? argv[3] : nullptr);
  if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
  if (mode == "i386" && argc == 4) return entry32(argv[2], argv[3]);
  if (mode == "race-address" && argc == 6)
    return raceAddress(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (mode == "race-descriptor" && argc == 5)
    return raceDescriptor(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: netprobe routes | connect PATH [LINE] | serve PATH READY | "
                       "race-address ALLOWED OUTSIDE LINE N | race-descriptor OUTSIDE LINE N\n");
  return 2;
}
