#include "sandbox/bwrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sandbox;

namespace {

using Strings = std::vector<std::string>;

TEST(BuildBwrapArgv, GitPathsThenDeviceBinds) {
  const Strings head = {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev",
                        "--bind", "/w", "/w", "--bind", "/tmp", "/tmp",
                        "--dev-bind", "/dev/null", "/dev/null", "--unshare-pid",
                        "--proc", "/proc", "--remount-ro", "/proc",
                        "--cap-drop", "ALL", "--die-with-parent", "--seccomp", "7"};
  const struct {
    const char* name;
    Strings git, dev;
    Strings tail;
  } cases[] = {
      {"neither", {}, {}, {}},
      {"git only", {"/r/.git/worktrees/w"}, {}, {"--bind", "/r/.git/worktrees/w", "/r/.git/worktrees/w"}},
      {"extra only", {}, {"/dev/shm", "/home/u/.cache"},
       {"--dev-bind", "/dev/shm", "/dev/shm", "--dev-bind", "/home/u/.cache", "/home/u/.cache"}},
      {"both", {"/g"}, {"/x"}, {"--bind", "/g", "/g", "--dev-bind", "/x", "/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Strings want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    want.insert(want.end(), {"--", "cmd", "--", "arg"});
    EXPECT_EQ(buildBwrapArgv("/w", c.git, c.dev, 7, {"cmd", "--", "arg"}), want);
  }
}

TEST(ProvidedByPrivateDev, Table) {
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/dev/ptmx", true},   {"/dev/pts", true},      {"/dev/pts/0", true},
      {"/dev/pts/ptmx", true}, {"/dev/shm", false},   {"/dev/tty", false},
      {"/dev/ptsx", false},  {"/dev/ptmx2", false},   {"/dev", false},
      {"/devpts", false},    {"/x/dev/pts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(providedByPrivateDev(c.path), c.want);
  }
}

}  // namespace
