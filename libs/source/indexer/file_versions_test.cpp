#include "source/indexer/file_versions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "source/testing/scratch_dir.hpp"

namespace kiv::source::indexer {
namespace {

using Versions = std::map<std::string, KnownFileVersion, std::less<>>;

const std::string kFingerprint = "sha256:" + std::string(64, 'a');
const std::string kSource = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

Versions one_version() {
  return {{kSource,
           {.fingerprint = kFingerprint,
            .identity = {.device = 2049, .inode = 77, .size = 12, .modified_ns = 5, .changed_ns = 6}}}};
}

TEST(FileVersions, TheTextReadsBackAndAnythingElseReadsAsNothingKnown) {
  const std::string text = FileVersions::text_of(one_version());
  EXPECT_EQ(FileVersions::read_text(text), one_version());
  EXPECT_EQ(FileVersions::read_text(FileVersions::text_of({})), Versions{});
  const std::string line = kSource + " " + kFingerprint + " 2049 77 12 5 6\n";
  const std::string header = text.substr(0, text.size() - line.size());
  for (const std::string& damaged : {
           std::string(),
           line,                                                     // no header
           "kiv source file versions 1 policy 1\n" + line,           // another classifier policy
           header + line.substr(0, line.size() - 1),                 // cut short
           header + line + line,                                     // one row twice
           header + "01ARZ3NDEKTSV4RRFFQ69G5FA " + line.substr(27),  // not a row id
           header + kSource + " sha256:abc 2049 77 12 5 6\n",        // not a fingerprint
           header + kSource + " " + kFingerprint + " 2049 77 -12 5 6\n",
           header + kSource + " " + kFingerprint + " 2049 77 12 5\n",
           header + kSource + " " + kFingerprint + " 2049 77 12 5 6 7\n",
           header + kSource + " " + kFingerprint + " 2049  77 12 5 6\n",
       })
    EXPECT_FALSE(FileVersions::read_text(damaged)) << damaged;
}

TEST(FileVersions, KeptBesideTheDatabaseAndWrittenOnlyWhenTheyChange) {
  testing::ScratchDir dir;
  const std::filesystem::path database = dir.path() / "state.db";
  const std::filesystem::path cache = dir.path() / "state.db-sources.cache";
  const KnownFileVersion version = one_version().at(kSource);

  FileVersions none = FileVersions::load(database);
  EXPECT_EQ(none.find(kSource), nullptr);
  none.save();  // nothing learned, nothing written
  EXPECT_FALSE(std::filesystem::exists(cache));
  none.keep(kSource, version);
  none.save();
  ASSERT_TRUE(std::filesystem::exists(cache));

  FileVersions found = FileVersions::load(database);
  ASSERT_NE(found.find(kSource), nullptr);
  EXPECT_EQ(*found.find(kSource), version);
  struct stat before {};
  ASSERT_EQ(::stat(cache.c_str(), &before), 0);
  found.keep(kSource, version);
  found.save();  // the same versions: the file stays as it is
  struct stat after {};
  ASSERT_EQ(::stat(cache.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A staged copy a stopped save left beside the store goes with the next save.
  const std::filesystem::path stopped = dir.path() / ".state.db-sources.cache.01ARZ3NDEKTSV4RRFFQ69G5FAV.tmp";
  std::ofstream(stopped) << "partial";

  // A row the run did not keep is forgotten.
  FileVersions::load(database).save();
  EXPECT_FALSE(std::filesystem::exists(stopped));
  EXPECT_EQ(FileVersions::load(database).find(kSource), nullptr);

  // A damaged file is as good as none; an in-memory store keeps nothing.
  std::ofstream(cache, std::ios::trunc) << "garbage";
  EXPECT_EQ(FileVersions::load(database).find(kSource), nullptr);
  FileVersions memory = FileVersions::load({});
  memory.keep(kSource, version);
  memory.save();
  EXPECT_EQ(memory.find(kSource), nullptr);
}

}  // namespace
}  // namespace kiv::source::indexer
