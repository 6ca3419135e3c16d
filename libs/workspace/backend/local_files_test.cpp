/*
 * Runs the local file functions against real files and links, checking results, exact refusal
 * texts and what is left on disk. The fixture's tests work below their own `files` folder, while
 * the staged-name parser is tested on plain strings. The write and cleanup tests rely on a staged
 * name carrying its writer's machine, process and thread: the same thread gets the same name
 * again, and cleanup can tell a running owner from an ended one.
 */
#include "workspace/backend/local_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "workspace/testing/project_files.hpp"
#include "workspace/testing/temp_folder_test.hpp"

namespace kiv::workspace::backend {
namespace {

using testing::read_file;
using testing::write_file;

class LocalFiles : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // A folder of the test's alone: the private folder also holds its mark.
    root_ = dir_.path() / "files";
    // create_directory returns false for a folder that already exists, so this also proves that
    // the test starts with an empty one.
    ASSERT_TRUE(std::filesystem::create_directory(root_));
  }
  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path root_;
};

TEST_F(LocalFiles, ReadsRegularFilesWithinTheLimit) {
  write_file(root() / "a.md", "hello");
  std::filesystem::create_symlink(root() / "a.md", root() / "link.md");
  std::filesystem::create_directory(root() / "dir");
  auto bytes = read_tracked_file(root() / "a.md");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "hello");

  // The link points to a file that was just read without trouble, so the refusal is due to the
  // link alone.
  auto link = read_tracked_file(root() / "link.md");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_EQ(link.error().text, "workspace refuses to read symbolic link " + (root() / "link.md").string());
  auto dir = read_tracked_file(root() / "dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text, "workspace path " + (root() / "dir").string() + " is not a regular file");
  EXPECT_EQ(read_tracked_file(root() / "none").error().kind, core::ErrorKind::Io);

  // Two layers are checked: the outer result says the call succeeded, the inner optional that
  // there is no file. A link still fails the outer one, so it can't pass for an absent file.
  auto absent = read_tracked_file_if_present(root() / "none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto folder = read_tracked_file_if_present(root() / "dir");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  EXPECT_FALSE(read_tracked_file_if_present(root() / "link.md"));
}

TEST_F(LocalFiles, RefusesAFileOneByteOverTheLimitBeforeOpeningIt) {
  std::filesystem::path big = root() / "big";
  write_file(big, "");
  // Growing the file by resizing gives the exact size without building a 64 MiB string here. The
  // limit is inclusive: 67108864 bytes are read, 67108865 are refused.
  std::filesystem::resize_file(big, kMaxObjectBytes);
  auto exact = read_tracked_file(big);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxObjectBytes);
  std::filesystem::resize_file(big, kMaxObjectBytes + 1);
  auto over = read_tracked_file(big);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text,
            "workspace object at " + big.string() + " is 67108865 bytes; maximum is 67108864");
}

TEST_F(LocalFiles, PreparesDestinationsOneLevelAtATime) {
  auto made = prepare_destination_path(root(), "a/b/c.txt");
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, root() / "a/b/c.txt");
  EXPECT_TRUE(std::filesystem::is_directory(root() / "a/b"));
  // Only the parents a and a/b are made; the last component is left for the caller to write.
  EXPECT_FALSE(std::filesystem::exists(root() / "a/b/c.txt"));

  write_file(root() / "f", "x");
  std::filesystem::create_directory(root() / "d");
  // The link leads to a real folder below the same root, so l/x is refused although it would not
  // leave the tree.
  std::filesystem::create_directory_symlink(root() / "d", root() / "l");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"f/x", "workspace path f/x has non-directory parent " + (root() / "f").string()},
      {"d", "workspace path d names a directory, not a file"},
      {"l/x", "workspace path l/x resolves through symbolic link " + (root() / "l").string() +
                  "; tracked trees never follow links, so neither publish nor pull will touch it"},
  };
  for (const Case& c : cases) {
    auto refused = prepare_destination_path(root(), c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().text, c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(root() / "d/x"));
}

TEST_F(LocalFiles, WritesAtomicallyReusingAStaleTemporaryFile) {
  std::filesystem::path target = root() / "current.json";
  // The name depends on the target, machine, process and thread, so the write below, made from
  // this same thread, stages under this very name.
  std::filesystem::path temp = temporary_path(target);
  auto staged = parse_staged_name(temp.filename().native());
  ASSERT_TRUE(staged) << temp;
  EXPECT_EQ(staged->target, "current.json");
  EXPECT_EQ(staged->pid, ::getpid());
  // The leftover is longer than "new", so a write that did not truncate it would carry its tail
  // into the target.
  write_file(temp, "stale leftover that is longer");
  write_file(target, "old");
  ASSERT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(temp));
}

// Staged names begin with a dot and end in a fixed word, so that neither a
// store listing nor the tracked walk can take one for a file.
TEST(StagedNames, ReadBackOnlyInTheirOwnForm) {
  const std::string mine = temporary_path("a.md").filename().string();
  EXPECT_TRUE(mine.starts_with(".a.md."));
  EXPECT_TRUE(mine.ends_with(".kiv-tmp"));
  // The target may hold dots itself, so the fields are fixed from the right: thread 7, process 42,
  // machine 0123abcd, and the rest, a.b.md, is the target.
  EXPECT_TRUE(is_staged_name(".a.b.md.0123abcd.42.7.kiv-tmp"));
  EXPECT_EQ(parse_staged_name(".a.b.md.0123abcd.42.7.kiv-tmp")->target, "a.b.md");
  // Near misses, among them a missing leading dot, an empty target, upper-case or seven-digit
  // machine, a process that is no number and an empty thread.
  for (std::string_view other :
       {"a.md", ".env", "a.md.42.ThreadId(1).tmp", ".a.md.0123abcd.42.7.tmp", "a.md.0123abcd.42.7.kiv-tmp",
        "..0123abcd.42.7.kiv-tmp", ".a.md.0123ABCD.42.7.kiv-tmp", ".a.md.0123abc.42.7.kiv-tmp",
        ".a.md.0123abcd.x.7.kiv-tmp", ".a.md.0123abcd.42..kiv-tmp"})
    EXPECT_FALSE(is_staged_name(other)) << other;
}

TEST_F(LocalFiles, RemovesOnlyWhatThisMachinesEndedWritersStaged) {
  const std::string ended = testing::staged_name("a.md");
  // The parent process is still running while the test does, so its file must stay, as must this
  // process's own.
  const std::string running = testing::staged_name("b.md", ::getppid());
  const std::string own = temporary_path("c.md").filename().string();
  const std::string other_machine = ".d.md.00000000.1.1.kiv-tmp";
  for (const std::string& name : {ended, running, own, other_machine, std::string("e.md")})
    write_file(root() / name, "x");
  // Only a.md's staged file goes; the one for d.md names another machine, where process 1 can't be
  // judged from here, and e.md is no staged name.
  EXPECT_EQ(remove_stale_staged_in(root()), 1u);
  std::vector<std::string> left = {running, own, other_machine, "e.md"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(testing::folder_names(root()), left);
  EXPECT_EQ(remove_stale_staged_in(root() / "missing"), 0u);
}

// Every folder the track covers is cleared of what this machine's ended
// writers staged: below a tracked folder at any depth, beside a tracked file
// (there or not yet), never in a folder the track leaves out nor in KIV's runtime.
TEST_F(LocalFiles, RemovesWhatEndedWritersStagedInEveryTrackedFolder) {
  const std::string ended = testing::staged_name("a.md");
  for (const char* folder : {"notes", "notes/deep/er", "docs", "other", "notes/.kiv"})
    write_file(root() / folder / ended, "x");
  write_file(root() / "docs/plan.md", "p");
  write_file(root() / "notes/keep.md", "k");
  // The three are in notes, notes/deep/er and docs. Two tracked paths lead to docs, yet its file
  // counts once, and the missing path adds nothing rather than failing.
  EXPECT_EQ(remove_stale_staged_in_track(root(), {"notes", "docs/plan.md", "docs/absent.md", "missing"}), 3u);
  EXPECT_EQ(testing::folder_names(root() / "notes"), (std::vector<std::string>{".kiv", "deep", "keep.md"}));
  EXPECT_EQ(testing::folder_names(root() / "notes/deep/er"), std::vector<std::string>{});
  EXPECT_EQ(testing::folder_names(root() / "docs"), std::vector<std::string>{"plan.md"});
  EXPECT_EQ(testing::folder_names(root() / "other"), std::vector<std::string>{ended});
  // The runtime folder keeps its file even though it lies below the tracked notes.
  EXPECT_EQ(testing::folder_names(root() / "notes/.kiv"), std::vector<std::string>{ended});
}

}  // namespace
}  // namespace kiv::workspace::backend
