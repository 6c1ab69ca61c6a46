/*
 * Checks the text helpers for paths, environment entries, path lists and printed output. Most
 * tests run a table of inputs and expected results through one loop, with SCOPED_TRACE identifying
 * the row that failed. For the path helpers the expected results follow from the text alone, so
 * ".." is resolved without regard to links; parsePathList differs in that it leaves accepted paths
 * as written. Several tables include invalid UTF-8 or NUL bytes.
 */
#include "sandbox/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace sandbox;
using namespace std::string_view_literals;

namespace {

// A view made from a plain literal ends at its first NUL, so a row with NUL bytes needs the sv
// suffix, which keeps the full length.
struct PathCase {
  std::string_view in;
  std::string_view want;
};

// ".." cancels the name before it. At the root it is dropped, and in a relative path with nothing
// left to cancel it stays: "a/b/../../.." loses b, then a, and keeps the third "..". A result with
// no elements becomes "." or, if rooted, "/".
TEST(CleanPath, Table) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/../c/", "/a/c"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/", "a/b"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/../..", "/"},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"a/..", "."},
      {"a/b/../../..", ".."},
      {"a/../../b", "../b"},
      {"../../a/b/../c", "../../a/c"},
      {"/a/./b/.././/c//", "/a/c"},
      {"...", "..."},
      {"/a/..b/.c", "/a/..b/.c"},
      // Paths are bytes: nothing is decoded or special besides "/".
      {"/\xff/\n/x", "/\xff/\n/x"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(cleanPath(c.in), c.want);
    // A clean path cleans to itself.
    EXPECT_EQ(cleanPath(c.want), c.want);
  }
}

// Empty elements are skipped and the joined text is cleaned: "/x/link" and "../sib" make
// "/x/link/../sib", then "/x/sib". A later element with a leading slash does not restart the path.
// When there is nothing but empty elements the result is "", not the "." that cleanPath gives for
// "".
TEST(JoinPath, Table) {
  struct Case {
    std::vector<std::string_view> elems;
    std::string_view want;
  };
  const Case cases[] = {
      {{"/a", "/b"}, "/a/b"},
      {{"/a/", "b/"}, "/a/b"},
      {{"/a", ""}, "/a"},
      {{"", "b"}, "b"},
      {{"", ""}, ""},
      {{}, ""},
      {{"/cwd", ""}, "/cwd"},
      {{"/cwd", "."}, "/cwd"},
      {{"/cwd", ".."}, "/"},
      {{"/", ".."}, "/"},
      {{"/x/link", "../sib"}, "/x/sib"},
      {{".", "ls"}, "ls"},
      {{"bin", "ls"}, "bin/ls"},
      {{"/usr/bin", "ls"}, "/usr/bin/ls"},
      {{"/a", "b", "../c"}, "/a/c"},
      {{"a", "", "b"}, "a/b"},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Brackets keep empty elements visible: {"", "b"} shows as [][b].
    for (std::string_view e : c.elems) trace += "[" + std::string(e) + "]";
    SCOPED_TRACE(trace);
    std::string got;
    // A braced list has its length fixed at compile time, so each element count used in the table
    // needs its own case. A row of another length fails here and ends the test instead of being
    // skipped.
    switch (c.elems.size()) {
      case 0: got = joinPath({}); break;
      case 2: got = joinPath({c.elems[0], c.elems[1]}); break;
      case 3: got = joinPath({c.elems[0], c.elems[1], c.elems[2]}); break;
      default: FAIL() << "unsupported element count";
    }
    EXPECT_EQ(got, c.want);
  }
}

// The last element is cut off before the rest is cleaned: "/a/b/.." loses its ".." and gives
// "/a/b", where cleaning first would end at "/". In the same way "/a/b/" ends in an empty element,
// so only the slash goes.
TEST(ParentPath, Table) {
  const PathCase cases[] = {
      {"/a/b", "/a"},
      {"/a", "/"},
      {"/", "/"},
      {"a", "."},
      {"", "."},
      {"a/b", "a"},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a"},
      {"/a/b/..", "/a/b"},
      {"../x", ".."},
      {"./x", "."},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(parentPath(c.in), c.want);
  }
}

// The first byte decides: "//a" counts without being cleaned, and a leading blank makes " /a"
// relative.
TEST(IsAbsPath, Table) {
  const struct {
    std::string_view in;
    bool want;
  } cases[] = {{"/", true}, {"/a", true}, {"//a", true}, {"", false}, {"a/b", false},
               {"./a", false}, {" /a", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(isAbsPath(c.in), c.want);
  }
}

// Every character that counts as white space, as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

TEST(TrimSpace, EveryWhiteSpaceCharacterAtEitherEnd) {
  for (std::string_view sp : kWhiteSpace) {
    std::string hex;
    // The bytes are listed in decimal, whatever the variable's name: U+0085 shows as "194 133 ".
    // Reading them as unsigned char keeps bytes above 127 from showing as negative numbers.
    for (unsigned char b : sp) hex += std::to_string(b) + " ";
    SCOPED_TRACE(hex);
    const std::string both = std::string(sp) + "x y" + std::string(sp);
    EXPECT_EQ(trimSpace(both), "x y");
    // With no text between them, the two ends meet and nothing may remain.
    EXPECT_EQ(trimSpace(std::string(sp) + std::string(sp)), "");
    // Inside the text it stays.
    const std::string inner = "a" + std::string(sp) + "b";
    EXPECT_EQ(trimSpace(inner), inner);
  }
}

TEST(TrimSpace, Table) {
  const PathCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"gitdir: /x\n", "gitdir: /x"},
      {"\r\n\t /a b/ \t\r\n", "/a b/"},
      {" \u3000\u00A0x\u2029\u0085 ", "x"},
      // Control characters other than 9-13 are not white space.
      {"\x1c" "a\x1c", "\x1c" "a\x1c"},
      {"\x1f a \x1f", "\x1f a \x1f"},
      {" \x00" "a\x00 "sv, "\x00" "a\x00"sv},
      {"\x7f", "\x7f"},
      {"\x08x\x0e", "\x08x\x0e"},
      // Look-alikes outside the set: zero width space, Mongolian vowel
      // separator, byte order mark.
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {"\u180Ex", "\u180Ex"},
      {"\uFEFFx", "\uFEFFx"},
      // Invalid UTF-8 is not white space, even when it resembles a piece
      // of a white-space encoding; trimming stops at it.
      {"\x85x\x85", "\x85x\x85"},
      {"\xA0x\xA0", "\xA0x\xA0"},
      {"\xC2x\xC2", "\xC2x\xC2"},
      {" \xC2 x \xC2 ", "\xC2 x \xC2"},
      {"\xE2\x80x\xE2\x80", "\xE2\x80x\xE2\x80"},
      {"\xE3\x80 x", "\xE3\x80 x"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong space
      {"\xFF \xFE", "\xFF \xFE"},
      {"\xE2\x80\x80\xFFx", "\xFFx"},
      {"x\xFF\u3000", "x\xFF"},
      // A valid multi-byte character that is not white space, next to one
      // that is.
      {"\u00E9\u2003", "\u00E9"},
      {"\u2003\u20AC", "\u20AC"},
  };
  for (const PathCase& c : cases) {
    std::string hex;
    for (unsigned char b : c.in) hex += std::to_string(b) + " ";
    SCOPED_TRACE(hex);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

// Takes the entries by value so that it can add the null pointer that ends the array. data() is
// read after push_back, which may move the storage. The result is copied into strings so that rows
// compare by text.
std::vector<std::string> envList(std::vector<const char*> entries) {
  entries.push_back(nullptr);
  const EnvList got = environmentList(entries.data());
  return {got.begin(), got.end()};
}

// The name is the text before the first "=", and a later entry with the same name is dropped
// whatever its value: "A=b=c", "A=b=d" and "A=bb" are all named A, so the first alone stays. An
// entry without "=" has no name and can neither be a repeat nor cause one, while the empty name of
// "=x" counts like others.
TEST(EnvironmentList, Table) {
  struct Case {
    const char* name;
    std::vector<const char*> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"order kept", {"B=2", "A=1", "C=3"}, {"B=2", "A=1", "C=3"}},
      {"first of a name wins", {"A=1", "B=2", "A=3"}, {"A=1", "B=2"}},
      {"repeat with empty value dropped", {"A=1", "A="}, {"A=1"}},
      {"empty value kept first", {"A=", "A=1"}, {"A="}},
      {"empty entry dropped", {"", "A=1", ""}, {"A=1"}},
      {"entry without = kept", {"NOEQ", "A=1", "NOEQ"}, {"NOEQ", "A=1", "NOEQ"}},
      {"entry without = is no name", {"A", "A=1", "A=2"}, {"A", "A=1"}},
      {"name ends at first =", {"A=b=c", "A=b=d", "A=bb"}, {"A=b=c"}},
      {"names differ in case", {"a=1", "A=2"}, {"a=1", "A=2"}},
      {"prefix is another name", {"PATH=/x", "PATHX=/y", "PAT=/z"},
       {"PATH=/x", "PATHX=/y", "PAT=/z"}},
      {"empty name", {"=x", "=y", "B=1"}, {"=x", "B=1"}},
      {"bytes kept as they are", {"V=\xff\n\t ", "V=other"}, {"V=\xff\n\t "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(envList(c.in), c.want);
  }
  // A null array, not just one without entries, must give an empty list.
  EXPECT_TRUE(environmentList(nullptr).empty());
}

// The whole name must match up to the first "=": PATH passes over "PATHX=/no" and the bare "PATH",
// then takes "/first" over "/second". A variable set to nothing gives an empty value, which
// differs from nullopt for one that is absent.
TEST(LookupEnv, Table) {
  const EnvList env = {"PATHX=/no", "PATH",     "PATH=/first", "PATH=/second",
                       "EMPTY=",    "PWD=/w=x", "=anon"};
  const struct {
    std::string_view name;
    std::optional<std::string_view> want;
  } cases[] = {
      {"PATH", "/first"}, {"PATHX", "/no"}, {"PAT", std::nullopt},
      {"EMPTY", ""},      {"PWD", "/w=x"},  {"HOME", std::nullopt},
      {"path", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(lookupEnv(env, c.name), c.want);
  }
  EXPECT_EQ(lookupEnv({}, "PATH"), std::nullopt);
}

// Empty elements between colons are skipped and repeats are kept. One relative element refuses the
// whole list, and the message names the first such element: "/a:..:c" reports "..", not "c".
TEST(ParsePathList, Table) {
  using Strings = std::vector<std::string>;
  const struct {
    std::string_view list;
    Strings want;
    std::string err;  // empty when the list is accepted
  } cases[] = {
      {"", {}, ""},
      {":", {}, ""},
      {"/a", {"/a"}, ""},
      {"/a:/b", {"/a", "/b"}, ""},
      {"::/a:::/b::", {"/a", "/b"}, ""},
      // As given: the kernel, not a lexical rule, decides where ".." after
      // a link leads.
      {"/a//b/./c/../:/", {"/a//b/./c/../", "/"}, ""},
      {"/a:/a", {"/a", "/a"}, ""},
      {"/with space:/tab\there", {"/with space", "/tab\there"}, ""},
      {"a", {}, "not an absolute path: a"},
      {"/a:b/c:/d", {}, "not an absolute path: b/c"},
      {"/a:./b", {}, "not an absolute path: ./b"},
      {"~/x", {}, "not an absolute path: ~/x"},
      {" /x", {}, "not an absolute path:  /x"},
      {"/a:..:c", {}, "not an absolute path: .."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list));
    const auto got = parsePathList(c.list);
    // ASSERT ends the test at the first wrong outcome, because reading the value of a failed
    // result, or the error of a good one, would not be valid. The streamed message is evaluated
    // only on failure, so error() is not called on success.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Text that needs quoting goes in single quotes, and a quote inside it closes them, adds \' and
// opens them again: it's becomes 'it', then \', then 's'. An empty argument becomes '' so that it
// still counts as a word.
TEST(ShellQuote, Table) {
  const PathCase cases[] = {
      {"plain", "plain"},
      {"/a/b-c_d.e:f,g@h%i+j=k", "/a/b-c_d.e:f,g@h%i+j=k"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"'", "''\\'''"},
      {"$HOME", "'$HOME'"},
      {"*", "'*'"},
      {"line\nbreak", "'line\nbreak'"},
      {"~x", "'~x'"},
      {"\xff", "'\xff'"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(shellQuote(c.in), c.want);
  }
}

// Escaping works on the bytes of a refused character: the zero-width space e2 80 8b becomes
// \xe2\x80\x8b in full, while a valid visible character passes unchanged. The row with a NUL gives
// its length, 3, since the literal alone would end after "a".
TEST(TerminalSafe, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain /a b/c", "plain /a b/c"},
      {"\x1b]0;x\x07", "\\x1b]0;x\\x07"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\r\n\t\x7f", "\\x0d\\x0a\\x09\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},            // C1 CSI
      {"\xc2\xa0", "\xc2\xa0"},                     // no-break space stays
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc3", "\\xc3"},                            // cut short
      {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
      {"\xe2\x82", "\\xe2\\x82"},
      // Format characters that reorder or hide text: right-to-left
      // override, pop, isolates, zero-width space and joiner, BOM, tags.
      {"a\xe2\x80\xaetxt.exe", "a\\xe2\\x80\\xaetxt.exe"},
      {"\xe2\x80\xaa\xe2\x80\xac", "\\xe2\\x80\\xaa\\xe2\\x80\\xac"},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
      {"a\xe2\x80\x8b" "b\xe2\x80\x8d" "c", "a\\xe2\\x80\\x8bb\\xe2\\x80\\x8dc"},
      {"\xef\xbb\xbfx", "\\xef\\xbb\\xbfx"},
      {"\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81"},
      {"\xc2\xad", "\\xc2\\xad"},
      // Neighbours that show themselves stay: en quad, line separator,
      // narrow no-break space, letters of right-to-left scripts.
      {"\xe2\x80\x80\xe2\x80\xa8\xe2\x80\xaf\xd7\x90",
       "\xe2\x80\x80\xe2\x80\xa8\xe2\x80\xaf\xd7\x90"},
  };
  for (const auto& c : cases) {
    // The trace shows want, not in, so that a failing row prints its control bytes in escaped
    // form.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(terminalSafe(c.in), c.want);
  }
}

}  // namespace
