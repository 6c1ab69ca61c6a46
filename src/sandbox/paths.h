// Pure text helpers: lexical paths, white-space trimming and the environment
// list. Nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/error.h"

namespace sandbox {

// The shortest lexically equivalent path: repeated slashes merged, "."
// dropped, "name/.." removed, leading ".." of a rooted path dropped. The
// result is "." for an empty path and never ends in "/" unless it is "/".
std::string cleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
// An element starting with "/" is appended like any other.
std::string joinPath(std::initializer_list<std::string_view> elements);

// The directory part: everything up to the last "/", cleaned ("." when the
// path has no "/").
std::string parentPath(std::string_view path);

inline bool isAbsPath(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

// Removes Unicode white space (ASCII 9-13 and 32, and the UTF-8 encodings of
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000) from both ends. Invalid UTF-8 is not white space.
std::string_view trimSpace(std::string_view text);

// Entries of an environment block, pointing into it (nothing is copied: the
// block lives until the exec that hands it on).
using EnvList = std::vector<const char*>;

// The environment handed on to the command: entries in the order received,
// without empty entries and without an entry whose name (text before the
// first "=") occurred earlier. Entries without "=" are kept.
EnvList environmentList(const char* const* envp);

// The value of the first entry named `name`; nothing when there is none.
std::optional<std::string_view> lookupEnv(const EnvList& env,
                                          std::string_view name);

// The entries of a colon-separated list of paths, as given (not cleaned:
// "a/link/../b" is not "a/b"), in order; empty entries are dropped. Fails on the first entry that is not absolute,
// with "not an absolute path: ENTRY".
Result<std::vector<std::string>> parsePathList(std::string_view list);

// `word` as a POSIX shell reads it back: unchanged when it holds only
// characters no shell treats specially, otherwise in single quotes.
std::string shellQuote(std::string_view word);

// `text` as it may be shown on a terminal: every byte that is not part of
// printable text (control characters, escape, DEL, the C1 controls, bytes
// that are not valid UTF-8, and the bytes of the invisible Unicode format
// characters: bidirectional overrides and isolates U+202A-U+202E and
// U+2066-U+2069, zero-width characters, marks) written as \xHH; valid UTF-8
// otherwise unchanged.
std::string terminalSafe(std::string_view text);

}  // namespace sandbox
