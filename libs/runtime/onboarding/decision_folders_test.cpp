/*
 * Checks the three text rules behind the decision-folder proposals through tables of inputs and
 * expected answers: file names, document heads and the content of `.adr-dir`. The first two are
 * pure functions called on literals, while the third writes a real file into a new temporary root
 * for each row. Cases that depend on the kind or size of `.adr-dir` follow the last table and
 * share one root.
 */
#include "runtime/onboarding/decision_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/temp_dir.hpp"

namespace kiv::runtime::onboarding {
namespace {

TEST(DecisionFolders, NamesThatLookLikeDecisionRecords) {
  struct Case {
    std::string_view name;
    bool record;
  };
  // Several rows sit next to a boundary: "01-intro" has one digit too few, "adr.md" has nothing
  // after "adr", and eight digits without dashes are a number, not a date.
  const Case cases[] = {
      {"0001-use-kotlin.md", true},
      {"001_cache.md", true},
      {"0042.md", true},
      {"ADR-7-queues.md", true},
      {"adr_cache.markdown", true},
      {"adr12.md", true},
      {"01-intro.md", false},
      {"adr.md", false},
      {"adrift.md", false},
      {"2024-05-01-standup.md", false},
      {"20240501-use-x.md", true},
      {"overview.md", false},
  };
  // The name is printed on failure, since the row would otherwise not be known.
  for (const Case& c : cases) EXPECT_EQ(looks_like_decision_name(c.name), c.record) << c.name;
}

TEST(DecisionFolders, HeadsThatDeclareAStatus) {
  struct Case {
    std::string_view head;
    bool record;
  };
  // The rejected rows each miss one condition: a nested status, a second heading before the line,
  // prose without a colon, and a "#" without its blank.
  const Case cases[] = {
      {"---\ntitle: Use Postgres\nstatus: accepted\n---\n# Use Postgres\n", true},
      {"---\nmeta:\n  status: draft\n---\n# Guide\n", false},
      {"# Switch to Kotlin\n\n- Status: accepted\n", true},
      {"# Cache\r\n\r\n* **Status:** proposed\r\n", true},
      {"# Cache\n\n**Status**: proposed\n", true},
      {"# 缓存\n\n状态：已接受\n", true},
      {"# Use REST\n\n## Status\n\nAccepted\n", true},
      {"# Use REST\n\n### Status:\n\nAccepted\n", true},
      // Header lines count in the first section only, as the decision reader takes them.
      {"# API\n\n## Responses\n\nStatus: 200 when found\n", false},
      {"# Module structure\n\nThe status of each module is shown in the table.\n", false},
      {"#Status\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_decision_text(c.head), c.record) << c.head;
}

// adr-tools writes the folder of a project's records into .adr-dir, one line relative to the root.
TEST(DecisionFolders, TheFolderAnAdrDirFileNames) {
  struct Case {
    std::string_view text;
    std::optional<std::string> folder;
  };
  // "doc/../../adr" is refused for its ".." parts, and the row with a second line shows that only
  // the first is read.
  const Case cases[] = {
      {"doc/architecture/decisions\n", "doc/architecture/decisions"},
      {"doc/adr", "doc/adr"},
      {"  ./records//adr/ \r\nsecond line\n", "records/adr"},
      {"\n", std::nullopt},
      {".\n", std::nullopt},
      {"./\n", std::nullopt},
      {"/srv/adr\n", std::nullopt},
      {"../adr\n", std::nullopt},
      {"doc/../../adr\n", std::nullopt},
      {"\xff\xfe\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto dir = platform::PrivateTempDir::create("kiv-adr-dir-");
    ASSERT_TRUE(dir);
    const std::filesystem::path root = std::filesystem::canonical(dir->path());
    std::ofstream(root / ".adr-dir") << c.text;
    EXPECT_EQ(adr_dir_folder(root), c.folder) << c.text;
  }
  // None without the file, for a folder of that name, a link, or a file over the cap.
  auto dir = platform::PrivateTempDir::create("kiv-adr-dir-");
  ASSERT_TRUE(dir);
  const std::filesystem::path root = std::filesystem::canonical(dir->path());
  EXPECT_EQ(adr_dir_folder(root), std::nullopt);
  std::ofstream(root / "named") << "doc/adr\n";
  // The target holds a valid folder name, so only the link can be the reason for no result.
  std::filesystem::create_symlink(root / "named", root / ".adr-dir");
  EXPECT_EQ(adr_dir_folder(root), std::nullopt);
  // Each kind takes the same path, so the one before has to be removed first.
  std::filesystem::remove(root / ".adr-dir");
  std::filesystem::create_directory(root / ".adr-dir");
  EXPECT_EQ(adr_dir_folder(root), std::nullopt);
  std::filesystem::remove(root / ".adr-dir");
  // The first line is valid and the file is 8 bytes over the cap, so the size alone decides.
  std::ofstream(root / ".adr-dir") << "doc/adr\n" << std::string(kAdrDirReadCap, ' ');
  EXPECT_EQ(adr_dir_folder(root), std::nullopt);
}

}  // namespace
}  // namespace kiv::runtime::onboarding
