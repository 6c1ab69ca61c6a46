#include "sandbox/caps.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace sandbox {

namespace {

constexpr std::uint64_t bit(int cap) { return std::uint64_t{1} << cap; }

// Capability numbers the 64-bit sets can hold.
constexpr int kSetBits = 64;

Result<CapabilitySets> readCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0)
    return std::unexpected(Error::os(errno).wrap("capget"));
  const auto join = [](std::uint32_t low, std::uint32_t high) {
    return std::uint64_t{low} | std::uint64_t{high} << 32;
  };
  return CapabilitySets{join(data[0].effective, data[1].effective),
                        join(data[0].permitted, data[1].permitted),
                        join(data[0].inheritable, data[1].inheritable)};
}

Result<void> writeCapabilities(const CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  for (int half = 0; half < 2; ++half) {
    const int shift = 32 * half;
    data[half].effective = static_cast<std::uint32_t>(sets.effective >> shift);
    data[half].permitted = static_cast<std::uint32_t>(sets.permitted >> shift);
    data[half].inheritable = static_cast<std::uint32_t>(sets.inheritable >> shift);
  }
  if (::syscall(SYS_capset, &header, data) != 0)
    return std::unexpected(Error::os(errno).wrap("capset"));
  return {};
}

// Drops every capability but the kept ones from the bounding set, up to
// the kernel's last: the first number past those every Landlock kernel
// knows that the kernel calls invalid. Returns that last number.
Result<int> dropBoundingSet() {
  int cap = 0;
  for (; cap < kSetBits; ++cap) {
    if (capabilityKept(cap)) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    if (errno == EINVAL && cap > kLastCapabilityWithLandlock) break;
    return std::unexpected(
        Error::os(errno).wrap("prctl(PR_CAPBSET_DROP, " + std::to_string(cap) + ")"));
  }
  return cap - 1;
}

}  // namespace

std::uint64_t keptCapabilityMask() {
  std::uint64_t mask = 0;
  for (const KeptCapability& k : kKeptCapabilities) mask |= bit(k.number);
  return mask;
}

bool capabilityKept(int cap) {
  return cap >= 0 && cap < kSetBits && (keptCapabilityMask() & bit(cap)) != 0;
}

CapabilitySets capabilitiesKept(const CapabilitySets& held) {
  const std::uint64_t kept = keptCapabilityMask();
  return {held.effective & kept, held.permitted & kept, held.inheritable & kept};
}

std::string keptCapabilityNames(std::uint64_t mask) {
  std::string out;
  for (const KeptCapability& k : kKeptCapabilities) {
    if ((mask & bit(k.number)) == 0) continue;
    if (!out.empty()) out += ',';
    out += k.name;
  }
  return out.empty() ? "none" : out;
}

Result<void> dropCapabilities(const Reporter& report) {
  auto held = readCapabilities();
  if (!held) return std::unexpected(held.error());
  // The ambient set lies within the permitted and inheritable ones.
  if (held->permitted == 0 && held->inheritable == 0) {
    if (report) [[unlikely]] report("capabilities: none held");
    return {};
  }
  const CapabilitySets kept = capabilitiesKept(*held);
  // The bounding set bounds what an exec could raise; no-new-privileges
  // already keeps an exec from raising anything, so a process that may not
  // change the set loses nothing by leaving it.
  const bool mayBound = (held->permitted & bit(CAP_SETPCAP)) != 0;
  int last = -1;
  if (mayBound) {
    if ((held->effective & bit(CAP_SETPCAP)) == 0) {
      CapabilitySets raised = *held;
      raised.effective |= bit(CAP_SETPCAP);
      if (auto r = writeCapabilities(raised); !r) return r;
    }
    auto dropped = dropBoundingSet();
    if (!dropped) return std::unexpected(dropped.error());
    last = *dropped;
  }
  // Lowering the permitted and inheritable sets takes the ambient set down
  // with them.
  if (mayBound || kept != *held)
    if (auto r = writeCapabilities(kept); !r) return r;
  if (report) [[unlikely]] {
    std::string line = "capabilities: kept " + keptCapabilityNames(kept.permitted) +
                       "; every other dropped";
    line += mayBound ? ", from the bounding set too (up to " + std::to_string(last) + ")"
                     : "; the bounding set left as it is (changing it needs CAP_SETPCAP; "
                       "no-new-privileges keeps an exec from raising any)";
    report(line);
  }
  return {};
}

}  // namespace sandbox
