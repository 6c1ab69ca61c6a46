/*
 * Builds a scratch tree of directories, links and a file, then opens one path per row with
 * openFollowingOutside and checks the outcome. A row ends in one of three ways: an error number, a
 * refused link reported by name, or a descriptor whose real path is compared with the expected
 * place.
 */
#include "sandbox/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace sandbox;

namespace {

// Opening an extra entry: a link is followed only where the directory
// holding it lies outside the writable places given.
TEST(OpenFollowingOutside, Table) {
  char tmpl[] = "/var/tmp/mirvak-plan.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string T = tmpl;
  const std::string script =
      "cd '" + T + "' && mkdir -p w/d out/d free && ln -s ../out w/up && ln -s '" + T +
      "/out' w/abs && ln -s d w/same && ln -s '" + T + "/out' free/l && ln -s ../w free/tow && "
      "ln -s loop free/loop && : > out/f";
  ASSERT_EQ(std::system(script.c_str()), 0);
  struct stat w {};
  ASSERT_EQ(stat((T + "/w").c_str(), &w), 0);
  // Only w's identity is listed as writable. That covers w/up, w/abs and w/same, whose holding
  // directory is w, while the links in free are followed: free/tow/up passes tow, reaches w and is
  // refused at up, reported as w/up.
  const std::vector<FileId> writable = {fileIdOf(w)};
  const struct {
    const char* name;
    std::string path;
    std::string place;  // where it leads; empty when refused or failed
    std::string link;   // the link refused
    int error;
  } cases[] = {
      {"no link", T + "/w/d", T + "/w/d", "", 0},
      {"relative link inside", T + "/w/up/d", "", T + "/w/up", 0},
      {"absolute link inside", T + "/w/abs", "", T + "/w/abs", 0},
      {"link inside to inside", T + "/w/same", "", T + "/w/same", 0},
      {"link outside followed", T + "/free/l/d", T + "/out/d", "", 0},
      // The link is named where it really lies.
      {"link outside leading inside, then a link there", T + "/free/tow/up", "", T + "/w/up", 0},
      {"link outside leading inside", T + "/free/tow/d", T + "/w/d", "", 0},
      {"a file", T + "/free/l/f", T + "/out/f", "", 0},
      {"dot-dot after a followed link", T + "/free/l/../w/d", T + "/w/d", "", 0},
      {"missing", T + "/free/none", "", "", ENOENT},
      {"through a file", T + "/out/f/x", "", "", ENOTDIR},
      {"a loop", T + "/free/loop", "", "", ELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string link;
    auto fd = openFollowingOutside(c.path, writable, link);
    if (c.error != 0) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().osCode(), c.error);
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(link, c.link);
    // A refused link is not an error: the result holds a value, but its descriptor is negative and
    // link names what was refused. Success alone does not mean that something was opened.
    if (c.place.empty()) {
      EXPECT_LT(fd->get(), 0);
    } else {
      ASSERT_GE(fd->get(), 0);
      EXPECT_EQ(descriptorPath(fd->get()), c.place);
    }
  }
  std::filesystem::remove_all(T);
}

}  // namespace
