#include "sandbox/paths.h"

#include <algorithm>

namespace sandbox {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? cleanPath(joined) : std::string();
}

std::string parentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

namespace {

// UTF-8 encodings of every character that counts as white space.
constexpr std::string_view kSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

}  // namespace

// Each encoding above is a complete, valid UTF-8 sequence beginning with a
// lead byte, so matching it as a prefix or suffix can never split a longer
// valid character: plain byte matching equals decoding.
std::string_view trimSpace(std::string_view text) {
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (std::string_view sp : kSpaces) {
      if (text.starts_with(sp)) {
        text.remove_prefix(sp.size());
        again = true;
        break;
      }
    }
  }
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (std::string_view sp : kSpaces) {
      if (text.ends_with(sp)) {
        text.remove_suffix(sp.size());
        again = true;
        break;
      }
    }
  }
  return text;
}

EnvList environmentList(const char* const* envp) {
  EnvList out;
  if (envp == nullptr) return out;
  std::size_t count = 0;
  while (envp[count] != nullptr) ++count;
  // Each named entry by name, then by position: a repeated name then sits
  // right after its first entry. Sorting keeps a huge environment at
  // n log n and an ordinary one at two allocations.
  struct Named {
    std::string_view name;
    std::size_t index;
  };
  std::vector<Named> named;
  named.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::string_view entry(envp[k]);
    const std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) named.push_back({entry.substr(0, eq), k});
  }
  std::sort(named.begin(), named.end(), [](const Named& x, const Named& y) {
    return x.name != y.name ? x.name < y.name : x.index < y.index;
  });
  std::vector<bool> repeated(count, false);
  for (std::size_t k = 1; k < named.size(); ++k)
    if (named[k].name == named[k - 1].name) repeated[named[k].index] = true;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k)
    if (envp[k][0] != '\0' && !repeated[k]) out.push_back(envp[k]);
  return out;
}

std::optional<std::string_view> lookupEnv(const EnvList& env,
                                          std::string_view name) {
  for (std::string_view entry : env) {
    if (entry.size() > name.size() && entry[name.size()] == '=' &&
        entry.starts_with(name)) {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

Result<std::vector<std::string>> parsePathList(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t colon = list.find(':', start);
    if (colon == std::string_view::npos) colon = list.size();
    const std::string_view entry = list.substr(start, colon - start);
    start = colon + 1;
    if (entry.empty()) continue;
    if (!isAbsPath(entry))
      return std::unexpected(
          Error::text("not an absolute path: " + std::string(entry)));
    out.emplace_back(entry);
  }
  return out;
}

std::string shellQuote(std::string_view word) {
  constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
      "@%+=:,./_-";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string_view::npos)
    return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

// The length of the valid UTF-8 sequence of two or more bytes starting at
// `text[i]`, or 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  // U+0080 to U+009F: the C1 controls, which some terminals obey.
  if (b == 0xC2 && at(i + 1) <= 0x9F) return 0;
  return n;
}

// The code point of the valid sequence of `n` bytes at `text[i]`.
char32_t decode(std::string_view text, std::size_t i, std::size_t n) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  char32_t cp = at(i) & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (at(i + k) & 0x3F);
  return cp;
}

// Unicode format characters that change how the text around them reads
// without showing themselves: bidirectional embeddings, overrides and
// isolates, marks, zero-width characters, the soft hyphen, invisible
// operators, interlinear annotations and tags.
bool invisibleFormat(char32_t cp) {
  return cp == 0x00AD || cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F);
}

}  // namespace

std::string terminalSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += text[i++];
      continue;
    }
    const std::size_t n = b >= 0x80 ? utf8Length(text, i) : 0;
    if (n > 0 && !invisibleFormat(decode(text, i, n))) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    for (const std::size_t end = i + std::max<std::size_t>(n, 1); i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace sandbox
