// The capabilities a confined command keeps. Landlock confines file
// writes by path, whoever makes them; the capabilities that only widen file
// access (permission bits, ownership) stay within what it allows. Every
// other capability reaches past files (modules, the hostname, reboot, inode
// flags, the network's configuration) and is dropped before the command
// runs.
#pragma once

#include <linux/capability.h>

#include <cstdint>
#include <string>

#include "sandbox/error.h"
#include "sandbox/report.h"

namespace sandbox {

struct KeptCapability {
  int number;
  const char* name;
};

// The capabilities a command keeps, and only these: any other, including
// those this program does not know by name, is dropped.
inline constexpr KeptCapability kKeptCapabilities[] = {
    {CAP_CHOWN, "CAP_CHOWN"},
    {CAP_DAC_OVERRIDE, "CAP_DAC_OVERRIDE"},
    {CAP_DAC_READ_SEARCH, "CAP_DAC_READ_SEARCH"},
    {CAP_FOWNER, "CAP_FOWNER"},
    {CAP_FSETID, "CAP_FSETID"},
    {CAP_SETGID, "CAP_SETGID"},
    {CAP_SETUID, "CAP_SETUID"},
    {CAP_NET_BIND_SERVICE, "CAP_NET_BIND_SERVICE"},
    {CAP_NET_RAW, "CAP_NET_RAW"},
};

// The highest capability number every kernel with Landlock knows
// (CAP_CHECKPOINT_RESTORE, Linux 5.9): dropping it or anything below may
// not fail. A kernel may know more, found by asking.
inline constexpr int kLastCapabilityWithLandlock = 40;

// The effective, permitted and inheritable sets, one bit per capability.
struct CapabilitySets {
  std::uint64_t effective = 0;
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;
  bool operator==(const CapabilitySets&) const = default;
};

// The kept capabilities as a mask.
std::uint64_t keptCapabilityMask();

// Whether `cap` is a kept one.
bool capabilityKept(int cap);

// What a process holding `held` holds once the rest is dropped.
CapabilitySets capabilitiesKept(const CapabilitySets& held);

// The names of the kept capabilities in `mask`, in number order,
// separated by commas ("CAP_CHOWN,CAP_DAC_OVERRIDE"); "none" for none.
std::string keptCapabilityNames(std::uint64_t mask);

// Drops every capability but the kept ones from the calling thread's
// bounding, effective, permitted, inheritable and ambient sets (the ambient
// set follows the other two), so that neither it nor anything it executes
// holds another. A process that holds none makes no call but the one that
// reads them. The bounding set is changed only by a process allowed to
// (CAP_SETPCAP); without that, no-new-privileges keeps an exec from raising
// anything. With a `report`, what the command keeps goes to it. The error
// names the call that failed.
Result<void> dropCapabilities(const Reporter& report = {});

}  // namespace sandbox
