// Errors are values that carry their message text. Only the launch sequence
// and command execution print them.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace sandbox {

class Error {
 public:
  // A new error with no inner error.
  static Error text(std::string message);
  // An operating-system error; its message is errnoText(code).
  static Error os(int code);

  // "context: inner". The inner error's code and identity carry over, so a
  // wrapped sentinel or errno is still recognised.
  [[nodiscard]] Error wrap(std::string_view context) const;

  const std::string& message() const { return message_; }
  // The operating-system code inside, or -1 when there is none.
  int osCode() const { return osCode_; }
  // True when this error is, or wraps, the sentinel `target`.
  bool is(const Error& target) const { return tag_ != 0 && tag_ == target.tag_; }

  // Only for sentinels: errors recognised by identity.
  static Error sentinel(int tag, std::string message);

 private:
  std::string message_;
  int osCode_ = -1;
  int tag_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

// The text for an operating-system error code: the C library's message with
// its first letter lowered when the second is lower case ("permission
// denied", but "RFS specific error"); codes without a message read "errno N".
std::string errnoText(int code);

}  // namespace sandbox
