// The decisions a launch makes, reported on request before the command runs.
#pragma once

#include <functional>
#include <string>

#include "sandbox/error.h"

namespace sandbox {

// Receives one decision per call, without the program's prefix or a line
// end. An empty Reporter means nobody asked, and nothing is worked out only
// for the report then.
using Reporter = std::function<void(const std::string&)>;

// "KIND PATH", and where the path really leads (`place`) when that is known
// and differs.
inline std::string reportSubject(const char* kind, const std::string& path,
                                 const Result<std::string>& place) {
  std::string subject = std::string(kind) + " " + path;
  if (place && *place != path) subject += " -> " + *place;
  return subject;
}

}  // namespace sandbox
