// The road x user axis: a test that must hold on both roads and for both
// users is a parameterised test, one test per combination with a readable
// name, so that ctest (and --gtest_filter) can run one combination alone:
//
//   class Terminal : public testing::TestWithParam<Launch> {};
//   TEST_P(Terminal, OrdinaryUseKeepsWorking) { ... GetParam().road ... }
//   INSTANTIATE_TEST_SUITE_P(, Terminal, everyLaunch(), launchName);
//
// gives Terminal.OrdinaryUseKeepsWorking/LandlockNobody and its three
// siblings; `ctest -R 'OrdinaryUseKeepsWorking/FallbackRoot$'` runs one.
// The empty instantiation name keeps the suite's own name in front.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace testing_support {

// One launch of the sandbox: the road it takes and the user it runs as.
struct Launch {
  Road road;
  bool asNobody;

  // "landlock, as nobody", for messages.
  std::string describe() const {
    return std::string(roadName(road)) + (asNobody ? ", as nobody" : ", as root");
  }
  // The same launch's argv prefix: the sandbox with `worktree` and "--",
  // under failsys on the fallback road.
  std::vector<std::string> prefix(const std::string& worktree) const {
    return onRoad(road, withBin({worktree, "--"}));
  }
};

inline std::string roadParamName(Road road) {
  return road == Road::landlock ? "Landlock" : "Fallback";
}
inline std::string userParamName(bool asNobody) { return asNobody ? "Nobody" : "Root"; }

// "LandlockRoot", "LandlockNobody", "FallbackRoot", "FallbackNobody".
inline std::string launchName(const testing::TestParamInfo<Launch>& info) {
  return roadParamName(info.param.road) + userParamName(info.param.asNobody);
}
// "Landlock", "Fallback".
inline std::string roadTestName(const testing::TestParamInfo<Road>& info) {
  return roadParamName(info.param);
}
// "Root", "Nobody".
inline std::string userTestName(const testing::TestParamInfo<bool>& info) {
  return userParamName(info.param);
}

// Both roads, each as root and as nobody.
inline auto everyLaunch() {
  return testing::Values(Launch{Road::landlock, false}, Launch{Road::landlock, true},
                         Launch{Road::fallback, false}, Launch{Road::fallback, true});
}
// One road, as root and as nobody.
inline auto launchesOn(Road road) {
  return testing::Values(Launch{road, false}, Launch{road, true});
}
// Both roads (parameter Road), for what does not depend on the user.
inline auto everyRoad() { return testing::Values(Road::landlock, Road::fallback); }
// Root, then nobody (parameter bool asNobody), for what does not depend on
// the road.
inline auto everyUser() { return testing::Values(false, true); }

}  // namespace testing_support
