// Thousands of launches, one after another and side by side on both cores.
// Each must come out exactly alike and leave nothing behind: no descriptor
// handed on to the command, no growth in peak memory, no process.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run.h"

using namespace testing_support;

namespace {

// Runs of the same static programs differ by a few pages at most (where
// the stack and the heap land); a launch that kept growing would not.
constexpr long kRssSpreadKb = 256;

// What "loadprobe repeat" reports.
struct Repeated {
  std::string summary;     // runs, alike, and the first run's status and output
  long rssMinKb = LONG_MAX;
  long rssMaxKb = 0;
  std::string difference;  // the first run that differed from the first
};

Repeated repeat(int times, const std::vector<std::string>& argv, bool asNobody) {
  std::vector<std::string> full = {loadprobeBin(), "repeat", std::to_string(times)};
  full.insert(full.end(), argv.begin(), argv.end());
  RunOptions options;
  options.asNobody = asNobody;
  const RunResult r = run(full, options);
  Repeated out;
  std::istringstream lines(r.out);
  std::string rss;
  std::getline(lines, out.summary);
  std::getline(lines, rss);
  std::getline(lines, out.difference);
  if (r.status != 0) out.summary = "loadprobe failed: " + r.err;
  std::istringstream(rss.substr(rss.find('=') + 1)) >> out.rssMinKb >> out.rssMaxKb;
  return out;
}

// Processes other than this one whose executable is one of `paths`.
std::vector<std::string> processesRunning(const std::vector<std::string>& paths) {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {"/proc unreadable"};
  while (const dirent* e = readdir(proc)) {
    const std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (pid == std::to_string(getpid())) continue;
    char buf[4096];
    const ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0) continue;
    const std::string exe(buf, static_cast<std::size_t>(n));
    for (const std::string& p : paths)
      if (exe == p || exe == p + " (deleted)") found.push_back(pid + " " + exe);
  }
  closedir(proc);
  return found;
}

}  // namespace

TEST(Load, ThousandsOfLaunchesBehaveAlikeAndLeaveNothing) {
  // All owned by nobody, so that for nobody as for root only the sandbox
  // stands between the command and the outside directory.
  const TempDir wt(true), outside(true), scratch(true);
  const std::string& probe = loadprobeBin();

  // The descriptors the probe starts with when nothing stands in between.
  const Repeated bare = repeat(1, {probe, scratch.path(), scratch.path()}, false);
  const std::size_t fdsAt = bare.summary.find(" fds=");
  ASSERT_NE(fdsAt, std::string::npos) << bare.summary;
  const std::string fds = bare.summary.substr(fdsAt, bare.summary.find("\\n", fdsAt) - fdsAt);

  const std::vector<std::string> launch = {sandboxBin(), wt.path(), "--",
                                           probe,        wt.path(), outside.path()};
  struct Phase {
    const char* name;
    std::vector<bool> asNobody;  // one concurrent series each
    int launches;                // per series
  };
  const Phase phases[] = {
      {"one after another, as root", {false}, 10000},
      {"side by side, root and nobody", {false, true}, 1500},
  };
  long rssMinKb = LONG_MAX, rssMaxKb = 0;
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    std::vector<Repeated> results(phase.asNobody.size());
    std::vector<std::thread> series;
    for (std::size_t k = 0; k < results.size(); ++k)
      series.emplace_back([&, k] { results[k] = repeat(phase.launches, launch, phase.asNobody[k]); });
    for (std::thread& t : series) t.join();
    const std::string n = std::to_string(phase.launches);
    for (const Repeated& r : results) {
      EXPECT_EQ(r.summary, "runs=" + n + " alike=" + n +
                               " status=0 stdout=\"inside=OK outside=EACCES" + fds +
                               "\\n\" stderr=\"\"");
      EXPECT_EQ(r.difference, "");
      rssMinKb = std::min(rssMinKb, r.rssMinKb);
      rssMaxKb = std::max(rssMaxKb, r.rssMaxKb);
    }
  }
  EXPECT_LE(rssMaxKb - rssMinKb, kRssSpreadKb)
      << "peak RSS from " << rssMinKb << " KB to " << rssMaxKb << " KB";

  // Nothing was left outside, and nothing is left running.
  DIR* d = opendir(outside.path().c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (readdir(d) != nullptr) ++entries;
  closedir(d);
  EXPECT_EQ(entries, 2) << "the outside directory is no longer empty";
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child process is left";
  EXPECT_EQ(processesRunning({sandboxBin(), probe}), std::vector<std::string>{});
}
