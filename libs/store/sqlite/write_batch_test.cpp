#include "store/sqlite/write_batch.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "platform/temp_dir.hpp"
#include "store/opening/store_handle.hpp"
#include "store/schema/connection_settings.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::sqlite {
namespace {

// Two connections on one WAL database: the batch's and an outside writer's.
class WriteBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::PrivateTempDir::create("kiv-batch-");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    ours_ = open();
    ASSERT_TRUE(ours_.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER) STRICT"));
    other_ = open();
    ASSERT_TRUE(other_.exec("PRAGMA busy_timeout=0"));
  }
  Connection open() {
    auto c =
        Connection::open((dir_.path() / "state.db").native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(c);
    EXPECT_TRUE(schema::apply_connection_pragmas(*c));
    return std::move(*c);
  }
  // A write step as the store makes them: its own transaction guard.
  core::Status step(int value, bool commit) {
    KIV_TRY_ASSIGN(Transaction tx, Transaction::begin(ours_, TransactionMode::Immediate));
    KIV_TRY(ours_.execute("INSERT INTO t VALUES(?1)", value));
    if (commit) KIV_TRY(tx.commit());
    return {};
  }
  std::string seen_by(Connection& c) {
    auto rows = c.query_value<std::string>("SELECT coalesce(group_concat(a, ','), '') FROM t");
    EXPECT_TRUE(rows) << rows.error().text;
    return rows ? *rows : "?";
  }

  platform::PrivateTempDir dir_;
  Connection ours_;
  Connection other_;
};

TEST_F(WriteBatchTest, StepsKeepTheirOwnOutcomeAndReachOthersAtTheFlush) {
  auto begun = WriteBatch::begin(ours_);
  ASSERT_TRUE(begun);
  std::optional<WriteBatch> batch(std::move(*begun));
  EXPECT_FALSE(WriteBatch::begin(ours_));  // one batch per connection

  ASSERT_TRUE(step(1, true));
  ASSERT_TRUE(step(2, false));  // rolled back by its guard: leaves nothing
  ASSERT_TRUE(step(3, true));
  EXPECT_EQ(seen_by(ours_), "1,3");
  EXPECT_EQ(seen_by(other_), "");
  // The batch holds the write lock until it flushes.
  EXPECT_FALSE(other_.exec("INSERT INTO t VALUES(9)"));
  ASSERT_TRUE(batch->flush());
  EXPECT_EQ(seen_by(other_), "1,3");
  ASSERT_TRUE(other_.exec("INSERT INTO t VALUES(9)"));

  // A batch dropped unflushed keeps what its steps committed.
  ASSERT_TRUE(step(4, true));
  batch.reset();
  EXPECT_EQ(seen_by(other_), "1,3,9,4");
  EXPECT_TRUE(ours_.autocommit());
  // Without a batch, steps are plain transactions again.
  ASSERT_TRUE(step(5, true));
  EXPECT_EQ(seen_by(other_), "1,3,9,4,5");
}

TEST_F(WriteBatchTest, ABatchThatOnlyReadsNeverTakesTheWriteLock) {
  auto batch = WriteBatch::begin(ours_);
  ASSERT_TRUE(batch);
  {
    auto read = Transaction::begin(ours_, TransactionMode::Deferred);
    ASSERT_TRUE(read);
    EXPECT_EQ(seen_by(ours_), "");
    ASSERT_TRUE(read->commit());
  }
  EXPECT_EQ(seen_by(ours_), "");
  ASSERT_TRUE(other_.exec("INSERT INTO t VALUES(7)"));
  ASSERT_TRUE(batch->flush_if_due());
  EXPECT_EQ(seen_by(ours_), "7");
}

TEST_F(WriteBatchTest, LockingTheBatchHoldsOffOtherWritersUntilTheFlush) {
  // Without a batch there is nothing to lock.
  ASSERT_TRUE(lock_write_batch(ours_));
  EXPECT_TRUE(ours_.autocommit());

  auto batch = WriteBatch::begin(ours_);
  ASSERT_TRUE(batch);
  ASSERT_TRUE(lock_write_batch(ours_));
  ASSERT_TRUE(lock_write_batch(ours_));  // already held
  // What the batch reads now stays as it is until its write: no other writer gets in.
  EXPECT_EQ(seen_by(ours_), "");
  EXPECT_FALSE(other_.exec("INSERT INTO t VALUES(7)"));
  ASSERT_TRUE(step(1, true));
  ASSERT_TRUE(batch->flush());
  ASSERT_TRUE(other_.exec("INSERT INTO t VALUES(7)"));
  EXPECT_EQ(seen_by(ours_), "1,7");
}

TEST_F(WriteBatchTest, AnOuterTransactionLostUnderAStepIsReportedAtTheFlush) {
  auto batch = WriteBatch::begin(ours_);
  ASSERT_TRUE(batch);
  ASSERT_TRUE(step(1, true));
  {
    auto tx = Transaction::begin(ours_, TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    // What SQLite does to the whole transaction on some failures (a full disk, say).
    ASSERT_TRUE(ours_.exec("ROLLBACK"));
  }
  auto flushed = batch->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(seen_by(other_), "");
  // The batch goes on: the next step opens a new outer transaction.
  ASSERT_TRUE(step(2, true));
  ASSERT_TRUE(batch->flush());
  EXPECT_EQ(seen_by(other_), "2");
}

}  // namespace
}  // namespace kiv::store::sqlite
