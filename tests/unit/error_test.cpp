/*
 * Checks how errors are worded, wrapped and recognised. errnoText words a system error code,
 * Error::os carries that wording together with the code, and wrap puts context in front while code
 * and identity carry through. Identity is separate from text, so errLandlockUnavailable is still
 * recognised after wrapping, while another error with the same message is not.
 */
#include "sandbox/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "sandbox/landlock.h"

using namespace sandbox;

namespace {

TEST(ErrnoText, Table) {
  const struct {
    int code;
    const char* want;
  } cases[] = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {EIO, "input/output error"},
      {ENOEXEC, "exec format error"},
      {EACCES, "permission denied"},
      {EINVAL, "invalid argument"},
      {ENAMETOOLONG, "file name too long"},
      {ENOSYS, "function not implemented"},
      {ENOTDIR, "not a directory"},
      {EXDEV, "invalid cross-device link"},
      // The second letter is upper case, so the first stays.
      {EDOTDOT, "RFS specific error"},
      // Lowered although other capitals follow.
      {ENOTNAM, "not a XENIX named type file"},
      {EADV, "advertise error"},
      {132, "operation not possible due to RF-kill"},
      // No message of their own.
      {0, "errno 0"},
      {41, "errno 41"},
      {58, "errno 58"},
      {133, "errno 133"},
      {134, "errno 134"},
      {4096, "errno 4096"},
      {-1, "errno -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(errnoText(c.code), c.want);
  }
}

TEST(Error, OsErrorCarriesItsCodeAndText) {
  const Error e = Error::os(EACCES);
  EXPECT_EQ(e.message(), "permission denied");
  EXPECT_EQ(e.osCode(), EACCES);
  // -1 marks an error that has no system code behind it.
  EXPECT_EQ(Error::text("plain").osCode(), -1);
}

TEST(Error, WrappingKeepsCodeAndIdentity) {
  const Error inner = Error::os(ENOENT);
  // The latest context comes first in the message, so the text reads from the outermost step down
  // to the cause. The code must still be the one the innermost error was made with.
  const Error twice = inner.wrap("fstat /w").wrap("adding /w to ruleset");
  EXPECT_EQ(twice.message(), "adding /w to ruleset: fstat /w: no such file or directory");
  EXPECT_EQ(twice.osCode(), ENOENT);
  EXPECT_FALSE(twice.is(errLandlockUnavailable));

  const Error wrapped = errLandlockUnavailable.wrap("context");
  EXPECT_EQ(wrapped.message(), "context: landlock not available on this kernel");
  EXPECT_TRUE(wrapped.is(errLandlockUnavailable));
  EXPECT_TRUE(errLandlockUnavailable.is(errLandlockUnavailable));
  // Same text, different identity.
  EXPECT_FALSE(Error::text("landlock not available on this kernel").is(errLandlockUnavailable));
}

}  // namespace
