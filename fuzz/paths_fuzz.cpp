// Lexical path operations on any bytes. The input is the path; split at NUL
// bytes (which no real path holds) it also gives up to four join elements.
// The same bytes are also read as a colon-separated path list and quoted
// for a shell.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "sandbox/paths.h"

using fuzz::isClean;
using fuzz::require;
using sandbox::cleanPath;
using sandbox::joinPath;
using sandbox::parentPath;

namespace {

// Where a path leads when walked element by element from a directory 64
// levels deep (or from "/" for a rooted path), ".." at "/" staying there.
// Two lexically equivalent paths lead to the same place; a relative path
// climbing above the start loses its way the same in both.
std::vector<std::string_view> walk(std::string_view p) {
  std::vector<std::string_view> at;
  if (p.empty() || p.front() != '/') at.assign(64, "base");
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    const std::string_view e = p.substr(0, slash);
    if (e == "..") {
      if (!at.empty()) at.pop_back();
    } else if (!e.empty() && e != ".") {
      at.push_back(e);
    }
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return at;
}

void checkClean(std::string_view in) {
  const std::string c = cleanPath(in);
  require(isClean(c), "cleanPath gives a clean path", c);
  require(cleanPath(c) == c, "cleaning is idempotent", c);
  require(sandbox::isAbsPath(c) == sandbox::isAbsPath(in), "rooted stays rooted", c);
  if (isClean(in)) require(c == in, "a clean path is left alone", c);
  require(walk(c) == walk(in), "cleaning keeps where the path leads", c);
}

void checkJoin(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::string_view e : parts) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  std::string got;
  switch (parts.size()) {
    case 1: got = joinPath({parts[0]}); break;
    case 2: got = joinPath({parts[0], parts[1]}); break;
    case 3: got = joinPath({parts[0], parts[1], parts[2]}); break;
    default: got = joinPath({parts[0], parts[1], parts[2], parts[3]}); break;
  }
  bool any = false;
  for (std::string_view e : parts) any = any || !e.empty();
  require(got == (any ? cleanPath(joined) : ""), "join is the cleaned join of the non-empty elements",
          got);
}

void checkParent(std::string_view in) {
  const std::size_t slash = in.rfind('/');
  const std::string par = parentPath(in);
  require(par == (slash == std::string_view::npos ? "." : cleanPath(in.substr(0, slash + 1))),
          "parent is the cleaned part up to the last slash", par);

  // For a clean path: the parent and the last element make the path again.
  const std::string c = cleanPath(in);
  const std::string cp = parentPath(c);
  require(isClean(cp), "the parent of a clean path is clean", cp);
  if (c == "/") {
    require(cp == "/", "the parent of / is /", cp);
  } else if (c.find('/') == std::string::npos) {
    require(cp == ".", "the parent of a bare name is .", cp);
  } else {
    const std::string base = c.substr(c.rfind('/') + 1);
    require(!base.empty() && (cp == "/" ? "/" + base : cp + "/" + base) == c,
            "parent and last element make the clean path", cp);
  }
}

// The list splits at every ":"; empty pieces are dropped, each other piece
// is kept cleaned, and the first one that is not absolute is named.
void checkPathList(std::string_view in) {
  std::vector<std::string> want;
  std::string firstRelative;
  bool relative = false;
  std::size_t start = 0;
  while (!relative) {
    std::size_t colon = in.find(':', start);
    if (colon == std::string_view::npos) colon = in.size();
    const std::string_view piece = in.substr(start, colon - start);
    if (!piece.empty() && piece.front() != '/') {
      relative = true;
      firstRelative = std::string(piece);
    } else if (!piece.empty()) {
      want.emplace_back(piece);
    }
    if (colon == in.size()) break;
    start = colon + 1;
  }
  const auto got = sandbox::parsePathList(in);
  if (relative) {
    require(!got && got.error().message() == "not an absolute path: " + firstRelative,
            "a relative entry is named", firstRelative);
  } else {
    require(got && *got == want, "entries are the non-empty pieces as given", std::string(in));
  }
}

// What a shell reads back from a quoted word: plain text as it is, and in
// single quotes everything up to the next quote, with '\'' for a quote.
void checkShellQuote(std::string_view in) {
  const std::string q = sandbox::shellQuote(in);
  std::string back;
  bool quoted = false;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '\'') {
      quoted = !quoted;
    } else if (!quoted && q[i] == '\\' && i + 1 < q.size()) {
      back += q[++i];
    } else {
      require(quoted || std::string_view("@%+=:,./_-").find(q[i]) != std::string_view::npos ||
                  std::isalnum(static_cast<unsigned char>(q[i])),
              "unquoted text holds no special character", q);
      back += q[i];
    }
  }
  require(!quoted && back == in && !q.empty(), "the quoted word reads back as given", q);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkClean(in);
  checkParent(in);
  checkPathList(in);
  checkShellQuote(in);

  std::vector<std::string_view> parts;
  std::string_view rest = in;
  while (parts.size() < 3) {
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  parts.push_back(rest);
  checkJoin(parts);
  for (std::string_view p : parts) checkClean(p);
  return 0;
}
