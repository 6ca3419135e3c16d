/*
 * Drives capture_preview_snapshot against a real store file, pinning its size limit, the lifetime
 * of the private folder and the exact refusal texts. The refusals come from checks that run before
 * the temporary folder is made.
 */
#include "store/opening/internal/preview_snapshot.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "store/opening/store_open.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::opening::internal {
namespace {

namespace fs = std::filesystem;

class PreviewSnapshotTest : public testing::StoreFileTest {
 protected:
  // The same sum that check_snapshot_source holds against the limit: the database file plus its
  // log, an absent log counting 0.
  uint64_t store_bytes() {
    const fs::path wal = db_.native() + "-wal";
    return fs::file_size(db_) + (fs::exists(wal) ? fs::file_size(wal) : 0);
  }
};

TEST_F(PreviewSnapshotTest, LimitIsInclusiveAndEachCaptureIsItsOwnFolder) {
  const uint64_t size = store_bytes();
  // One byte short is the largest limit still refused, since the check is total > limit; a limit
  // equal to the total passes below.
  auto over = capture_preview_snapshot(db_, size - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(is_too_large_for_memory(over.error())) << over.error().text;
  EXPECT_EQ(over.error().text, too_large_for_memory(size, size - 1).text);

  auto first = capture_preview_snapshot(db_, size);
  ASSERT_TRUE(first) << first.error().text;
  auto second = capture_preview_snapshot(db_, size);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_NE(first->directory.path(), second->directory.path());
  EXPECT_EQ(first->directory.path().filename().native().rfind("kiv-preview-", 0), 0u);
  // Copied out before the move, because the folder goes away with the moved value.
  const fs::path folder = first->directory.path();
  { PreviewSnapshot dropped = std::move(*first); }
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PreviewSnapshotTest, JournalLinksAndMissingFilesAreRefusedBeforeAnyCopy) {
  { std::ofstream journal(db_.native() + "-journal"); }
  // An empty journal is enough: only its presence is tested, by lstat.
  auto journal = capture_preview_snapshot(db_, memory_copy_limit());
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(journal.error().text, "database has a rollback journal; retry after its writer finishes");
  fs::remove(db_.native() + "-journal");

  const fs::path link = dir_.path() / "link.db";
  fs::create_symlink(db_, link);
  // lstat does not follow the link, so its regular target does not help.
  auto linked = capture_preview_snapshot(link, memory_copy_limit());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, "snapshot requires regular database files");

  auto missing = capture_preview_snapshot(dir_.path() / "absent.db", memory_copy_limit());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "KIV database");
}

}  // namespace
}  // namespace kiv::store::opening::internal
