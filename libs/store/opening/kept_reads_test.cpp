#include "store/opening/kept_reads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/opening/runtime_guard.hpp"
#include "store/opening/store_open.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::opening {
namespace {

class KeptReadsTest : public testing::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    project_ = add_project("P1", 2);
    keep_read_connections(4);
  }
  void TearDown() override { keep_read_connections(0); }

  // What a read in place of the store answers: its revision, or its error.
  std::string read_outcome() {
    auto read = open_read_in_place(db_);
    if (!read) return read.error().text;
    auto revision =
        read->connection.query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1", project_);
    return revision ? fmt::format("revision {}", *revision) : revision.error().text;
  }

  // The same read by a process that keeps nothing.
  std::string fresh_outcome() {
    keep_read_connections(0);
    std::string outcome = read_outcome();
    keep_read_connections(4);
    return outcome;
  }

  void set_revision(int64_t revision) {
    raw_exec(fmt::format("UPDATE projects SET project_revision={} WHERE id='{}'", revision, project_));
  }

  std::string project_;
};

// A kept connection serves the next read, which sees what was committed
// meanwhile; while idle it holds neither the lease nor a snapshot of the log,
// so a writer, a full checkpoint and an offline restore's lease go on.
TEST_F(KeptReadsTest, AKeptConnectionServesTheNextReadAndHoldsNothingWhileIdle) {
  const KeptReadCounts before = kept_read_counts();
  EXPECT_EQ(read_outcome(), "revision 2");
  EXPECT_EQ(kept_read_counts().kept, before.kept + 1);

  set_revision(3);
  {
    // Not busy: no reader holds a state of the log.
    StoreHandle writer = open_write();
    EXPECT_EQ(*writer.connection.query_value<int64_t>("PRAGMA wal_checkpoint(TRUNCATE)"), 0);
  }
  {
    auto restore = probe_runtime_lease(db_);
    ASSERT_TRUE(restore) << restore.error().text;
  }
  EXPECT_EQ(read_outcome(), "revision 3");
  EXPECT_EQ(kept_read_counts().reused, before.reused + 1);

  // Reads at once each have their own connection, and each is kept.
  {
    auto first = open_read_in_place(db_);
    auto second = open_read_in_place(db_);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->connection.raw(), second->connection.raw());
    EXPECT_TRUE(is_read_in_place(*first) && is_read_in_place(*second));
    set_revision(4);
    // Each holds the state it began with.
    EXPECT_EQ(*second->connection.query_value<int64_t>("SELECT project_revision FROM projects"), 3);
  }
  EXPECT_EQ(read_outcome(), "revision 4");
  EXPECT_EQ(fresh_outcome(), "revision 4");
}

// A read that leaves a temporary object behind, or a statement lent out,
// closes its connection instead of keeping it.
TEST_F(KeptReadsTest, AReadThatChangedItsConnectionIsNotKept) {
  const KeptReadCounts before = kept_read_counts();
  {
    auto read = open_read_in_place(db_);
    ASSERT_TRUE(read);
    auto writable = TemporaryTables::open(*read);
    ASSERT_TRUE(writable);
    ASSERT_TRUE(read->connection.exec("CREATE TEMP TABLE scratch(a)"));
  }
  EXPECT_EQ(kept_read_counts().kept, before.kept);
  std::optional<sqlite::Statement> lent;
  {
    auto read = open_read_in_place(db_);
    ASSERT_TRUE(read);
    auto statement = read->connection.prepare("SELECT 1");
    ASSERT_TRUE(statement);
    lent.emplace(std::move(*statement));
  }
  EXPECT_EQ(kept_read_counts().kept, before.kept);
  lent.reset();
  EXPECT_EQ(read_outcome(), "revision 2");
  EXPECT_EQ(kept_read_counts().kept, before.kept + 1);
  EXPECT_EQ(kept_read_counts().reused, before.reused);
}

// A kept connection whose store was replaced, whose log index was replaced,
// whose schema changed or stepped, or whose store has a restore pending is
// never reused: the read answers exactly as a fresh opening does.
TEST_F(KeptReadsTest, AConnectionToAChangedStoreIsNeverReused) {
  const std::filesystem::path aside = dir_.path() / "aside.db";
  const std::filesystem::path marker = restore_marker_path(db_);
  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const auto nothing = [] {};
  const std::vector<Case> cases = {
      {"store file replaced",
       [&] {
         raw_exec("PRAGMA wal_checkpoint(TRUNCATE)");
         std::filesystem::copy_file(db_, aside);
         set_revision(7);
         std::filesystem::remove(db_.native() + "-wal");
         std::filesystem::remove(db_.native() + "-shm");
         std::filesystem::rename(aside, db_);
       },
       nothing},
      {"log index replaced",
       [&] {
         set_revision(5);
         raw_exec("PRAGMA wal_checkpoint(TRUNCATE)");
         std::filesystem::remove(db_.native() + "-shm");
       },
       nothing},
      {"schema changed", [&] { raw_exec("CREATE TABLE extra(a)"); }, [&] { raw_exec("DROP TABLE extra"); }},
      {"schema version stepped", [&] { raw_exec("PRAGMA user_version=9"); },
       [&] { raw_exec("PRAGMA user_version=8"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(read_outcome().rfind("revision ", 0), 0u);  // a connection kept to begin with
    const KeptReadCounts before = kept_read_counts();
    c.change();
    const std::string kept = read_outcome();
    EXPECT_EQ(kept_read_counts().reused, before.reused);
    EXPECT_EQ(kept_read_counts().dropped, before.dropped + 1);
    EXPECT_EQ(kept, fresh_outcome());
    c.undo();
  }

  // A pending restore refuses the read before any connection is taken; the
  // one kept stays idle and serves again once the restore is done.
  std::ofstream(marker).put('1');
  const std::string refused = fresh_outcome();
  std::filesystem::remove(marker);
  ASSERT_EQ(read_outcome().rfind("revision ", 0), 0u);
  std::ofstream(marker).put('1');
  const KeptReadCounts before = kept_read_counts();
  EXPECT_EQ(read_outcome(), refused);
  std::filesystem::remove(marker);
  EXPECT_EQ(read_outcome().rfind("revision ", 0), 0u);
  EXPECT_EQ(kept_read_counts().reused, before.reused + 1);
  EXPECT_EQ(kept_read_counts().dropped, before.dropped);
}

}  // namespace
}  // namespace kiv::store::opening
