#include "platform/publish.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "platform/temp_dir.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A finished file takes its name only while the name is free; across two
// directories too, which is how a file staged elsewhere is published.
TEST(RenameNoReplace, PublishesOnlyUnderAFreeName) {
  auto made = PrivateTempDir::create("kiv-publish-");
  ASSERT_TRUE(made.has_value());
  const fs::path root = made->path();
  fs::create_directory(root / "stage");
  std::ofstream(root / "stage" / "a.tmp") << "new";
  std::ofstream(root / "taken") << "old";
  UniqueFd stage(::open((root / "stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd target(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(stage && target);

  auto refused = rename_no_replace(stage.get(), "a.tmp", target.get(), "taken");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EEXIST);
  EXPECT_EQ(slurp(root / "taken"), "old");
  EXPECT_TRUE(fs::exists(root / "stage" / "a.tmp"));

  ASSERT_TRUE(rename_no_replace(stage.get(), "a.tmp", target.get(), "free"));
  EXPECT_EQ(slurp(root / "free"), "new");
  EXPECT_FALSE(fs::exists(root / "stage" / "a.tmp"));
}

TEST(RunningExecutable, IsTheCanonicalPathOfThisProgram) {
  auto path = running_executable_path();
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(*path, fs::canonical(*path));
  EXPECT_TRUE(fs::is_regular_file(*path));
}

}  // namespace
}  // namespace kiv::platform
