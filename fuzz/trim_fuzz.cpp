// White-space trimming on any bytes, against a model that decodes UTF-8
// character by character instead of matching byte sequences.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "sandbox/paths.h"

using fuzz::require;

namespace {

struct Char {
  std::size_t at, len;
  long cp;  // -1 for a byte that starts no valid sequence
};

// One character at the start of `s` (not empty): a valid UTF-8 sequence, or
// a single invalid byte, as decoders that replace errors count them.
Char decode(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {at, 1, lead};
  std::size_t len;
  long cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return {at, 1, -1};
  }
  if (s.size() - at < len) return {at, 1, -1};
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {at, 1, -1};
    cp = cp << 6 | (b(i) & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {at, 1, -1};
  return {at, len, cp};
}

bool isSpace(long cp) {
  return (cp >= 9 && cp <= 13) || cp == 32 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<Char> chars;
  for (std::size_t at = 0; at < in.size(); at += chars.back().len) chars.push_back(decode(in, at));
  std::size_t first = 0, last = chars.size();
  while (first < last && isSpace(chars[first].cp)) ++first;
  while (last > first && isSpace(chars[last - 1].cp)) --last;

  const std::string_view got = sandbox::trimSpace(in);
  require(got.data() >= in.data() && got.data() + got.size() <= in.data() + in.size(),
          "the result lies within the input");
  if (first == last) {
    require(got.empty(), "only white space trims to nothing", got);
  } else {
    const std::size_t begin = chars[first].at;
    const std::size_t end = chars[last - 1].at + chars[last - 1].len;
    require(got.data() == in.data() + begin && got.size() == end - begin,
            "white space is trimmed character by character from both ends", got);
  }
  const std::string_view again = sandbox::trimSpace(got);
  require(again.data() == got.data() && again.size() == got.size(), "trimming is idempotent", got);
  return 0;
}
