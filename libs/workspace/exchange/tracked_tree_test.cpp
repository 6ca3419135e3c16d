/*
 * Builds small trees in a temporary folder and expands track entries over them, checking the exact
 * file list or the exact error. The folder itself serves as the project root. Together the tests
 * fix the order and uniqueness of the result, the refusals and the file limit.
 */
#include "workspace/exchange/tracked_tree.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "workspace/testing/project_files.hpp"
#include "workspace/testing/temp_folder_test.hpp"

namespace kiv::workspace::exchange {
namespace {

using testing::write_file;

class TrackedTree : public testing::TempFolderTest {
 protected:
  const std::filesystem::path& root() const { return dir_.path(); }
};

TEST_F(TrackedTree, ExpandsEntriesOnceInByteOrder) {
  write_file(root() / "notes/b.md", "b");
  write_file(root() / "notes/a.md", "a");
  write_file(root() / "notes/.DS_Store", "x");
  write_file(root() / "notes/.env", "e");
  write_file(root() / "notes/deep/c.md", "c");
  // Staged writes of the exchange, a running one's and a killed one's, are never tracked files.
  write_file(root() / "notes" / testing::staged_name("a.md"), "half");
  // This process is alive, so the name stands for a write in progress. The one above stands for a
  // write whose process is gone.
  write_file(root() / "notes/deep" / testing::staged_name("c.md", ::getpid()), "half");
  write_file(root() / "top.md", "t");
  // "notes/a.md" and the second "notes" lie inside an entry already expanded, and "missing" names
  // nothing on disk. None of them adds a file or an error.
  auto files = expand_track(root(), {"top.md", "notes", "notes/a.md", "missing", "notes"});
  ASSERT_TRUE(files) << files.error().text;
  // Hidden files such as .env are kept, and only .DS_Store is dropped. '.' sorts before 'a', which
  // puts .env first.
  EXPECT_EQ(*files, (std::vector<std::string>{"notes/.env", "notes/a.md", "notes/b.md", "notes/deep/c.md",
                                              "top.md"}));
}

TEST_F(TrackedTree, RefusesLinksPrivateFoldersAndBadEntries) {
  write_file(root() / "linked/a.md", "a");
  // The target is a tracked file in the same folder, and the link is refused all the same.
  std::filesystem::create_symlink(root() / "linked/a.md", root() / "linked/b.md");
  write_file(root() / "withgit/.git/config", "x");
  // Here .git is a file, not a folder. It is refused by the path check and so gives a different
  // message from the folder case.
  write_file(root() / "withgitfile/.git", "x");
  write_file(root() / "real/a.md", "a");
  std::filesystem::create_directory_symlink(root() / "real", root() / "alias");
  struct Case {
    std::string entry;
    core::ErrorKind kind;
    std::string message;
  } cases[] = {
      {"linked", core::ErrorKind::RuleViolation,
       "the tracked tree contains symbolic link " + (root() / "linked/b.md").string() +
           "; tracked trees never follow links"},
      {"withgit", core::ErrorKind::RuleViolation,
       "the tracked tree contains " + (root() / "withgit/.git").string() +
           "; narrow project.track so that neither a Git history nor KIV's local runtime is published"},
      {"withgitfile", core::ErrorKind::RuleViolation,
       "workspace path \"withgitfile/.git\" names a Git history or KIV runtime that never leaves a machine"},
      {"alias", core::ErrorKind::RuleViolation,
       "workspace path alias resolves through symbolic link " + (root() / "alias").string() +
           "; tracked trees never follow links, so neither publish nor pull will touch it"},
      {".", core::ErrorKind::RuleViolation,
       "workspace path \".\" is not a project-relative path inside the project root"},
      {"real/a.md/x", core::ErrorKind::InvalidInput,
       "workspace path real/a.md/x has non-directory parent " + (root() / "real/a.md").string()},
  };
  // Every entry is expanded alone, so no case can hide the error of another.
  for (const Case& c : cases) {
    auto files = expand_track(root(), {c.entry});
    ASSERT_FALSE(files) << c.entry;
    EXPECT_EQ(files.error().kind, c.kind) << c.entry;
    EXPECT_EQ(files.error().text, c.message);
  }
}

TEST_F(TrackedTree, AllowsTenThousandFilesAndNoMore) {
  // Spreads the files over 100 folders of 100 each; number 4242, for example, becomes
  // many/42/4242.
  for (int i = 0; i < 10000; ++i)
    write_file(root() / "many" / std::to_string(i / 100) / std::to_string(i), "");
  // The repeated entry must not be counted again, or 10000 files would look like 20000 and be
  // refused.
  auto files = expand_track(root(), {"many", "many"});
  ASSERT_TRUE(files) << files.error().text;
  EXPECT_EQ(files->size(), 10000u);
  write_file(root() / "many/one-more", "");
  auto refused = expand_track(root(), {"many"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "workspace track expands to more than 10000 files; narrow project.track");
}

}  // namespace
}  // namespace kiv::workspace::exchange
