/*
 * Records a file in a fresh tree, makes one change on disk and asks still_as_seen whether the
 * recorded sights still match. A table of changes covers the file, the directories leading to it
 * and their neighbours; a second test starts from a path that does not exist yet. The last one
 * needs no files: it nests witness scopes on one thread and checks which time limits a witness
 * keeps.
 */
#include "platform/read_witness.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;

// Builds a new tree for each test: a/b/f.json is the file watched, and a/beside.txt a neighbour of
// its directory.
class ReadWitnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kiv-witness-XXXXXX").native();
    // mkdtemp writes the name it chose over the X's, so pattern is the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    fs::create_directories(base_ / "a" / "b");
    write(base_ / "a" / "b" / "f.json", "{\"n\":1}");
    write(base_ / "a" / "beside.txt", "x");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  fs::path base_;
};

// Every change to what a computation read, or to the way there, is seen; what changes beside it is not.
TEST_F(ReadWitnessTest, AFileIsSeenChangedByEveryChangeOfItOrOfTheWayToIt) {
  struct Case {
    const char* change;
    bool seen;
    std::function<void(const fs::path& base)> make;
  };
  const std::vector<Case> cases = {
      {"nothing", false, [](const fs::path&) {}},
      {"a file beside it", false, [](const fs::path& b) { write(b / "a" / "b" / "other.json", "{}"); }},
      {"a file beside a directory on the way", false,
       [](const fs::path& b) { write(b / "a" / "beside.txt", "changed"); }},
      {"its content, same size and times", true,
       [](const fs::path& b) {
         const fs::path f = b / "a" / "b" / "f.json";
         const auto at = fs::last_write_time(f);
         write(f, "{\"n\":2}");
         // Size and mtime are as before; ctime, which cannot be put back this way, is what gives
         // the change away.
         fs::last_write_time(f, at);
       }},
      {"removed", true, [](const fs::path& b) { fs::remove(b / "a" / "b" / "f.json"); }},
      {"replaced by another file", true,
       [](const fs::path& b) {
         // Same content under the same name, but another inode.
         write(b / "a" / "b" / "g.json", "{\"n\":1}");
         fs::rename(b / "a" / "b" / "g.json", b / "a" / "b" / "f.json");
       }},
      {"its directory swapped for a link to a copy", true,
       [](const fs::path& b) {
         fs::copy(b / "a" / "b", b / "copy", fs::copy_options::recursive);
         fs::remove_all(b / "a" / "b");
         // f.json can still be reached by the same path; lstat sees the link itself at a/b, not a
         // directory.
         fs::create_directory_symlink(b / "copy", b / "a" / "b");
       }},
      {"its mode", true,
       [](const fs::path& b) {
         fs::permissions(b / "a" / "b" / "f.json", fs::perms::owner_exec, fs::perm_options::add);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // Each case needs an untouched tree; the framework has already run SetUp once, so that tree
    // goes first.
    TearDown();
    SetUp();
    ReadWitness witness;
    witness.saw_file(base_ / "a" / "b" / "f.json", base_);
    ASSERT_EQ(witness.files().size(), 3u) << "the file and its two directories below the base";
    EXPECT_TRUE(still_as_seen(witness.files()));
    c.make(base_);
    EXPECT_EQ(still_as_seen(witness.files()), !c.seen);
  }
}

TEST_F(ReadWitnessTest, AMissingFileIsSeenWhenItComes) {
  ReadWitness witness;
  witness.saw_file(base_ / "a" / "late.json", base_);
  ASSERT_EQ(witness.files().size(), 2u);
  // The file itself is recorded first, its directories after it.
  EXPECT_NE(witness.files()[0].error, 0);
  EXPECT_TRUE(still_as_seen(witness.files()));
  write(base_ / "a" / "late.json", "{}");
  EXPECT_FALSE(still_as_seen(witness.files()));
}

TEST(ReadWitness, TheThreadsWitnessIsTheInnermostScopesAndTheEarliestTimeHolds) {
  EXPECT_EQ(current_read_witness(), nullptr);
  ReadWitness outer;
  {
    WitnessScope held(outer);
    EXPECT_EQ(current_read_witness(), &outer);
    ReadWitness inner;
    {
      WitnessScope nested(inner);
      EXPECT_EQ(current_read_witness(), &inner);
    }
    EXPECT_EQ(current_read_witness(), &outer);
  }
  EXPECT_EQ(current_read_witness(), nullptr);
  EXPECT_EQ(outer.until(), std::nullopt);
  ReadWitness since(250);
  since.holds_until(250);  // turned when the computation began: it holds throughout
  EXPECT_EQ(since.until(), std::nullopt);
  since.holds_until(251);
  EXPECT_EQ(since.until(), 251);
  outer.holds_until(300);
  // 300 is lowered to 200, and the later 400 changes nothing.
  outer.holds_until(200);
  outer.holds_until(400);
  EXPECT_EQ(outer.until(), 200);
}

}  // namespace
}  // namespace kiv::platform
