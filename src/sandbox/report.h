// The decisions a launch makes, reported on request before the command runs.
#pragma once

#include <functional>
#include <string>

namespace sandbox {

// Receives one decision per call, without the program's prefix or a line
// end. An empty Reporter means nobody asked, and nothing is worked out only
// for the report then.
using Reporter = std::function<void(const std::string&)>;

}  // namespace sandbox
