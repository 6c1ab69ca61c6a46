#include "sandbox/bwrap.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

using namespace sandbox;

namespace {

using Strings = std::vector<std::string>;

TEST(BuildBwrapArgv, GitPathsThenDeviceBindsThenEnvironmentThenDirectory) {
  const Strings head = {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev",
                        "--bind", "/w", "/w", "--bind", "/tmp", "/tmp",
                        "--dev-bind", "/dev/null", "/dev/null", "--unshare-pid",
                        "--proc", "/proc", "--remount-ro", "/proc",
                        "--cap-drop", "ALL", "--die-with-parent", "--seccomp", "7"};
  const struct {
    const char* name;
    Strings git, dev;
    std::vector<SetEnv> setenv;
    Strings tail;
  } cases[] = {
      {"neither", {}, {}, {}, {}},
      {"git only", {"/r/.git/worktrees/w"}, {}, {},
       {"--bind", "/r/.git/worktrees/w", "/r/.git/worktrees/w"}},
      {"extra only", {}, {"/dev/shm", "/home/u/.cache"}, {},
       {"--dev-bind", "/dev/shm", "/dev/shm", "--dev-bind", "/home/u/.cache", "/home/u/.cache"}},
      {"loader variables only", {}, {}, {{"LD_PRELOAD", "/w/x.so"}, {"LD_LIBRARY_PATH", ""}},
       {"--setenv", "LD_PRELOAD", "/w/x.so", "--setenv", "LD_LIBRARY_PATH", ""}},
      {"all three", {"/g"}, {"/x"}, {{"LD_A", "1=2"}},
       {"--bind", "/g", "/g", "--dev-bind", "/x", "/x", "--setenv", "LD_A", "1=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Strings want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    want.insert(want.end(), {"--chdir", "/here", "--", "cmd", "--", "arg"});
    EXPECT_EQ(buildBwrapArgv("/w", c.git, c.dev, 7, c.setenv, "/here", {"cmd", "--", "arg"}),
              want);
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

TEST(SplitLoaderVars, MovesEveryLoaderVariableInOrder) {
  const EnvList env = {"PATH=/bin", "LD_PRELOAD=/w/p.so", "XLD_A=1", "LD_NOEQ",
                       "LD_LIBRARY_PATH=", "ld_lower=1", "LD_AUDIT=a=b", "HOME=/h"};
  const LoaderSplit split = splitLoaderVars(env);
  const std::vector<std::string> clean(split.clean.begin(), split.clean.end());
  EXPECT_EQ(clean, (Strings{"PATH=/bin", "XLD_A=1", "LD_NOEQ", "ld_lower=1", "HOME=/h"}));
  ASSERT_EQ(split.loader.size(), 3u);
  EXPECT_EQ(split.loader[0].name, "LD_PRELOAD");
  EXPECT_EQ(split.loader[0].value, "/w/p.so");
  EXPECT_EQ(split.loader[1].name, "LD_LIBRARY_PATH");
  EXPECT_EQ(split.loader[1].value, "");
  EXPECT_EQ(split.loader[2].name, "LD_AUDIT");
  EXPECT_EQ(split.loader[2].value, "a=b");
}

// The trusted-bwrap rule over examined path elements.
TEST(UntrustedBecause, Table) {
  constexpr mode_t dir = S_IFDIR | 0755, file = S_IFREG | 0755;
  const auto chain = [](std::vector<PathElement> tail) {
    std::vector<PathElement> out = {{"/", 0, S_IFDIR | 0755, false},
                                    {"/usr", 0, S_IFDIR | 0755, false}};
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const struct {
    const char* name;
    std::vector<PathElement> elements;
    std::optional<std::string> want;
  } cases[] = {
      {"root's own", chain({{"/usr/bin", 0, dir, false}, {"/usr/bin/bwrap", 0, file, false}}),
       std::nullopt},
      {"set-user-ID and read-only bits are fine",
       chain({{"/usr/bin", 0, S_IFDIR | 0555, false},
              {"/usr/bin/bwrap", 0, S_IFREG | 04711, false}}),
       std::nullopt},
      {"file owned by a user",
       chain({{"/usr/bin", 0, dir, false}, {"/usr/bin/bwrap", 1000, file, false}}),
       "/usr/bin/bwrap is owned by uid 1000, not root"},
      {"directory owned by a user",
       chain({{"/usr/bin", 1000, dir, false}, {"/usr/bin/bwrap", 0, file, false}}),
       "/usr/bin is owned by uid 1000, not root"},
      {"group-writable file",
       chain({{"/usr/bin", 0, dir, false}, {"/usr/bin/bwrap", 0, S_IFREG | 0775, false}}),
       "/usr/bin/bwrap is writable by its group or others"},
      {"world-writable directory",
       chain({{"/usr/bin", 0, S_IFDIR | 0777, false}, {"/usr/bin/bwrap", 0, file, false}}),
       "/usr/bin is writable by its group or others"},
      {"sticky world-writable directory",
       chain({{"/usr/bin", 0, S_IFDIR | 01777, false}, {"/usr/bin/bwrap", 0, file, false}}),
       "/usr/bin is writable by its group or others"},
      {"writable root",
       {{"/", 0, S_IFDIR | 0757, false}, {"/bwrap", 0, file, false}},
       "/ is writable by its group or others"},
      // A root caller's confined command plants root-owned files.
      {"root's own, inside the writable set",
       chain({{"/usr/bin", 0, dir, true}, {"/usr/bin/bwrap", 0, file, false}}),
       "/usr/bin is writable by this launch's command"},
      {"the file itself in the writable set",
       chain({{"/usr/bin", 0, dir, false}, {"/usr/bin/bwrap", 0, file, true}}),
       "/usr/bin/bwrap is writable by this launch's command"},
      {"a link on the resolved path",
       chain({{"/usr/bin", 0, S_IFLNK | 0777, false}, {"/usr/bin/bwrap", 0, file, false}}),
       "/usr/bin is a symbolic link: changed while examined"},
      {"the file a link", chain({{"/usr/bin", 0, dir, false}, {"/usr/bin/bwrap", 0, S_IFLNK | 0777, false}}),
       "/usr/bin/bwrap is a symbolic link: changed while examined"},
      {"a directory named bwrap",
       chain({{"/usr/bin", 0, dir, false}, {"/usr/bin/bwrap", 0, dir, false}}),
       "/usr/bin/bwrap is not a regular file"},
      {"a file above it",
       chain({{"/usr/bin", 0, file, false}, {"/usr/bin/bwrap", 0, file, false}}),
       "/usr/bin is not a directory"},
      {"nothing", {}, "nothing examined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(untrustedBecause(c.elements), c.want);
  }
}

}  // namespace
