/*
 * Checks which capabilities survive a launch, for whole sets and for single capability numbers.
 * The table passes held sets through capabilitiesKept, then has keptCapabilityNames spell out the
 * expected permitted set; two loops after it probe capabilityKept one number at a time. kKept ties
 * the halves together: its set bits are the numbers the last loop expects to be kept.
 */
#include "sandbox/caps.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace sandbox;

namespace {

// What a launch keeps of what it held: the file capabilities, in every set,
// and only those it held.
TEST(CapabilitiesKept, Table) {
  // CAP_CHOWN..CAP_FSETID, CAP_SETGID, CAP_SETUID, CAP_NET_BIND_SERVICE, CAP_NET_RAW.
  constexpr std::uint64_t kKept = 0x24DF;
  constexpr std::uint64_t kRoot = 0x1FFFFFFFFFF;  // every capability up to 40
  constexpr std::uint64_t kSysAdmin = std::uint64_t{1} << CAP_SYS_ADMIN;
  constexpr std::uint64_t kNetRaw = std::uint64_t{1} << CAP_NET_RAW;
  constexpr std::uint64_t kBeyond = std::uint64_t{1} << 63;  // one no kernel has named yet
  const struct {
    const char* name;
    CapabilitySets held;
    CapabilitySets want;
    const char* names;
  } cases[] = {
      {"root", {kRoot, kRoot, 0}, {kKept, kKept, 0},
       "CAP_CHOWN,CAP_DAC_OVERRIDE,CAP_DAC_READ_SEARCH,CAP_FOWNER,CAP_FSETID,CAP_SETGID,"
       "CAP_SETUID,CAP_NET_BIND_SERVICE,CAP_NET_RAW"},
      {"root without CAP_SYS_RESOURCE", {kRoot & ~(1ull << 24), kRoot & ~(1ull << 24), 0},
       {kKept, kKept, 0}, nullptr},
      {"root, permitted but not effective", {0, kRoot, 0}, {0, kKept, 0}, nullptr},
      {"inheritable and ambient", {kSysAdmin | kNetRaw, kSysAdmin | kNetRaw, kSysAdmin | kNetRaw},
       {kNetRaw, kNetRaw, kNetRaw}, "CAP_NET_RAW"},
      {"only what is dropped", {kSysAdmin, kSysAdmin, 0}, {0, 0, 0}, "none"},
      {"a capability beyond the known", {kBeyond, kBeyond, kBeyond}, {0, 0, 0}, nullptr},
      {"none", {0, 0, 0}, {0, 0, 0}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capabilitiesKept(c.held), c.want);
    // A null names skips the text check; an empty set must read "none", not an empty string.
    if (c.names != nullptr) {
      EXPECT_EQ(keptCapabilityNames(c.want.permitted), c.names);
    }
  }
  // -1 and 64 fall outside a 64-bit mask, where a bare shift would be undefined; 5 is the gap in
  // the low byte of kKept, 0xDF.
  for (const int cap : {-1, 5, 14, 21, 40, 63, 64}) EXPECT_FALSE(capabilityKept(cap)) << cap;
  for (const int cap : {0, 1, 2, 3, 4, 6, 7, 10, 13}) EXPECT_TRUE(capabilityKept(cap)) << cap;
}

}  // namespace
