#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/text.hpp"
#include "store/opening/store_handle.hpp"
#include "store/schema/connection_settings.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::sqlite {
namespace {

Connection memory() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(schema::apply_connection_pragmas(*c).has_value());
  return std::move(*c);
}

TEST(SqliteLayer, BindStepAndCheckedColumns) {
  Connection c = memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t(a INTEGER, b TEXT, c REAL, d BLOB) STRICT"));
  std::optional<std::string> none;
  ASSERT_EQ(*c.execute("INSERT INTO t VALUES(?1,?2,?3,?4)", 7, std::string("x"), 1.5, nullptr), 1);
  // An optional without a value binds as NULL, which the second row reads back as an empty
  // optional.
  ASSERT_EQ(*c.execute("INSERT INTO t VALUES(?1,?2,?3,?4)", int64_t{-3}, none, 2.0, nullptr), 1);

  // Descending order puts 7 before -3: the first step checks matching types, the second the NULL
  // and the negative number.
  auto st = c.query("SELECT a,b,c,d FROM t ORDER BY a DESC");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get<int64_t>(0), 7);
  EXPECT_EQ(*st->get<std::string>(1), "x");
  EXPECT_EQ(*st->get<double>(2), 1.5);
  // Without the type check SQLite would convert the text `x` to the integer 0 and report nothing.
  auto wrong = st->get<int64_t>(1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(wrong.error().text, "column 1: expected INTEGER, found TEXT");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->get<std::optional<std::string>>(1)->has_value(), false);
  // -3 is refused rather than wrapped to a huge unsigned number.
  auto neg = st->get<uint64_t>(0);
  ASSERT_FALSE(neg);
  EXPECT_NE(neg.error().text.find("column 0"), std::string::npos);
  EXPECT_FALSE(*st->step());
}

TEST(SqliteLayer, CellViewsGiveTextAndIntegersOnlyOfTheirOwnKind) {
  Connection c = memory();
  auto st = c.query("SELECT 7, 'x', '', 1.5, x'00', NULL, '7'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  struct Cell {
    ColumnKind kind;
    std::optional<std::string_view> text;
    std::optional<int64_t> integer;
  };
  // Nothing is converted: the text `7` gives no integer and the integer 7 no text. An empty text
  // is a view of length 0, which keeps it apart from NULL, where there is no view.
  const Cell cells[] = {
      {ColumnKind::Integer, std::nullopt, 7},         {ColumnKind::Text, "x", std::nullopt},
      {ColumnKind::Text, "", std::nullopt},           {ColumnKind::Real, std::nullopt, std::nullopt},
      {ColumnKind::Blob, std::nullopt, std::nullopt}, {ColumnKind::Null, std::nullopt, std::nullopt},
      {ColumnKind::Text, "7", std::nullopt}};
  for (int i = 0; i < static_cast<int>(std::size(cells)); ++i) {
    EXPECT_EQ(st->column_kind(i), cells[i].kind) << i;
    EXPECT_EQ(st->text_cell(i), cells[i].text) << i;
    EXPECT_EQ(st->integer_cell(i), cells[i].integer) << i;
  }
}

TEST(SqliteLayer, IdColumnsMustHoldUlidText) {
  Connection c = memory();
  auto st = c.query("SELECT '01ARZ3NDEKTSV4RRFFQ69G5FAV', 'not-a-ulid', NULL, '81ARZ3NDEKTSV4RRFFQ69G5FAV'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_ulid(0), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  auto bad = st->get_ulid(1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(bad.error().text, "column 1: invalid ULID: invalid length");
  EXPECT_FALSE(st->get_optional_ulid_text(2)->has_value());
  // Right length and alphabet, but a first character above 7 is out of a ULID's range.
  EXPECT_FALSE(st->get_ulid(3));
}

TEST(SqliteLayer, JsonColumnsAreParsedOrRefusedNamingTheColumn) {
  Connection c = memory();
  auto st = c.query("SELECT '{\"a\":[1,2]}', '{\"a\":', NULL");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_json(0), core::Json::parse(R"({"a":[1,2]})"));
  // Column 1 is JSON that breaks off; column 2 is NULL, which fails as not being TEXT before
  // anything is parsed.
  for (int column : {1, 2}) {
    auto bad = st->get_json(column);
    ASSERT_FALSE(bad) << column;
    EXPECT_EQ(bad.error().kind, core::ErrorKind::Storage);
    EXPECT_TRUE(bad.error().text.starts_with(fmt::format("column {}", column))) << bad.error().text;
  }
}

TEST(SqliteLayer, ParameterCountAndRangeAreRefused) {
  Connection c = memory();
  // SQLite itself would take the unbound ?2 as NULL and return NULL as the sum, so a missing
  // argument has to be caught by counting.
  auto few = c.query("SELECT ?1 + ?2", 1);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().text, "wrong number of parameters: expected 2, got 1");
  // 2^63 is one more than INT64_MAX, the largest integer SQLite can store; INT64_MAX itself passes
  // below.
  auto big = c.query("SELECT ?1", uint64_t{1} << 63);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(*c.query_value<int64_t>("SELECT ?1", uint64_t{INT64_MAX}), INT64_MAX);
  // A query for one value that finds no row fails; it does not fall back to 0.
  auto none = c.query_value<int64_t>("SELECT 1 WHERE 0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, core::ErrorKind::Storage);
}

TEST(SqliteLayer, CacheReusesStatementsAndLendsCopiesWhenNested) {
  Connection c = memory();
  sqlite3_stmt* first = nullptr;
  {
    auto a = c.prepare("SELECT 1");
    ASSERT_TRUE(a);
    first = a->raw();
    auto b = c.prepare("SELECT 1");  // in use: a second statement is prepared
    ASSERT_TRUE(b);
    EXPECT_NE(b->raw(), first);
    ASSERT_TRUE(*a->step());
  }
  // Locals are destroyed in reverse, so b goes back before a. The statement of a, left standing on
  // a row, is therefore the last one in and the first the cache lends again.
  auto again = c.query("SELECT 1");
  ASSERT_TRUE(again);
  ASSERT_TRUE(*again->step());  // handed back reset, so it runs again
  EXPECT_EQ(again->column_int64(0), 1);
}

TEST(SqliteLayer, StatementOutlivingItsConnectionIsHarmless) {
  std::optional<Statement> kept;
  {
    Connection c = memory();
    // Moved out of the block, the statement outlives c. Its shared pointer to the cache keeps that
    // object in existence until the statement is released.
    kept = std::move(*c.prepare("SELECT 1"));
  }
  kept.reset();  // finalized after the close, without touching a freed cache
}

TEST(SqliteLayer, TriggerAndConstraintMessagesPassUnchanged) {
  Connection c = memory();
  ASSERT_TRUE(c.exec(
      "CREATE TABLE e(id INTEGER PRIMARY KEY, v TEXT NOT NULL) STRICT;"
      "CREATE TRIGGER e_no_delete BEFORE DELETE ON e BEGIN SELECT RAISE(ABORT,'events are append-only'); END;"
      "INSERT INTO e VALUES(1,'a');"));
  // The trigger aborts the delete, so row 1 stays and the insert below meets a duplicate key.
  auto del = c.execute("DELETE FROM e");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(del.error().text, "events are append-only");
  // The primary code is SQLITE_CONSTRAINT for both failures here; the extended code tells the
  // trigger from the key.
  EXPECT_EQ(c.extended_error_code(), SQLITE_CONSTRAINT_TRIGGER);
  auto dup = c.execute("INSERT INTO e VALUES(1,'b')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text, "UNIQUE constraint failed: e.id");
  EXPECT_EQ(c.extended_error_code(), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST(SqliteLayer, TransactionRollsBackUnlessCommitted) {
  Connection c = memory();
  ASSERT_TRUE(c.exec("CREATE TABLE t(a INTEGER) STRICT"));
  {
    // Never committed: leaving the block destroys tx, which rolls back the insert and turns
    // autocommit on again.
    auto tx = Transaction::begin(c, TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(1)"));
    EXPECT_FALSE(c.autocommit());
  }
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(*c.query_value<int64_t>("SELECT count(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(c, TransactionMode::Deferred);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());  // a second commit is refused, not run
  }
  // Just the 2 was kept, which also shows that the refused second commit undid nothing.
  EXPECT_EQ(*c.query_value<int64_t>("SELECT count(*) FROM t"), 1);
}

TEST(SqliteLayer, ConnectionPragmas) {
  Connection c = memory();
  // In milliseconds: a locked database is tried again for up to 5 seconds before the call gives up
  // as busy.
  EXPECT_EQ(*c.query_value<int64_t>("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(*c.query_value<int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*c.query_value<int64_t>("PRAGMA recursive_triggers"), 1);
  // 2: MEMORY. Sorts and statement journals never reach the system's temporary folder.
  EXPECT_EQ(*c.query_value<int64_t>("PRAGMA temp_store"), 2);
}

// A sort far larger than the page cache spills to a temporary file unless
// temporary storage is in memory: with the store's settings nothing is ever
// made in SQLite's temporary folder (here a private one, watched).
TEST(SqliteLayer, SortsBeyondTheCacheMakeNoTemporaryFile) {
  auto folder = std::filesystem::temp_directory_path() / ("kiv-temp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // SQLite reads the environment once; its own setting is read at every temporary file.
  sqlite3_temp_directory = sqlite3_mprintf("%s", folder.c_str());
  // With `temp_store` given, that storage; otherwise the store's settings alone.
  const auto files_made = [&](std::string_view temp_store) {
    // Non-blocking, so that the read below returns at once when no file was made instead of
    // waiting for an event.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    // Creation is watched, rather than the folder listed afterwards, because SQLite on Unix
    // unlinks a temporary file as soon as it has opened it. The event stays queued after the file
    // is gone.
    EXPECT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
    Connection c = memory();
    if (!temp_store.empty()) {
      EXPECT_TRUE(c.exec(fmt::format("PRAGMA temp_store={}", temp_store)));
    }
    // A negative size counts KiB, so the cache gets about 64 KiB, while the sort below handles
    // 20000 blobs of 500 bytes, some 10 MB.
    EXPECT_TRUE(c.exec("PRAGMA cache_size=-64"));
    auto sorted = c.query_value<int64_t>(
        "SELECT count(*) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
        "SELECT randomblob(500) AS b FROM n ORDER BY b)");
    EXPECT_TRUE(sorted) << sorted.error().text;
    char events[4096];
    const ssize_t read = ::read(watch, events, sizeof events);
    ::close(watch);
    // With no event queued the read returns -1, so just a positive count means that a file was
    // made.
    return read > 0;
  };
  EXPECT_TRUE(files_made("FILE"));  // the watch sees a spill where there is one
  EXPECT_FALSE(files_made(""));
  // The string came from sqlite3_mprintf, so sqlite3_free releases it. The pointer is global to
  // the process: left as it was, later tests would use freed memory and a removed folder.
  sqlite3_free(sqlite3_temp_directory);
  sqlite3_temp_directory = nullptr;
  std::filesystem::remove_all(folder);
}

// A held read sees one state while another connection commits; every
// transaction begun on it is a step inside the read, whose commit or rollback
// leaves the read as it was; a write of the main database is refused as it is
// prepared, and counted, while temporary tables stay writable.
TEST(SqliteLayer, HeldReadKeepsOneStateAndRunsTransactionsAsItsSteps) {
  auto dir = std::filesystem::temp_directory_path() / ("kiv-held-read-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "state.db").string();
  {
    // Both connections live in this block, so they are closed before the folder is removed.
    auto writer = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(writer);
    // WAL lets the writer commit while the reader keeps its older state; with a rollback journal
    // the reader's lock would hold the commit up.
    ASSERT_TRUE(writer->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER); INSERT INTO t VALUES(1);"));
    auto reader = Connection::open(path, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->hold_read());
    ASSERT_TRUE(reader->read_held());
    // Committed after the read began, so the reader must go on counting 1 row, not 2.
    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES(2)"));
    const auto count = [&] { return *reader->query_value<int64_t>("SELECT count(*) FROM t"); };
    EXPECT_EQ(count(), 1);

    // SQLite refuses a BEGIN inside an open transaction, so both modes have to run within the held
    // one. Autocommit stays off after the commit because the outer read is still open.
    for (TransactionMode mode : {TransactionMode::Deferred, TransactionMode::Immediate}) {
      auto step = Transaction::begin(*reader, mode);
      ASSERT_TRUE(step) << step.error().text;
      EXPECT_EQ(count(), 1);
      ASSERT_TRUE(step->commit());
      EXPECT_FALSE(reader->autocommit());
    }
    {
      // Ends without a commit, so the temporary table made in it is rolled back and the temporary
      // schema is empty again, while the outer read goes on.
      auto step = Transaction::begin(*reader, TransactionMode::Deferred);
      ASSERT_TRUE(step);
      ASSERT_TRUE(reader->exec("CREATE TEMP TABLE scratch(a); INSERT INTO scratch VALUES(1)"));
    }
    EXPECT_FALSE(reader->autocommit());
    EXPECT_EQ(*reader->query_value<int64_t>("SELECT count(*) FROM sqlite_temp_schema"), 0);
    EXPECT_EQ(count(), 1);

    EXPECT_EQ(reader->refused_writes(), 0u);
    // An insert, a delete and a schema change add one each, making 3. The temporary table created
    // afterwards succeeds and leaves the count at 3.
    for (std::string_view write : {"INSERT INTO t VALUES(3)", "DELETE FROM t", "CREATE TABLE u(a)"}) {
      auto refused = reader->exec(write);
      ASSERT_FALSE(refused) << write;
      EXPECT_EQ(refused.error().text, "a read snapshot cannot write the store") << write;
    }
    EXPECT_EQ(reader->refused_writes(), 3u);
    ASSERT_TRUE(reader->exec("CREATE TEMP TABLE scratch(a); INSERT INTO scratch VALUES(1)"));
    EXPECT_EQ(reader->refused_writes(), 3u);

    // A read whose transaction SQLite ended is not resumed with a newer state.
    ASSERT_TRUE(reader->exec("ROLLBACK"));
    // The ROLLBACK ended the transaction without the connection's own calls. A fresh one would
    // already see the writer's second row, so beginning has to fail and ask for a retry.
    auto lost = Transaction::begin(*reader, TransactionMode::Deferred);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().text, "the read snapshot ended before the read did; retry the read");
  }
  std::filesystem::remove_all(dir);
}

// A damaged store can put its own bytes into SQLite's messages; the error
// keeps only valid text.
TEST(SqliteLayer, ErrorTextsAreValidUtf8) {
  Connection c = memory();
  // The bytes 0xFF and 0xFE occur in no valid UTF-8, and SQLite repeats the unknown table name in
  // its message. The readable start of the message must survive.
  auto failed = c.exec("SELECT * FROM \"t\xff\xfe\"");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(core::text::is_valid_utf8(failed.error().text)) << failed.error().text;
  EXPECT_TRUE(failed.error().text.starts_with("no such table: t")) << failed.error().text;
}

// SQLite opens the database, its journal, WAL and shared-memory files with
// O_CLOEXEC on Linux, so no child process ever inherits them.
TEST(SqliteLayer, DatabaseDescriptorsAreCloseOnExec) {
  auto dir = std::filesystem::temp_directory_path() / ("kiv-cloexec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "state.db").string();
  {
    auto c = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES(1);"));
    auto st = c->query("SELECT a FROM t");
    ASSERT_TRUE(st);
    // Stepping onto a row keeps the read open, so the database and its WAL are in use while the
    // descriptors are listed.
    ASSERT_TRUE(*st->step());
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(entry.path(), ec);
      // Matching by prefix takes in the files beside the database, such as `state.db-wal`. Entries
      // whose link cannot be read, and descriptors of other files, are passed over.
      if (ec || target.string().rfind(path, 0) != 0) continue;
      int fd = std::stoi(entry.path().filename().string());
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
      ++seen;
    }
    EXPECT_GE(seen, 2);  // the database and at least its WAL
  }
  std::filesystem::remove_all(dir);
}

TEST(SqliteLayer, HandleClosesConnectionBeforeLease) {
  // Built from a connection alone, the handle holds no lease, and close() has to work without one.
  opening::StoreHandle handle(memory());
  EXPECT_TRUE(handle.connection.is_open());
  EXPECT_FALSE(handle.lease.has_value());
  handle.close();
  EXPECT_FALSE(handle.connection.is_open());
}

}  // namespace
}  // namespace kiv::store::sqlite
