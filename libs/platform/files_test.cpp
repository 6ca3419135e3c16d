#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/temp_dir.hpp"

namespace kiv::platform {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = PrivateTempDir::create("kiv-files-test-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
  }
  PrivateTempDir dir_;
};

TEST_F(FilesTest, DescriptorsAreCloseOnExecAndLinksAreRefused) {
  const auto target = dir_.path() / "target";
  auto fd = open_file(target, O_RDWR | O_CREAT);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);

  const auto link = dir_.path() / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto via_link = open_no_follow(link, O_RDONLY);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().kind, core::ErrorKind::Io);
  EXPECT_TRUE(open_file(link, O_RDONLY));

  EXPECT_EQ(*file_kind_no_follow(link), FileKind::Symlink);
  EXPECT_EQ(*file_kind(link), FileKind::Regular);
  EXPECT_EQ(*file_kind_no_follow(dir_.path()), FileKind::Directory);
  EXPECT_EQ(*file_kind_no_follow(dir_.path() / "missing"), std::nullopt);
  EXPECT_EQ(file_kind_no_follow(target / "below-a-file").error().kind, core::ErrorKind::Io);

  EXPECT_EQ(create_new_file(target).error().kind, core::ErrorKind::Io);
}

TEST_F(FilesTest, AtomicReplaceWritesWholeContentAndLeavesNoTemporaryFile) {
  const auto path = dir_.path() / "state.json";
  ASSERT_TRUE(atomic_replace(path, "first"));
  ASSERT_TRUE(atomic_replace(path, "second version"));
  EXPECT_EQ(read_file(path), "second version");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1);

  auto missing_dir = atomic_replace(dir_.path() / "no-such-dir" / "x", "y");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind, core::ErrorKind::Io);
}

TEST_F(FilesTest, PrivateTempDirIsOwnerOnlyAndRemovedWithItsContent) {
  std::filesystem::path kept;
  {
    auto dir = PrivateTempDir::create("kiv-private-");
    ASSERT_TRUE(dir);
    kept = dir->path();
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(atomic_replace(kept / "copy", "data"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace kiv::platform
