// Truncation on kernels whose Landlock has no truncate right (ABI 1 and 2):
// there the terminal guard's filter refuses truncating by path. This
// machine's Landlock knows the right, so the launcher never picks that
// program here; the program itself is installed on this kernel in a child
// (as the launcher does, after no-new-privileges) and tried against real
// files, with nothing else confining the child: every refusal seen comes
// from the filter. The qemu guest with ABI 2 checks the launcher end to end.

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "sandbox/seccomp.h"
#include "support/run.h"

using namespace testing_support;

namespace {

constexpr int kNobodyId = 65534;

// The errno of each attempt (0 for success), made by a child that installed
// the guard for `abi`, as root or as nobody.
std::map<std::string, int> attempts(int abi, bool asNobody, const std::string& outside,
                                    const std::string& inside) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    if (asNobody &&
        (setgroups(0, nullptr) != 0 || setgid(kNobodyId) != 0 || setuid(kNobodyId) != 0))
      _exit(125);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(124);
    if (!sandbox::installTerminalGuard(abi)) _exit(123);
    std::string out;
    const auto note = [&](const char* name, long r) {
      out += std::string(name) + " " + std::to_string(r < 0 ? errno : 0) + "\n";
    };
    const auto openClose = [](long fd) {
      if (fd >= 0) close(static_cast<int>(fd));
      return fd;
    };
    const std::string o = outside, in = inside;
    note("truncate", truncate(o.c_str(), 0));
    note("open-rdonly-trunc", openClose(open(o.c_str(), O_RDONLY | O_TRUNC)));
    note("openat-rdonly-trunc", openClose(openat(AT_FDCWD, o.c_str(), O_RDONLY | O_TRUNC)));
    note("open-mode3-trunc", openClose(open(o.c_str(), 3 | O_TRUNC)));
    open_how how{};
    how.flags = O_RDONLY | O_TRUNC;
    note("openat2", openClose(syscall(SYS_openat2, AT_FDCWD, o.c_str(), &how, sizeof how)));
    char params[120] = {};  // struct io_uring_params
    note("io_uring_setup", openClose(syscall(SYS_io_uring_setup, 1, params)));
    // Opening by handle needs CAP_DAC_READ_SEARCH: root only.
    alignas(file_handle) unsigned char handleBytes[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<file_handle*>(handleBytes);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (name_to_handle_at(AT_FDCWD, o.c_str(), handle, &mountId, 0) == 0) {
      const int dir = open("/", O_RDONLY | O_DIRECTORY);
      note("open_by_handle_at-rdonly-trunc",
           openClose(open_by_handle_at(dir, handle, O_RDONLY | O_TRUNC)));
      close(dir);
    }
    note("open-rdonly", openClose(open(o.c_str(), O_RDONLY)));
    // What stays: ftruncate on a descriptor open for writing, and the
    // shell's `> file`.
    const int fd = open(in.c_str(), O_WRONLY);
    note("ftruncate", fd < 0 ? -1 : ftruncate(fd, 1));
    if (fd >= 0) close(fd);
    note("open-wronly-creat-trunc",
         openClose(open((in + "-new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)));
    (void)!write(ends[1], out.data(), out.size());
    _exit(0);
  }
  close(ends[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) != 0;) {
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::map<std::string, int> result;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const std::size_t space = line.find(' ');
    result[line.substr(0, space)] = std::stoi(line.substr(space + 1));
    at = end + 1;
  }
  return result;
}

// Before ABI 3 the filter refuses truncating a file by path, on a file the
// caller may write, and leaves it whole; openat2 and io_uring say they do
// not exist; ftruncate and `> file` work. From ABI 3 the same attempts all
// truncate: the filter is the one of every other kernel.
TEST(TruncationGuard, RefusedByTheFilterBeforeAbi3) {
  for (const bool asNobody : {false, true}) {
    for (const int abi : {1, 2, 3, 7}) {
      SCOPED_TRACE(std::string(asNobody ? "as nobody" : "as root") + ", ABI " +
                   std::to_string(abi));
      TempDir dir(asNobody);
      const std::string outside = dir / "outside", inside = dir / "inside";
      writeFile(outside, "content\n");
      writeFile(inside, "content\n");
      if (asNobody) {
        chownNobody(outside);
        chownNobody(inside);
      }
      const auto got = attempts(abi, asNobody, outside, inside);
      const bool old = abi < 3;
      const int refused = old ? EPERM : 0, missing = old ? ENOSYS : 0;
      EXPECT_EQ(got.at("truncate"), refused);
      EXPECT_EQ(got.at("open-rdonly-trunc"), refused);
      EXPECT_EQ(got.at("openat-rdonly-trunc"), refused);
      EXPECT_EQ(got.at("open-mode3-trunc"), refused);
      EXPECT_EQ(got.at("openat2"), missing);
      // io_uring may be switched off on the machine (EPERM, ENOSYS): the
      // filter's answer only shows before ABI 3.
      if (old) {
        EXPECT_EQ(got.at("io_uring_setup"), ENOSYS);
      }
      if (!asNobody) {
        EXPECT_EQ(got.at("open_by_handle_at-rdonly-trunc"), refused);
      }
      EXPECT_EQ(got.at("open-rdonly"), 0);
      EXPECT_EQ(got.at("ftruncate"), 0);
      EXPECT_EQ(got.at("open-wronly-creat-trunc"), 0);
      EXPECT_EQ(readFile(outside), old ? std::optional<std::string>("content\n")
                                       : std::optional<std::string>(""));
      EXPECT_EQ(readFile(inside), "c");
    }
  }
}

}  // namespace
