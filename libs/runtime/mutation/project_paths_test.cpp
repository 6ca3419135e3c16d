#include "runtime/mutation/project_paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::runtime::mutation {
namespace {

TEST(ProjectPaths, PlansNameFilesFromTheRootAndReadThemAtTheRootOfNow) {
  const ProjectPaths paths("/work/a b");
  struct Case {
    const char* name;
    std::string absolute;
    std::string recorded;
  };
  const Case paths_cases[] = {
      {"a file below the root", "/work/a b/adr/0001.md", "adr/0001.md"},
      {"the root itself", "/work/a b", "."},
      {"a file elsewhere", "/elsewhere/x.md", "/elsewhere/x.md"},
      {"a sibling that shares a prefix", "/work/a bc/x.md", "/work/a bc/x.md"},
  };
  for (const Case& c : paths_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths.portable_path(c.absolute), c.recorded);
    EXPECT_EQ(paths.path(c.recorded), c.absolute);
  }
  const Case locators[] = {
      {"a file URL below the root", "file:///work/a%20b/adr/0001.md", "adr/0001.md"},
      {"a file URL elsewhere", "file:///elsewhere/x.md", "file:///elsewhere/x.md"},
      {"a Git locator", "git://0123abc:adr/0001.md", "git://0123abc:adr/0001.md"},
  };
  for (const Case& c : locators) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paths.portable_locator(c.absolute), c.recorded);
    EXPECT_EQ(paths.locator(c.recorded), c.absolute);
  }
}

// A plan written before the project moved names its files below the root it
// recorded; they are read at the same places below today's root, and what
// lies elsewhere stays where it is.
TEST(ProjectPaths, AnOlderPlansAbsoluteNamesMoveWithItsRoot) {
  const ProjectPaths moved("/work/moved", "/work/old");
  EXPECT_TRUE(moved.recorded_absolute());
  EXPECT_EQ(moved.path("/work/old/adr/0001.md"), "/work/moved/adr/0001.md");
  EXPECT_EQ(moved.path("/work/old"), "/work/moved");
  EXPECT_EQ(moved.path("/work/older/x.md"), "/work/older/x.md");
  EXPECT_EQ(moved.locator("file:///work/old/work.yaml"), "file:///work/moved/work.yaml");
  EXPECT_EQ(moved.locator("file:///work/older/work.yaml"), "file:///work/older/work.yaml");
  // Names a portable plan keeps read as ever.
  EXPECT_EQ(moved.path("work.yaml"), "/work/moved/work.yaml");
  EXPECT_FALSE(ProjectPaths("/work/moved").recorded_absolute());
}

}  // namespace
}  // namespace kiv::runtime::mutation
