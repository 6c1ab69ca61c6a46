// The environment list from any entries (the input split at NUL bytes): the
// first entry of each name kept in order, empty entries dropped, entries
// without "=" kept, and a lookup on the list finds what the first entry of
// that name in the raw environment holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "sandbox/paths.h"

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // NUL-terminated copies: envp entries are C strings.
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (std::size_t at = 0; at <= in.size();) {
    const std::size_t nul = std::min(in.find('\0', at), in.size());
    entries.push_back(in.substr(at, nul - at));
    at = nul + 1;
  }
  std::vector<const char*> envp;
  for (const std::string& e : entries) envp.push_back(e.c_str());
  envp.push_back(nullptr);

  std::vector<std::string> want;
  std::set<std::string_view> names;
  for (std::string_view e : entries) {
    if (e.empty()) continue;
    const std::size_t eq = e.find('=');
    if (eq != std::string_view::npos && !names.insert(e.substr(0, eq)).second) continue;
    want.emplace_back(e);
  }
  const sandbox::EnvList got = sandbox::environmentList(envp.data());
  require(std::vector<std::string>(got.begin(), got.end()) == want, "first entry of each name, in order, without empty entries");
  require(sandbox::environmentList(nullptr).empty(), "no environment, no entries");

  std::set<std::string_view> lookups = {"PATH", "PWD", ""};
  for (std::string_view n : names) lookups.insert(n);
  for (std::string_view name : lookups) {
    std::optional<std::string_view> first;
    for (std::string_view e : entries) {
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
        first = e.substr(name.size() + 1);
        break;
      }
    }
    require(sandbox::lookupEnv(got, name) == first, "lookup finds the first entry's value", name);
  }
  return 0;
}
