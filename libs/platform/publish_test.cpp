/*
 * Checks on a real directory tree that a file gets its final name whole or not at all, and that
 * publishing leaves no temporary name behind. The first test renames between two directory
 * descriptors; the fixture tests go through the functions that write, stage and publish, then
 * compare content and folder listing. Staging and publishing are separate steps, so a staged file
 * is also followed when it is dropped, published twice or met by a name in use. The last tests
 * settle which names count as staged, and the path of the running program.
 */
#include "platform/publish.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "platform/temp_dir.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing one fails against a non-empty expectation.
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

  auto refused = rename_no_replace_at(stage.get(), "a.tmp", target.get(), "taken");
  ASSERT_FALSE(refused);
  // Looked at before anything else touches the disk, as later calls may overwrite errno.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(slurp(root / "taken"), "old");
  EXPECT_TRUE(fs::exists(root / "stage" / "a.tmp"));

  // The refused attempt left a.tmp in place, so the same staged file can be offered again under a
  // free name.
  ASSERT_TRUE(rename_no_replace_at(stage.get(), "a.tmp", target.get(), "free"));
  EXPECT_EQ(slurp(root / "free"), "new");
  EXPECT_FALSE(fs::exists(root / "stage" / "a.tmp"));
}

std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

class PublishFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = PrivateTempDir::create("kiv-publish-");
    ASSERT_TRUE(made.has_value());
    // The moved-from object has an empty path, so its destructor removes nothing; dir_ alone
    // removes the folder.
    dir_ = std::move(*made);
    // A folder of the test's alone: the private folder also holds its mark.
    root_ = dir_.path() / "files";
    ASSERT_TRUE(fs::create_directory(root_));
    fd_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd_);
  }
  const fs::path& root() const { return root_; }

  // Declared first, so destroyed last: fd_ is closed before the folder is removed.
  PrivateTempDir dir_;
  fs::path root_;
  UniqueFd fd_;
};

TEST_F(PublishFile, TakesAFreeNameOrReplacesAndLeavesNoTemporaryEitherWay) {
  ASSERT_TRUE(publish_file_at(fd_.get(), "marker", "first", Publish::NoReplace));
  EXPECT_EQ(slurp(root() / "marker"), "first");

  auto taken = publish_file_at(fd_.get(), "marker", "second", Publish::NoReplace);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, core::ErrorKind::Io);
  // The kind says only Io; errno tells a taken name from other failures.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(slurp(root() / "marker"), "first");

  ASSERT_TRUE(publish_file_at(fd_.get(), "marker", "third", Publish::Replace, {.mode = 0600}));
  EXPECT_EQ(slurp(root() / "marker"), "third");
  struct stat st {};
  ASSERT_EQ(::stat((root() / "marker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Checks all three calls at once: a temporary left by one of them, the refused one included,
  // would be a second name.
  EXPECT_EQ(entries(root()), std::set<std::string>{"marker"});
}

TEST_F(PublishFile, AtomicReplaceWritesWholeContentAndLeavesNoTemporaryFile) {
  const auto path = root() / "state.json";
  ASSERT_TRUE(atomic_replace(path, "first"));
  ASSERT_TRUE(atomic_replace(path, "second version"));
  EXPECT_EQ(slurp(path), "second version");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root())) ++entries;
  EXPECT_EQ(entries, 1);

  auto missing_dir = atomic_replace(root() / "no-such-dir" / "x", "y");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind, core::ErrorKind::Io);
}

// Between a file's creation and its first byte only a temporary name exists;
// the name itself appears with every byte.
TEST_F(PublishFile, TheNameNeverHoldsAPartOfTheFile) {
  // Static, so that the lambda reaches them without a capture. They outlive the test body, hence
  // the reset before use.
  static std::vector<std::set<std::string>> seen;
  static fs::path watched;
  seen.clear();
  watched = root();
  set_file_creation_hook_for_testing([] { seen.push_back(entries(watched)); });
  const core::Status published = publish_file_at(fd_.get(), "intent", "owner", Publish::NoReplace);
  // Cleared before the assertions: a failed ASSERT leaves the function and would keep the hook set
  // for later tests.
  set_file_creation_hook_for_testing(nullptr);
  ASSERT_TRUE(published);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].size(), 1u);
  EXPECT_TRUE(is_staged_name(*seen[0].begin(), "intent")) << *seen[0].begin();
  EXPECT_EQ(entries(root()), std::set<std::string>{"intent"});
  EXPECT_EQ(slurp(root() / "intent"), "owner");
}

TEST_F(PublishFile, AStagedFileIsPublishedFromAnotherDirectoryOrRemovedWhenDropped) {
  fs::create_directory(root() / "stage");
  UniqueFd stage(::open((root() / "stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(stage);
  {
    // The block's end destroys the staged file unpublished, which removes a.tmp.
    auto dropped = stage_file_at(stage.get(), "a.tmp", "never published");
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(fs::exists(root() / "stage" / "a.tmp"));
  }
  EXPECT_TRUE(entries(root() / "stage").empty());

  auto staged = stage_file_at(stage.get(), "b.tmp", "published");
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->publish(fd_.get(), "manifest", Publish::Replace));
  EXPECT_EQ(slurp(root() / "manifest"), "published");
  EXPECT_TRUE(entries(root() / "stage").empty());
  // Publishing used the staged file up, so a second call is refused even though Replace would
  // allow the name.
  EXPECT_EQ(staged->publish(fd_.get(), "manifest", Publish::Replace).error().kind,
            core::ErrorKind::InvalidTransition);

  std::ofstream(root() / "stage" / "c.tmp") << "in the way";
  EXPECT_FALSE(stage_file_at(stage.get(), "c.tmp", "x"));
  EXPECT_EQ(slurp(root() / "stage" / "c.tmp"), "in the way");
}

TEST_F(PublishFile, OnlyTheStagedNamesOfOneNameAreRemoved) {
  const std::string ulid = core::ulid::generate_now();
  // One name as the program makes it and one built by hand, which pins the form: a dot, the name,
  // a dot, a ULID, .tmp.
  const std::vector<std::string> staged = {staged_name("x.intent"), ".x.intent." + ulid + ".tmp"};
  // Near misses: the name itself, another file's temporary, no ULID, a malformed one, no leading
  // dot, and text after .tmp.
  const std::vector<std::string> kept = {"x.intent",
                                         ".y.intent." + ulid + ".tmp",
                                         ".x.intent.tmp",
                                         ".x.intent.NOTAULID.tmp",
                                         "x.intent." + ulid + ".tmp",
                                         ".x.intent." + ulid + ".tmp.old"};
  for (const std::string& name : staged) {
    EXPECT_TRUE(is_staged_name(name, "x.intent")) << name;
    std::ofstream(root() / name) << "";
  }
  for (const std::string& name : kept) {
    EXPECT_FALSE(is_staged_name(name, "x.intent")) << name;
    std::ofstream(root() / name) << "";
  }
  // Nothing staged exists for z.intent, which is no error.
  ASSERT_TRUE(remove_staged_files_at(fd_.get(), {"x.intent", "z.intent"}));
  EXPECT_EQ(entries(root()), std::set<std::string>(kept.begin(), kept.end()));
}

TEST(RunningExecutable, IsTheCanonicalPathOfThisProgram) {
  auto path = running_executable_path();
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_TRUE(path->is_absolute());
  // Equal to its own canonical form, so the path has no link, `.` or `..` left in it.
  EXPECT_EQ(*path, fs::canonical(*path));
  EXPECT_TRUE(fs::is_regular_file(*path));
}

}  // namespace
}  // namespace kiv::platform
