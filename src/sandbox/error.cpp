#include "sandbox/error.h"

#include <cctype>
#include <cstring>
#include <string>

namespace sandbox {

Error Error::text(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

Error Error::os(int code) {
  Error e;
  e.message_ = errnoText(code);
  e.osCode_ = code;
  return e;
}

Error Error::sentinel(int tag, std::string message) {
  Error e = text(std::move(message));
  e.tag_ = tag;
  return e;
}

Error Error::wrap(std::string_view context) const {
  Error outer = *this;
  outer.message_ = std::string(context) + ": " + message_;
  return outer;
}

std::string errnoText(int code) {
  // strerrordesc_np is locale-free and returns null for codes it does not
  // know; 0, 41 and 58 and everything past 132 have no message of their own.
  const char* desc = (code <= 0 || code == 41 || code == 58 || code > 132)
                         ? nullptr
                         : strerrordesc_np(code);
  if (desc == nullptr) return "errno " + std::to_string(code);
  std::string s(desc);
  if (s.size() >= 2 && std::islower(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace sandbox
