/*
 * These tests run the file helpers against real files in a fresh private directory for each test.
 * They check close-on-exec, the treatment of links and the split between a missing file and an
 * error, then the life of the temporary directory itself.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/publish.hpp"
#include "platform/temp_dir.hpp"

namespace kiv::platform {
namespace {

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
  // The same link opens without O_NOFOLLOW, so the refusal above comes from that flag and not from
  // a broken link.
  EXPECT_TRUE(open_file(link, O_RDONLY));

  EXPECT_EQ(*file_kind_no_follow(link), FileKind::Symlink);
  EXPECT_EQ(*file_kind(link), FileKind::Regular);
  EXPECT_EQ(*file_kind_no_follow(dir_.path()), FileKind::Directory);
  EXPECT_EQ(*file_kind_no_follow(dir_.path() / "missing"), std::nullopt);
  // The parent here is a regular file, so lstat fails with ENOTDIR, which must not be taken for a
  // missing file.
  EXPECT_EQ(file_kind_no_follow(target / "below-a-file").error().kind, core::ErrorKind::Io);

  EXPECT_EQ(create_new_file(target).error().kind, core::ErrorKind::Io);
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
    // The directory must not be empty when it is dropped, or its removal would prove nothing about
    // content.
    ASSERT_TRUE(atomic_replace(kept / "copy", "data"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace kiv::platform
