#include "platform/exact_open.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/temp_dir.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

class ExactOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = PrivateTempDir::create("kiv-exact-");
    ASSERT_TRUE(dir);
    tmp_ = std::move(*dir);
    // The temporary folder itself may sit below a link (/tmp on some systems).
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "a" / "b");
    std::ofstream(root_ / "a" / "b" / "f.txt") << "x";
    fs::create_directory_symlink(root_ / "a", root_ / "link");
  }
  PrivateTempDir tmp_;
  fs::path root_;
};

TEST_F(ExactOpenTest, WalksRealDirectoriesAndSkipsDotComponents) {
  EXPECT_TRUE(open_exact_directory(root_ / "a" / "b"));
  EXPECT_TRUE(open_exact_directory(fs::path(root_.native() + "/a/./b//")));
  EXPECT_TRUE(open_exact_directory("/"));
  auto dir = open_exact_directory(root_ / "a" / "b");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(open_child_file(dir->get(), "f.txt"));
}

TEST_F(ExactOpenTest, RefusesLinksRelativePathsAndParentComponents) {
  using Kind = ExactOpenFailure::Kind;
  auto through_link = open_exact_directory(root_ / "link" / "b");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, Kind::System);
  // A link where a directory must be reports ENOTDIR or ELOOP, depending on the kernel.
  const auto link_error = [](int err) { return err == ELOOP || err == ENOTDIR; };
  EXPECT_TRUE(link_error(through_link.error().err));

  auto last_link = open_exact_directory(root_ / "link");
  ASSERT_FALSE(last_link);
  EXPECT_TRUE(link_error(last_link.error().err));

  // Lexically inside the root, yet refused: ".." is never walked.
  for (const fs::path& p : {fs::path(root_.native() + "/a/../a"), fs::path("a/b"), fs::path("")}) {
    auto r = open_exact_directory(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind, Kind::NotAbsoluteOrParent) << p;
  }

  auto dir = open_exact_directory(root_);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(link_error(open_child_directory(dir->get(), "link").error()));
  fs::create_symlink(root_ / "a" / "b" / "f.txt", root_ / "flink");
  EXPECT_EQ(open_child_file(dir->get(), "flink").error(), ELOOP);
}

// Opens follow each other through a pass over a project: a directory that
// opened a moment ago is refused once a link stands in its place, and a link
// is refused with the error of the component that is one, as a walk meets it.
TEST_F(ExactOpenTest, ALinkSwappedInBetweenOpensIsRefusedWithTheWalksError) {
  fs::create_directories(root_ / "elsewhere" / "b");
  ASSERT_TRUE(open_exact_directory(root_ / "a" / "b"));
  fs::rename(root_ / "a", root_ / "moved");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "a");

  auto parent = open_exact_directory(root_);
  ASSERT_TRUE(parent);
  const auto walk_error = open_child_directory(parent->get(), "a");
  ASSERT_FALSE(walk_error);
  for (const fs::path& p : {root_ / "a" / "b", root_ / "a", fs::path(root_.native() + "/./a/b/")}) {
    auto swapped = open_exact_directory(p);
    ASSERT_FALSE(swapped) << p;
    EXPECT_EQ(swapped.error().kind, ExactOpenFailure::Kind::System) << p;
    EXPECT_EQ(swapped.error().err, walk_error.error()) << p;
  }
  // Something missing, or a file where a directory must be, reads as the walk reports it.
  std::ofstream(root_ / "file") << "x";
  EXPECT_EQ(open_exact_directory(root_ / "missing" / "b").error().err, ENOENT);
  EXPECT_EQ(open_exact_directory(root_ / "file" / "b").error().err, ENOTDIR);
  EXPECT_TRUE(open_exact_directory(root_ / "moved" / "b"));
}

TEST_F(ExactOpenTest, OpeningAFifoDoesNotWaitForAWriter) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  auto dir = open_exact_directory(root_);
  ASSERT_TRUE(dir);
  auto fifo = open_child_file(dir->get(), "pipe");
  ASSERT_TRUE(fifo);
  struct stat st {};
  ASSERT_EQ(::fstat(fifo->get(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace kiv::platform
