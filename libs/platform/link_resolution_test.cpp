#include "platform/link_resolution.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

class FollowLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = PrivateTempDir::create("kiv-links-");
    ASSERT_TRUE(dir);
    tmp_ = std::move(*dir);
    // The temporary folder itself may sit below a link (/tmp on some systems).
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "inside" / "deep");
    fs::create_directories(root_ / "outside" / "dir");
    std::ofstream(root_ / "inside" / "file.txt") << "x";
    std::ofstream(root_ / "outside" / "there.txt") << "x";
    fs::create_directory_symlink(root_ / "outside" / "dir", root_ / "inside" / "to_dir");
    fs::create_symlink(root_ / "outside" / "missing.txt", root_ / "inside" / "dangling");
    fs::create_symlink("../outside/there.txt", root_ / "inside" / "relative");
    fs::create_symlink("hop2", root_ / "inside" / "hop1");
    fs::create_symlink("dangling", root_ / "inside" / "hop2");
    fs::create_symlink("loop_b", root_ / "inside" / "loop_a");
    fs::create_symlink("loop_a", root_ / "inside" / "loop_b");
  }
  PrivateTempDir tmp_;
  fs::path root_;
};

TEST_F(FollowLinksTest, LeadsWhereTheSystemWouldWhetherOrNotTheFileIsThere) {
  struct Case {
    std::string given;  // below the root
    std::string reached;
  };
  const std::vector<Case> cases = {
      {"inside/file.txt", "inside/file.txt"},
      {"inside/./deep/../file.txt", "inside/file.txt"},
      {"inside/nothing/../../x", "x"},  // past a missing component, as written
      {"inside/nothing-here", "inside/nothing-here"},
      {"inside/relative", "outside/there.txt"},
      // A link to nothing is followed to where it points, not kept where it stands.
      {"inside/dangling", "outside/missing.txt"},
      {"inside/hop1", "outside/missing.txt"},
      {"inside/to_dir/new/file", "outside/dir/new/file"},
      // ".." after a link leaves the link's target, as the system walks it.
      {"inside/to_dir/../there.txt", "outside/there.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto reached = follow_links(root_ / c.given);
    ASSERT_TRUE(reached) << reached.error();
    EXPECT_EQ(*reached, root_ / c.reached);
  }
  EXPECT_EQ(*follow_links(root_ / "inside" / "file.txt"), fs::canonical(root_ / "inside" / "file.txt"));
}

TEST_F(FollowLinksTest, FailsWithTheSystemsErrorWhereTheWalkCannotGoOn) {
  EXPECT_EQ(follow_links(root_ / "inside" / "loop_a").error(), ELOOP);
  EXPECT_EQ(follow_links(root_ / "inside" / "file.txt" / "more").error(), ENOTDIR);
  EXPECT_EQ(follow_links("relative/path").error(), EINVAL);
}

}  // namespace
}  // namespace kiv::platform
