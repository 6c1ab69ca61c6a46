/*
 * Turns a command name into a path and replaces the process with it. execCmd drives the sequence:
 * lookupCommand tests each candidate with qualifies, which asks the kernel and falls back to
 * judging mode bits when that call is refused, and execFile then makes the execve call. Failures
 * travel back as Error values until execCmd or commandNotFound prints a message and ends the
 * process.
 */
#include "sandbox/exec.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "sandbox/paths.h"
#include "sandbox/sys.h"

namespace sandbox {

namespace {

constexpr long kSysFaccessat2 = 439;

bool holdsDacOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[0].effective & (1u << CAP_DAC_OVERRIDE)) != 0;
}

bool inGroup(gid_t gid) {
  if (getegid() == gid) return true;
  const int n = getgroups(0, nullptr);
  // Covers both a failed call and an empty supplementary list. If the second call fails, got is -1
  // and the loop does not run.
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  return false;
}

// The execute decision the kernel would make, from the file's mode and the
// process's own IDs; for kernels or filters that refuse faccessat2.
Result<void> accessFromStatus(const std::string& path, mode_t knownMode) {
  auto st = statPath(path);
  if (!st) {
    const int code = st.error().osCode();
    // When even the status call is refused, the mode qualifies already read decides, and one
    // execute bit for anyone is enough: 0100 passes, 0644 gives EACCES.
    if (code != ENOSYS && code != EPERM) return std::unexpected(st.error());
    if (knownMode & 0111) return {};
    return std::unexpected(Error::os(EACCES));
  }
  const mode_t mode = st->st_mode;
  mode_t bits;
  // Exactly one class is consulted, in this order. An owner facing mode 0070 gets 0070 & 0100 = 0
  // and is refused, even if the group bit would admit them; root needs just one execute bit from
  // any class.
  if (geteuid() == 0 || holdsDacOverride()) {
    bits = mode & 0111;
  } else if (geteuid() == st->st_uid) {
    bits = mode & 0100;
  } else if (inGroup(st->st_gid)) {
    bits = mode & 0010;
  } else {
    bits = mode & 0001;
  }
  if (bits != 0) return {};
  return std::unexpected(Error::os(EACCES));
}

// Whether `path` exists, is not a directory, and may be executed by the
// effective user and group.
Result<void> qualifies(const std::string& path) {
  auto st = statPath(path);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) return std::unexpected(Error::os(EISDIR));
  if (::syscall(kSysFaccessat2, AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0)
    return {};
  // Saved at once, since later calls may overwrite errno.
  const int code = errno;
  if (code == ENOSYS || code == EPERM) return accessFromStatus(path, st->st_mode);
  return std::unexpected(Error::os(code));
}

Error lookupError(const std::string& name, Error reason) {
  return reason.wrap("exec: \"" + name + "\"");
}

}  // namespace

Result<std::string> lookupCommand(const std::string& name, const EnvList& env) {
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(
        lookupError(name, Error::text("executable file not found in $PATH")));
  if (name.find('/') != std::string::npos) {
    if (auto r = qualifies(name); !r)
      return std::unexpected(lookupError(name, r.error()));
    return name;
  }
  // An unset PATH and an empty one both end in the not-found error.
  const std::string_view pathVar = lookupEnv(env, "PATH").value_or("");
  if (!pathVar.empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t colon = pathVar.find(':', start);
      if (colon == std::string_view::npos) colon = pathVar.size();
      std::string_view dir = pathVar.substr(start, colon - start);
      // An empty entry means the current directory: "/bin::/usr/bin" yields "/bin", "." and
      // "/usr/bin".
      if (dir.empty()) dir = ".";
      std::string candidate = joinPath({dir, name});
      // A candidate that fails is passed over and its reason dropped, so the search goes on to the
      // next entry.
      if (qualifies(candidate)) {
        // A relative match ends the search with an error, even if a later absolute entry holds the
        // same name.
        if (!isAbsPath(candidate))
          return std::unexpected(lookupError(
              name, Error::text("cannot run executable found relative to "
                                "current directory")));
        return candidate;
      }
      if (colon == pathVar.size()) break;
      start = colon + 1;
    }
  }
  return std::unexpected(
      lookupError(name, Error::text("executable file not found in $PATH")));
}

Error execFile(const std::string& file, const std::vector<std::string>& argv,
               const EnvList& env) {
  std::vector<char*> av, ev;
  av.reserve(argv.size() + 1);
  ev.reserve(env.size() + 1);
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return Error::os(EINVAL);
    // These pointers borrow from argv and env, which must stay unchanged until execve; both arrays
    // need the closing null.
    av.push_back(const_cast<char*>(a.c_str()));
  }
  for (const char* e : env) ev.push_back(const_cast<char*>(e));
  av.push_back(nullptr);
  ev.push_back(nullptr);
  ::execve(file.c_str(), av.data(), ev.data());
  return Error::os(errno);
}

void commandNotFound(const std::string& name) {
  writeStderr("mirvak-sandbox: command not found: " + terminalSafe(name) + "\n");
  _exit(127);
}

// cmdArgs must not be empty, as its first element is both the name looked up and the command's
// argv[0].
void execCmd(const std::vector<std::string>& cmdArgs,
             const EnvList& env) {
  auto path = lookupCommand(cmdArgs[0], env);
  if (!path) commandNotFound(cmdArgs[0]);
  const Error err = execFile(*path, cmdArgs, env);
  writeStderr("mirvak-sandbox: exec failed: " + err.message() + "\n");
  _exit(126);
}

}  // namespace sandbox
