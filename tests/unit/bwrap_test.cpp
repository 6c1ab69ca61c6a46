#include "sandbox/bwrap.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

using namespace sandbox;

namespace {

using Strings = std::vector<std::string>;

TEST(BuildBwrapArgv, WorktreeThenFixedThenBindsThenEnvironmentThenDirectory) {
  const Strings fixed = {"--bind", "/tmp", "/tmp", "--dev-bind", "/dev/null", "/dev/null",
                         "--unshare-pid", "--proc", "/proc", "--remount-ro", "/proc",
                         "--cap-drop", "ALL", "--die-with-parent", "--seccomp", "7"};
  const BwrapBind wt{"--bind-fd", "4", "/w"};
  const struct {
    const char* name;
    std::optional<BwrapBind> worktree;
    std::vector<BwrapBind> binds;
    std::vector<SetEnv> setenv;
    Strings worktreePart, tail;
  } cases[] = {
      {"worktree only", wt, {}, {}, {"--bind-fd", "4", "/w"}, {}},
      {"no worktree bind", std::nullopt, {}, {}, {}, {}},
      {"git path and extras",
       wt,
       {{"--bind-fd", "5", "/r/.git/worktrees/w"}, {"--dev-bind", "/dev/kvm", "/dev/kvm"},
        {"--bind-fd", "6", "/home/u/.cache"}},
       {},
       {"--bind-fd", "4", "/w"},
       {"--bind-fd", "5", "/r/.git/worktrees/w", "--dev-bind", "/dev/kvm", "/dev/kvm",
        "--bind-fd", "6", "/home/u/.cache"}},
      {"withheld variables", wt, {}, {{"LD_PRELOAD", "/w/x.so"}, {"GCONV_PATH", ""}},
       {"--bind-fd", "4", "/w"},
       {"--setenv", "LD_PRELOAD", "/w/x.so", "--setenv", "GCONV_PATH", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Strings want = {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev"};
    want.insert(want.end(), c.worktreePart.begin(), c.worktreePart.end());
    want.insert(want.end(), fixed.begin(), fixed.end());
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    want.insert(want.end(), {"--chdir", "/here", "--", "cmd", "--", "arg"});
    EXPECT_EQ(buildBwrapArgv(c.worktree, c.binds, 7, c.setenv, "/here", {"cmd", "--", "arg"}),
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

TEST(SplitUnsecureVars, WithholdsWhatTheCLibraryDropsForPrivilegedPrograms) {
  const EnvList env = {"PATH=/bin", "LD_PRELOAD=/w/p.so", "XLD_A=1", "LD_NOEQ",
                       "GCONV_PATH=/w/gconv", "LD_LIBRARY_PATH=", "ld_lower=1",
                       "GLIBC_TUNABLES=glibc.malloc.check=3", "LOCPATH=/w/l", "NLSPATH=/w/%N",
                       "TZDIR=/w/tz", "MALLOC_TRACE=/w/trace", "MALLOC_ARENA_MAX=2",
                       "HOSTALIASES=/w/h", "RESOLV_HOST_CONF=/w/r", "LD_AUDIT=a=b",
                       "GCONV_PATHX=1", "HOME=/h"};
  const UnsecureSplit split = splitUnsecureVars(env);
  const std::vector<std::string> clean(split.clean.begin(), split.clean.end());
  EXPECT_EQ(clean,
            (Strings{"PATH=/bin", "XLD_A=1", "LD_NOEQ", "ld_lower=1", "GCONV_PATHX=1", "HOME=/h"}));
  Strings withheld;
  for (const SetEnv& v : split.withheld) withheld.push_back(v.name + "=" + v.value);
  EXPECT_EQ(withheld, (Strings{"LD_PRELOAD=/w/p.so", "GCONV_PATH=/w/gconv", "LD_LIBRARY_PATH=",
                               "GLIBC_TUNABLES=glibc.malloc.check=3", "LOCPATH=/w/l",
                               "NLSPATH=/w/%N", "TZDIR=/w/tz", "MALLOC_TRACE=/w/trace",
                               "MALLOC_ARENA_MAX=2", "HOSTALIASES=/w/h",
                               "RESOLV_HOST_CONF=/w/r", "LD_AUDIT=a=b"}));
}

// What the fallback binds: only what still leads to what was checked, and
// nothing that lies in another writable place already.
TEST(ChooseBinds, Table) {
  // /tmp (1,2); worktree /w (1,10) below / (1,1); a git path (1,20); two
  // extra entries (1,30) and (1,40).
  const auto cand = [](const char* kind, const char* name, FileId id, std::vector<FileId> above,
                       int fd, bool dev = false) {
    std::vector<FileId> up{id};
    up.insert(up.end(), above.begin(), above.end());
    return BindCandidate{kind, name, name, fd, id, up, dev, ""};
  };
  const FileId root{1, 1}, tmp{1, 2}, w{1, 10}, git{1, 20}, e1{1, 30}, e2{1, 40};
  using Cands = std::vector<BindCandidate>;
  using Leads = std::vector<Result<FileId>>;
  const auto fd = [](const char* n, const char* d) {
    return BindChoice{BwrapBind{"--bind-fd", n, d}, false};
  };
  const BindChoice none{}, changed{std::nullopt, true};
  const Cands base = {cand("always", "/tmp", tmp, {root}, -1), cand("worktree", "/w", w, {root}, 4),
                      cand("git path", "/r/g", git, {root}, 5), cand("extra", "/e1", e1, {root}, 6),
                      cand("extra", "/e2", e2, {root}, 7)};
  const Leads same = {tmp, w, git, e1, e2};
  const auto with = [&](std::size_t i, BindCandidate c) {
    Cands out = base;
    out[i] = std::move(c);
    return out;
  };
  const auto leads = [&](std::size_t i, Result<FileId> r) {
    Leads out = same;
    out[i] = std::move(r);
    return out;
  };
  const std::vector<BindChoice> all = {none, fd("4", "/w"), fd("5", "/r/g"), fd("6", "/e1"),
                                       fd("7", "/e2")};
  const auto but = [&](std::size_t i, BindChoice c) {
    auto out = all;
    out[i] = std::move(c);
    return out;
  };
  const struct {
    const char* name;
    Cands candidates;
    Leads leadsTo;
    std::vector<BindChoice> want;
    std::string note;  // a part of the report line on the candidate that changed
  } cases[] = {
      {"every one unchanged", base, same, all, ""},
      {"an entry swapped for another directory", base, leads(3, FileId{1, 99}), but(3, changed),
       "extra /e1: left out: changed since it was checked"},
      {"same inode on another device", base, leads(4, FileId{2, 40}), but(4, changed),
       "extra /e2: left out: changed"},
      {"gone", base, leads(2, std::unexpected(Error::os(ENOENT))), but(2, changed),
       "git path /r/g: left out: changed"},
      {"the worktree swapped", base, leads(1, FileId{1, 11}), but(1, changed),
       "worktree /w: left out: changed"},
      {"not looked up", base, Leads{tmp, w, git, e1}, but(4, changed), "extra /e2: left out"},
      {"an entry below /tmp", with(3, cand("extra", "/e1", e1, {tmp, root}, 6)), same,
       but(3, none), "extra /e1: not bound again, it lies in always /tmp"},
      {"an entry below the worktree", with(3, cand("extra", "/e1", e1, {w, root}, 6)), same,
       but(3, none), "lies in worktree /w"},
      {"an entry below a git path", with(3, cand("extra", "/e1", e1, {git, root}, 6)), same,
       but(3, none), "lies in git path /r/g"},
      {"an entry below a later entry", with(3, cand("extra", "/e1", e1, {e2, root}, 6)), same,
       but(3, none), "lies in extra /e2"},
      {"an entry below an earlier entry", with(4, cand("extra", "/e2", e2, {e1, root}, 7)), same,
       but(4, none), "lies in extra /e1"},
      {"an entry below one that changed is bound",
       with(4, cand("extra", "/e2", e2, {e1, root}, 7)), leads(3, FileId{1, 98}),
       [&] {
         auto w2 = but(3, changed);
         return w2;
       }(),
       "extra /e1: left out: changed"},
      {"the same entry twice: the first is bound",
       with(4, cand("extra", "/e1 again", e1, {root}, 7)), leads(4, e1), but(4, none),
       "extra /e1 again: not bound again, it lies in extra /e1"},
      {"a worktree below /tmp", with(1, cand("worktree", "/w", w, {tmp, root}, 4)), same,
       but(1, none), "worktree /w: not bound again, it lies in always /tmp"},
      {"a git path that is an entry", with(3, cand("extra", "/e1", git, {root}, 6)),
       leads(3, git), but(3, none), "extra /e1: not bound again, it lies in git path /r/g"},
      {"a trusted device by name", with(4, cand("extra", "/dev/kvm", e2, {root}, 7, true)), same,
       but(4, BindChoice{BwrapBind{"--dev-bind", "/dev/kvm", "/dev/kvm"}, false}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    const auto got =
        chooseBinds(c.candidates, c.leadsTo, [&](const std::string& l) { notes.push_back(l); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(chooseBinds(c.candidates, c.leadsTo), c.want);
    if (!c.note.empty()) {
      bool found = false;
      for (const std::string& n : notes) found = found || n.find(c.note) != std::string::npos;
      EXPECT_TRUE(found) << c.note;
    }
  }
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

namespace {

// A device is bound by name only where no run can change the name.
TEST(DeviceNameTrusted, Table) {
  constexpr mode_t dir = S_IFDIR | 0755, chr = S_IFCHR | 0666, blk = S_IFBLK | 0660;
  const auto under = [](std::vector<PathElement> tail) {
    std::vector<PathElement> out = {{"/", 0, dir, false}, {"/dev", 0, dir, false}};
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const struct {
    const char* name;
    std::vector<PathElement> elements;
    bool want;
  } cases[] = {
      {"a character device in /dev", under({{"/dev/kvm", 0, chr, false}}), true},
      {"a block device below a root directory",
       under({{"/dev/disk", 0, dir, false}, {"/dev/disk/d", 0, blk, false}}), true},
      {"not a device", under({{"/dev/shm", 0, S_IFDIR | 01777, false}}), false},
      {"a regular file", under({{"/dev/f", 0, S_IFREG | 0644, false}}), false},
      {"below a world-writable directory",
       under({{"/dev/shm", 0, S_IFDIR | 01777, false}, {"/dev/shm/d", 0, chr, false}}), false},
      {"below a user's directory",
       under({{"/dev/u", 1000, dir, false}, {"/dev/u/d", 0, chr, false}}), false},
      {"below a writable place of this launch",
       under({{"/dev/w", 0, dir, true}, {"/dev/w/d", 0, chr, false}}), false},
      {"below a link: the path changed", under({{"/dev/l", 0, S_IFLNK | 0777, false},
                                                {"/dev/l/d", 0, chr, false}}),
       false},
      {"nothing examined", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deviceNameTrusted(c.elements), c.want);
  }
}

}  // namespace
