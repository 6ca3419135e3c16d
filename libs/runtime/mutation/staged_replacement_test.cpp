#include "runtime/mutation/staged_replacement.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"

namespace kiv::runtime::mutation {
namespace {

namespace fs = std::filesystem;

class StagedReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-staging-");
    ASSERT_TRUE(dir) << dir.error().display();
    dir_ = std::move(*dir);
    // A folder of the test's alone: the private folder also holds its mark.
    root_ = fs::canonical(dir_.path()) / "files";
    ASSERT_TRUE(fs::create_directory(root_));
  }
  static void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root_)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  platform::PrivateTempDir dir_;
  fs::path root_;
};

TEST_F(StagedReplacementTest, ReplacesWithTheTargetsModeAndInstallsOnce) {
  write(root_ / "ledger.yaml", "old");
  ::chmod((root_ / "ledger.yaml").c_str(), 0640);
  auto mode = target_mode(root_ / "ledger.yaml");
  ASSERT_TRUE(mode) << mode.error().display();
  EXPECT_EQ(mode->mode, 0640u);
  EXPECT_FALSE(mode->read_only);

  auto staged = stage_replacement(root_ / "ledger.yaml", "new", mode->mode);
  ASSERT_TRUE(staged) << staged.error().display();
  EXPECT_TRUE(staged->temporary_name().starts_with(".kiv-write-"));
  // Staged: the target is untouched and the temporary file sits beside it.
  EXPECT_EQ(read(root_ / "ledger.yaml"), "old");
  EXPECT_EQ(names().size(), 2u);

  ASSERT_TRUE(staged->install_replacing());
  EXPECT_EQ(read(root_ / "ledger.yaml"), "new");
  EXPECT_EQ(mode_of(root_ / "ledger.yaml"), 0640u);
  EXPECT_EQ(names(), std::vector<std::string>{"ledger.yaml"});
  auto again = staged->install_replacing();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::InvalidTransition);
  EXPECT_EQ(again.error().text, "source replacement was already installed");
}

TEST_F(StagedReplacementTest, NewFileNeverOverwrites) {
  write(root_ / "taken.md", "theirs");
  {
    auto staged = stage_replacement(root_ / "taken.md", "mine", std::nullopt);
    ASSERT_TRUE(staged);
    auto installed = staged->install_new();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(read(root_ / "taken.md"), "theirs");
  }
  // The failed staging removed its temporary file when dropped.
  EXPECT_EQ(names(), std::vector<std::string>{"taken.md"});

  auto staged = stage_replacement(root_ / "draft.md", "mine", std::nullopt);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->install_new());
  EXPECT_EQ(read(root_ / "draft.md"), "mine");
  EXPECT_EQ(staged->install_new().error().text, "source was already installed");
  EXPECT_EQ(names(), (std::vector<std::string>{"draft.md", "taken.md"}));
}

TEST_F(StagedReplacementTest, ReadOnlyTargetHasNoWriteBit) {
  write(root_ / "ledger.yaml", "x");
  ::chmod((root_ / "ledger.yaml").c_str(), 0444);
  auto mode = target_mode(root_ / "ledger.yaml");
  ASSERT_TRUE(mode);
  EXPECT_TRUE(mode->read_only);
}

// A writer stopped between creating its temporary file and flushing it leaves
// any beginning of its bytes: the next writer of that target removes every
// temporary file tagged for it, and of the untagged names of older writers
// those holding the staged bytes or a beginning of them. Another target's
// temporary files, tagged or not, stay.
TEST_F(StagedReplacementTest, StaleTemporariesOfTheTargetGoWhateverTheyHold) {
  write(root_ / "ledger.yaml", "old");
  write(root_ / "other.yaml", "old");
  std::vector<std::string> kept;
  // The names a stopped writer of each file would have left, holding what it had written so far.
  auto left_by_a_stopped_writer = [&](const char* file, std::string_view bytes) {
    std::string name;
    {
      auto staged = stage_replacement(root_ / file, "x", std::nullopt);
      EXPECT_TRUE(staged) << staged.error().display();
      if (staged) name = staged->temporary_name();
    }
    write(root_ / name, bytes);
    return name;
  };
  for (const char* bytes : {"", "ne", "new text", "anything else"}) {
    left_by_a_stopped_writer("ledger.yaml", bytes);
    kept.push_back(left_by_a_stopped_writer("other.yaml", bytes));
  }
  const std::string untagged_prefix = ".kiv-write-01HZX3V8K9Q2M4N6P7R8S9T0A1.tmp";
  const std::string untagged_empty = ".kiv-write-01HZX3V8K9Q2M4N6P7R8S9T0A3.tmp";
  const std::string untagged_other = ".kiv-write-01HZX3V8K9Q2M4N6P7R8S9T0A2.tmp";
  const std::string not_ours = ".kiv-write-notaulid.tmp";
  write(root_ / untagged_prefix, "new t");
  write(root_ / untagged_empty, "");
  write(root_ / untagged_other, "new text but longer");
  write(root_ / not_ours, "new text");
  kept.insert(kept.end(), {untagged_other, not_ours, "ledger.yaml", "other.yaml"});
  std::sort(kept.begin(), kept.end());
  ASSERT_TRUE(remove_stale_temporaries(root_ / "ledger.yaml", "new text"));
  EXPECT_EQ(names(), kept);
}

}  // namespace
}  // namespace kiv::runtime::mutation
