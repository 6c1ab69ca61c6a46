// Parsing git's own files (the worktree's .git file and the first line of a
// git directory's commondir), the rule deciding a worktree's git paths over
// gathered facts, and the fallback's late check of the names it binds. What
// the facts are on disk is checked by the integration tests.
#include "sandbox/worktree.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/bwrap.h"

using namespace sandbox;

namespace {

using namespace std::string_literals;

// Each row gives the raw content and the path that parseGitFile must draw from it for a worktree
// at /r/wt. A relative path is joined to that directory and then tidied: ../.git/worktrees/wt
// becomes /r/wt/../.git/worktrees/wt and so /r/.git/worktrees/wt. The prefix is matched exactly,
// in lower case and with a space, not a tab.
TEST(ParseGitFile, Table) {
  struct Case {
    std::string content;
    std::optional<std::string> want;  // nothing: refused
  };
  // Blanks around the content are trimmed before the prefix is looked for, and doubled or trailing
  // slashes go. Exactly one blank belongs to the prefix, so two blanks before /x leave a path that
  // starts with a blank and is relative. The s suffix keeps the NUL bytes in the strings; as plain
  // literals the first two NUL rows would end there and test valid content.
  const Case cases[] = {
      {"gitdir: /r/.git/worktrees/wt\n", "/r/.git/worktrees/wt"},
      {"gitdir: ../.git/worktrees/wt", "/r/.git/worktrees/wt"},
      {"  gitdir: /r/.git/worktrees//wt/\r\n", "/r/.git/worktrees/wt"},
      // The path runs to the end of the trimmed content, line breaks and all.
      {"gitdir: /a/b\nx\n", "/a/b\nx"},
      // A blank after the one the prefix holds belongs to a relative path.
      {"gitdir:  /x", "/r/wt/ /x"},
      {"gitdir:\t/r/.git/worktrees/wt", std::nullopt},
      {"gitdir:/r/.git/worktrees/wt", std::nullopt},
      {"GITDIR: /r", std::nullopt},
      {"", std::nullopt},
      {"gitdir: /r/.git/worktrees/wt\0"s, std::nullopt},
      {"gitdir: /r/.git/worktrees/wt\0x"s, std::nullopt},
      {"\0gitdir: /r"s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const auto got = parseGitFile(c.content, "/r/wt");
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(FirstLine, Table) {
  // The sizes sit on the 65536-byte limit. 65530 blanks, the five bytes of ../.. and a newline
  // make exactly 65536, so that newline is in the last place accepted. One more blank puts it at
  // byte 65537, which is refused. Without a newline, 65530 + 5 = 65535 bytes pass and 65536 do
  // not.
  const std::string pad65530(65530, ' '), pad65531(65531, ' ');
  struct Case {
    std::string content;
    std::optional<std::string> want;
  };
  // Both ends of the line are trimmed. An empty line or empty content is a value, not an error,
  // and the rule tested below gives the same result for an empty commondir as for a missing one. A
  // NUL is refused only in the first line; the last row has one after the newline and passes.
  const Case cases[] = {
      {"../..\n", "../.."},
      {"../..", "../.."},
      {"  ../..\t \r\nx\n", "../.."},
      {"\n../..\n", ""},
      {"", ""},
      {"a\r\r\n", "a"},
      // The newline must lie within the first 65536 bytes.
      {pad65530 + "../..", "../.."},
      {pad65530 + "../..\n", "../.."},
      {pad65531 + "../..", std::nullopt},
      {pad65531 + "../..\n", std::nullopt},
      {"../..\0\n"s, std::nullopt},
      {"../..\nx\0"s, "../.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.size());
    const auto got = firstLine(c.content);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// A linked worktree /w/feature of the repository /r/.git as git makes it:
// .git names /r/.git/worktrees/feature, whose gitdir names /w/feature/.git
// back and whose commondir leads to /r/.git.
GitFacts registeredWorktree() {
  // Starts from facts that agree with one another, so that a case can break a single one. Fields
  // not set here keep their defaults, and worktreeOpened is one of them. A FileId is the device,
  // then the inode.
  GitFacts f;
  f.worktree = "/w/feature";
  f.gitFile = "gitdir: /r/.git/worktrees/feature\n";
  // The identities pair up, and the rule compares the pairs: 10 is the .git file and what the
  // back-link leads to, 3 the git directory opened and the one its text names, 2 the repository
  // and what commondir leads to. Changing only one of a pair makes a mismatch.
  f.gitFileId = {1, 10};
  f.common = FileId{1, 2};
  f.commonPlace = "/r/.git";
  f.gitDir = FileId{1, 3};
  f.gitDirNamed = FileId{1, 3};
  f.backLink = "/w/feature/.git\n";
  f.backLinkLeadsTo = FileId{1, 10};
  f.commondir = "../..\n";
  f.commondirLeadsTo = FileId{1, 2};
  // The files ref store: no reftable.
  f.shared = {FileId{1, 4}, FileId{1, 5}, FileId{1, 6}, std::unexpected(Error::os(ENOENT))};
  return f;
}

TEST(DecideWorktreeGit, Table) {
  // Whole vectors are compared, so the order counts: the worktree's own git directory, then the
  // shared ones. The facts' shared list has the same order, with index 0 for objects, 1 for refs,
  // 2 for logs and 3 for reftable.
  const std::vector<std::string> all = {"/r/.git/worktrees/feature", "/r/.git/objects",
                                        "/r/.git/refs", "/r/.git/logs"};
  const std::vector<std::string> gitDirOnly = {"/r/.git/worktrees/feature"};
  const std::vector<std::string> none;
  // std::unexpected converts to whichever result type the field has, so one helper serves file
  // contents and identities alike.
  const auto missing = [] { return std::unexpected(Error::os(ENOENT)); };
  struct Case {
    const char* name;
    std::function<void(GitFacts&)> change;
    std::vector<std::string> want;
    std::string note;  // a part of the one report line; "" for none
  };
  // How far a fault reaches depends on its step. One in steps 1 to 3 leaves no path at all, one in
  // commondir leaves only the worktree's own git directory, and one in a shared directory drops
  // that directory alone. Dot-dots are resolved before judging:
  // /r/.git/worktrees/feature/../../hooks is /r/.git/hooks and so not below worktrees. The
  // back-link ../../../../w/feature/.git, taken from /r/.git/worktrees/feature, climbs to the root
  // and gives /w/feature/.git; climbing further stays at the root.
  const Case cases[] = {
      {"as git makes it", [](GitFacts&) {}, all, ""},
      // 1. The worktree and its .git file.
      {"worktree not opened",
       [&](GitFacts& f) { f.worktreeOpened = missing(); }, none,
       "no git paths: /w/feature: no such file or directory"},
      {".git missing", [&](GitFacts& f) { f.gitFile = missing(); }, none,
       "no git paths: /w/feature/.git: no such file or directory"},
      {".git longer than 65536 bytes",
       [](GitFacts& f) { f.gitFile = *f.gitFile + std::string(65536, ' '); }, none,
       "larger than 65536 bytes"},
      {".git without gitdir line", [](GitFacts& f) { f.gitFile = "ref: x\n"; }, none,
       "unexpected .git file content"},
      // 2. Exactly one name below a directory called worktrees.
      {"relative gitdir", [](GitFacts& f) { f.gitFile = "gitdir: ../../r/.git/worktrees/feature"; },
       all, ""},
      {"two names below worktrees",
       [](GitFacts& f) { f.gitFile = "gitdir: /r/.git/worktrees/feature/sub"; }, none,
       "not one name below a worktrees directory"},
      {"climbing out of worktrees",
       [](GitFacts& f) { f.gitFile = "gitdir: /r/.git/worktrees/feature/../../hooks"; }, none,
       "not one name below a worktrees directory"},
      {"the worktrees directory itself",
       [](GitFacts& f) { f.gitFile = "gitdir: /r/.git/worktrees/"; }, none,
       "not one name below a worktrees directory"},
      {"a submodule", [](GitFacts& f) { f.gitFile = "gitdir: ../.git/modules/feature"; }, none,
       "a submodule's git directory"},
      {"a separate git directory", [](GitFacts& f) { f.gitFile = "gitdir: /srv/feature.git"; },
       none, "a checkout with a separate git directory"},
      {"repository not opened", [&](GitFacts& f) { f.common = missing(); }, none,
       "whose repository cannot be opened (/r/.git: no such file or directory)"},
      // The repository opened through a link is named by its real place.
      {"repository named through a link",
       [](GitFacts& f) { f.gitFile = "gitdir: /l/.git/worktrees/feature"; }, all, ""},
      {"repository place unknown", [](GitFacts& f) {
         f.gitFile = "gitdir: /l/.git/worktrees/feature";
         // With no real place known, the names are built from the path as the .git file gives it,
         // hence /l instead of /r in the wanted list.
         f.commonPlace = "";
       },
       {"/l/.git/worktrees/feature", "/l/.git/objects", "/l/.git/refs", "/l/.git/logs"}, ""},
      {"git directory a link",
       [](GitFacts& f) { f.gitDir = std::unexpected(Error::os(ENOTDIR)); }, none,
       "git path /r/.git/worktrees/feature: left out: not a real directory (not a directory)"},
      {"gitdir text leading elsewhere", [](GitFacts& f) { f.gitDirNamed = FileId{1, 99}; },
       none, "leads elsewhere, not to /r/.git/worktrees/feature"},
      {"gitdir text leading nowhere", [&](GitFacts& f) { f.gitDirNamed = missing(); }, none,
       "leads elsewhere"},
      // 3. The back-link, by place and by identity.
      {"back-link relative", [](GitFacts& f) { f.backLink = "../../../../w/feature/.git\n"; }, all,
       ""},
      {"back-link with blanks and CR LF", [](GitFacts& f) { f.backLink = " /w/feature/.git\r\n"; },
       all, ""},
      {"back-link missing", [&](GitFacts& f) { f.backLink = missing(); }, none,
       "not tied to this worktree (gitdir: no such file or directory)"},
      {"back-link empty", [](GitFacts& f) { f.backLink = "\n"; }, none,
       "not tied to this worktree (gitdir: unexpected content)"},
      {"back-link holding NUL",
       [](GitFacts& f) { f.backLink = std::string("/w/feature/.git\0", 16); }, none,
       "unexpected content"},
      {"back-link longer than 65536 bytes",
       [](GitFacts& f) { f.backLink = "/w/feature/.git" + std::string(65536, ' '); }, none,
       "unexpected content"},
      {"back-link naming another place", [](GitFacts& f) { f.backLink = "/tmp/other/.git\n"; },
       none, "not tied to this worktree (its gitdir names /tmp/other/.git)"},
      // A link or a hard link elsewhere leading to this .git: the identity
      // matches, the place does not.
      {"back-link leading here from elsewhere", [](GitFacts& f) {
         f.backLink = "/tmp/other/.git\n";
         // The identity equals gitFileId, so a check by identity alone would accept this. The
         // place named in the text must match as well, and it is the text that the report shows.
         f.backLinkLeadsTo = FileId{1, 10};
       },
       none, "its gitdir names /tmp/other/.git"},
      {"back-link as typed through a link", [](GitFacts& f) { f.backLink = "/l/feature/.git"; },
       none, "its gitdir names /l/feature/.git"},
      {"back-link relative, climbing above the root",
       [](GitFacts& f) { f.backLink = "../../../../../../w/feature/.git"; }, all, ""},
      {"back-link text right, another file",
       [](GitFacts& f) { f.backLinkLeadsTo = FileId{1, 11}; }, none,
       "/w/feature/.git is not the .git file read"},
      {"back-link text right, leading nowhere",
       [&](GitFacts& f) { f.backLinkLeadsTo = missing(); }, none, "is not the .git file read"},
      {"back-link text right, another device",
       [](GitFacts& f) { f.backLinkLeadsTo = FileId{2, 10}; }, none,
       "is not the .git file read"},
      // 4. commondir.
      {"commondir missing", [&](GitFacts& f) { f.commondir = missing(); }, gitDirOnly, ""},
      {"commondir empty", [](GitFacts& f) { f.commondir = ""; }, gitDirOnly, ""},
      {"commondir with an empty first line", [](GitFacts& f) { f.commondir = "\n../..\n"; },
       gitDirOnly, ""},
      {"commondir a link",
       [](GitFacts& f) { f.commondir = std::unexpected(Error::text("a symbolic link")); },
       gitDirOnly, "no shared git paths: /r/.git/worktrees/feature/commondir: a symbolic link"},
      {"commondir first line too long",
       [](GitFacts& f) { f.commondir = std::string(65536, 'a'); }, gitDirOnly,
       "first line too long"},
      {"commondir leading elsewhere", [](GitFacts& f) { f.commondirLeadsTo = FileId{1, 7}; },
       gitDirOnly, "no shared git paths: commondir names /r/.git, which does not lead to /r/.git"},
      {"commondir leading nowhere", [&](GitFacts& f) { f.commondirLeadsTo = missing(); },
       gitDirOnly, "no shared git paths"},
      // 5. Each shared directory alone.
      {"no logs (a bare repository before its first logged update)",
       [&](GitFacts& f) { f.shared[2] = missing(); },
       {"/r/.git/worktrees/feature", "/r/.git/objects", "/r/.git/refs"},
       "git path /r/.git/logs: left out: not a real directory (no such file or directory);"
       " commits cannot log until it exists: run \"mkdir /r/.git/logs\" once, outside the"
       " sandbox"},
      {"logs a link", [](GitFacts& f) { f.shared[2] = std::unexpected(Error::os(ENOTDIR)); },
       {"/r/.git/worktrees/feature", "/r/.git/objects", "/r/.git/refs"},
       "git path /r/.git/logs: left out: not a real directory (not a directory)"},
      {"objects a link",
       [](GitFacts& f) { f.shared[0] = std::unexpected(Error::os(ENOTDIR)); },
       {"/r/.git/worktrees/feature", "/r/.git/refs", "/r/.git/logs"}, "/r/.git/objects"},
      {"no refs", [&](GitFacts& f) { f.shared[1] = missing(); },
       {"/r/.git/worktrees/feature", "/r/.git/objects", "/r/.git/logs"},
       "git path /r/.git/refs: left out"},
      // The reftable ref store: every shared reference, its log and its lock
      // in reftable, and logs of no use.
      {"reftable", [](GitFacts& f) { f.shared[3] = FileId{1, 8}; },
       {"/r/.git/worktrees/feature", "/r/.git/objects", "/r/.git/refs", "/r/.git/logs",
        "/r/.git/reftable"},
       ""},
      {"reftable without logs", [&](GitFacts& f) {
         f.shared[2] = missing();
         // With reftable there, missing logs do not call for a mkdir: the reflogs are kept in
         // reftable, so the note says only that logs is not needed.
         f.shared[3] = FileId{1, 8};
       },
       {"/r/.git/worktrees/feature", "/r/.git/objects", "/r/.git/refs", "/r/.git/reftable"},
       "git path /r/.git/logs: absent, not needed: reftable holds the reflogs"},
      {"reftable a link", [](GitFacts& f) { f.shared[3] = std::unexpected(Error::os(ENOTDIR)); },
       all, "git path /r/.git/reftable: left out: not a real directory (not a directory)"},
  };
  // Said whenever references can be written under the files store, so that
  // a failed deletion or packing has its reason in the report.
  const std::string packedRefs = "deleting or packing refs needs ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that no change carries over to the next row.
    GitFacts f = registeredWorktree();
    c.change(f);
    std::vector<std::string> notes;
    std::vector<std::string> got;
    for (const GitGrant& g : decideWorktreeGit(f, [&](const std::string& l) { notes.push_back(l); }))
      got.push_back(g.name);
    EXPECT_EQ(got, c.want);
    // error() may be called only when there is no value, hence the order of the two tests. Only
    // ENOENT means the files store: in the row where reftable is a link the error is ENOTDIR, and
    // the packed-refs line must not appear.
    const bool filesStore = !f.shared[3] && f.shared[3].error().osCode() == ENOENT;
    const auto refs = std::ranges::find_if(
        got, [](const std::string& g) { return g.ends_with("/.git/refs"); });
    const auto said = std::ranges::find_if(
        notes, [&](const std::string& n) { return n.starts_with(packedRefs); });
    // Must hold in both directions: the line appears exactly when the files store is in use and
    // refs was granted. So it is absent when refs was left out or only the git directory was
    // granted.
    EXPECT_EQ(said != notes.end(), filesStore && refs != got.end());
    if (said != notes.end() && refs != got.end()) {
      // Cutting the four bytes of refs from /r/.git/refs leaves /r/.git/, to which packed-refs is
      // added, so the line must name /r/.git/packed-refs.
      EXPECT_EQ(*said, packedRefs + refs->substr(0, refs->size() - 4) +
                           "packed-refs, which the command cannot write");
      notes.erase(said);
    }
    if (c.note.empty()) {
      EXPECT_EQ(notes, std::vector<std::string>{});
    } else {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_NE(notes[0].find(c.note), std::string::npos) << notes[0];
    }
    // The same decision without a report, and slots matching the names.
    const auto quiet = decideWorktreeGit(f);
    ASSERT_EQ(quiet.size(), got.size());
    for (const GitGrant& g : quiet) {
      // A slot tells which directory a grant is for, not its position in the list: 0 is the
      // worktree's own git directory and n is entry n - 1 of kSharedGitDirs. When logs is left
      // out, the slot of what follows must still match its name.
      const std::string want = g.slot == 0 ? "/worktrees/"
                                           : "/" + std::string(kSharedGitDirs[g.slot - 1]);
      EXPECT_NE(g.name.find(want), std::string::npos) << g.name;
    }
  }
}

TEST(SplitLinkedGitDir, Table) {
  struct Case {
    const char* gitDir;
    const char* common;  // nullptr: not a linked worktree's git directory
    const char* name;
  };
  // The path must be absolute and end in worktrees and one more name; what stands before worktrees
  // is the repository, even inside a submodule's directory. For /worktrees/wt that is the root,
  // given as / and not as an empty string.
  const Case cases[] = {
      {"/r/.git/worktrees/wt", "/r/.git", "wt"},
      {"/srv/bare.git/worktrees/feature", "/srv/bare.git", "feature"},
      {"/r/.git/modules/sub/worktrees/wt", "/r/.git/modules/sub", "wt"},
      {"/worktrees/wt", "/", "wt"},
      {"/r/.git/worktrees", nullptr, nullptr},
      {"/r/.git/modules/sub", nullptr, nullptr},
      {"/r/.git", nullptr, nullptr},
      {"/", nullptr, nullptr},
      {"worktrees/wt", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gitDir);
    const auto got = splitLinkedGitDir(c.gitDir);
    if (c.common == nullptr) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->common, c.common);
    EXPECT_EQ(got->name, c.name);
  }
}

// bwrap binds git paths by name: a name is bound only while it still leads
// to the very directory the rule admitted.
TEST(ChooseBindableGitPaths, Table) {
  const auto path = [](const char* name, dev_t dev, ino_t ino) {
    GitPath g;
    g.name = name;
    g.dev = dev;
    g.ino = ino;
    return g;
  };
  std::vector<GitPath> paths;
  paths.push_back(path("/r/.git/worktrees/wt", 1, 3));
  paths.push_back(path("/r/.git/objects", 1, 4));
  struct Case {
    const char* name;
    // Matched to paths by position: entry i is what the name of paths[i] leads to now.
    std::vector<Result<FileId>> leadsTo;
    std::vector<std::string> want;
    std::vector<std::string> notes;
  };
  // Each path is judged alone, and both device and inode must match: /r/.git/objects was admitted
  // as {1, 4}, so {2, 4} is a different directory. A failed lookup counts as a change, and so does
  // a list that is too short, so a path without an entry is left out instead of being bound
  // unchecked.
  const Case cases[] = {
      {"both unchanged", {FileId{1, 3}, FileId{1, 4}}, {"/r/.git/worktrees/wt", "/r/.git/objects"},
       {"git path /r/.git/worktrees/wt: bound writable", "git path /r/.git/objects: bound writable"}},
      {"first swapped for another directory", {FileId{1, 9}, FileId{1, 4}}, {"/r/.git/objects"},
       {"git path /r/.git/worktrees/wt: left out: changed since it was checked",
        "git path /r/.git/objects: bound writable"}},
      {"same inode on another device", {FileId{1, 3}, FileId{2, 4}}, {"/r/.git/worktrees/wt"},
       {"git path /r/.git/worktrees/wt: bound writable",
        "git path /r/.git/objects: left out: changed since it was checked"}},
      {"gone", {std::unexpected(Error::os(ENOENT)), FileId{1, 4}}, {"/r/.git/objects"},
       {"git path /r/.git/worktrees/wt: left out: changed since it was checked",
        "git path /r/.git/objects: bound writable"}},
      {"not looked up", {FileId{1, 3}}, {"/r/.git/worktrees/wt"},
       {"git path /r/.git/worktrees/wt: bound writable",
        "git path /r/.git/objects: left out: changed since it was checked"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    EXPECT_EQ(chooseBindableGitPaths(paths, c.leadsTo,
                                     [&](const std::string& l) { notes.push_back(l); }),
              c.want);
    EXPECT_EQ(notes, c.notes);
    // The report is optional and must not affect the choice.
    EXPECT_EQ(chooseBindableGitPaths(paths, c.leadsTo), c.want);
  }
}

}  // namespace
