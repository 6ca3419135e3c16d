// Creating, upgrading and refusing stores, and the verification every open runs.
#include "store/schema/migrate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "store/opening/internal/database_setup.hpp"
#include "store/opening/store_handle.hpp"
#include "store/schema/connection_settings.hpp"
#include "store/schema/event_counts.hpp"
#include "store/schema/legacy_catalog.hpp"
#include "store/schema/migrations.hpp"
#include "store/schema/session_backfill.hpp"
#include "store/schema/verification.hpp"
#include "store/testing/schema_fixtures.hpp"

namespace kiv::store::schema {
namespace {

using testing::exec_ok;
using testing::id26;

using testing::P;
using testing::S;
using testing::W;
// Seeded by seed_rows and used again by tests that add claims or look up the session's binding, so
// both sides name the same row.
const std::string SES = id26("SES");

// Gives a test its own directory and removes it with its content on destruction. Declare it before
// the connections that use it: locals are destroyed in reverse order, so the files are closed
// before the directory goes.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    // The process id keeps test processes running at the same time apart, and the counter keeps
    // the instances of one process apart: in process 4711 the second instance gets
    // kiv-migrate-4711-1.
    path_ = std::filesystem::temp_directory_path() /
            ("kiv-migrate-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Builds the path without creating the file, so a test can also ask later whether something else
  // created it.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Opens a plain connection without migrating it. The CREATE flag makes an absent file, so the same
// helper starts a new store and reopens an existing one to look at what a failed migration left
// behind.
sqlite::Connection open_file(const std::string& path) {
  auto c = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Reads the main database file and not a -wal file beside it. The tests that compare bytes
// therefore migrate with wal false, where committed pages end up in the main file.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs migrate on an in-memory store and wraps the result in a handle, so tests reach the database
// through its connection member. WAL is off because SQLite cannot use it for an in-memory
// database. An error of migrate reaches the test unchanged.
core::Result<opening::StoreHandle> migrate_memory(sqlite::Connection c) {
  KIV_TRY_ASSIGN(sqlite::Connection migrated, migrate(std::move(c), false));
  return opening::StoreHandle(std::move(migrated));
}

int64_t pragma(sqlite::Connection& c, std::string_view name) {
  return *c.query_value<int64_t>(std::string("PRAGMA ") + std::string(name));
}

// Rows an older release would hold: a project, its source, a work item and a
// session bound to it (version 2 on), with the catalogs and bindings that the
// migrations up to `version` would have written.
void seed_rows(sqlite::Connection& c, int64_t version) {
  // Version 1 stays without rows, and the upgrade test skips its row checks for that version too.
  if (version < 2) return;
  // The inserts go from parent to child: the source names the project, the work item names both,
  // and the session names the work item. Another order would break foreign keys where they are
  // enforced.
  exec_ok(
      c,
      "INSERT INTO projects(id,external_key,name,root,authority_mode) VALUES(?1,'k','n','/r','source_first')",
      P);
  exec_ok(c,
          "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) "
          "VALUES(?1,?2,'ledger','primary','a.yaml','yaml','x','fresh')",
          S, P);
  // The status is 'ready' because every version seeded here accepts it; 'draft' would be refused
  // at versions 2 and 3.
  exec_ok(
      c,
      "INSERT INTO work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
      "payload_json,updated_at,raw_status,status) VALUES(?1,?2,'W-1',?3,'{}',0,1,'{}',0,'ready','ready')",
      W, P, S);
  // The session names its work item, which is what the scope back-fill turns into the binding that
  // the upgrade test reads.
  exec_ok(c,
          "INSERT INTO sessions(id,project_id,work_item_id,agent_id,provider,model,status,started_at,"
          "start_project_revision,revision) VALUES(?1,?2,?3,'a','p','m','active',0,0,1)",
          SES, P, W);
  // The scripts alone do not fill these rows, so the seed calls the same functions that go with
  // migrations 5 and 6. Catalogs come first because the session bindings refer to the legacy
  // workstream. Version 5 gets catalogs only, versions 6 and 7 get both. A failed ASSERT leaves
  // this function but not the calling test.
  if (version >= 5) {
    ASSERT_TRUE(schema::ensure_legacy_catalogs(c));
  }
  if (version >= 6) {
    ASSERT_TRUE(schema::backfill_session_workstreams(c));
  }
}

// Checks values kept in the file (application id, version, WAL mode) as well as settings that
// belong to one connection, such as foreign_keys, busy_timeout and synchronous. The latter have to
// be read from the connection that migrate returns, since a new one would not inherit them.
TEST(Migrate, EmptyFileBecomesCurrentWalStore) {
  TempDir dir;
  std::string path = dir.file("state.db");
  auto handle = migrate(open_file(path), true);
  ASSERT_TRUE(handle) << handle.error().text;
  sqlite::Connection& c = *handle;
  EXPECT_EQ(pragma(c, "application_id"), 0x4B495631);
  EXPECT_EQ(pragma(c, "user_version"), kSchemaVersion);
  EXPECT_EQ(*c.query_value<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma(c, "foreign_keys"), 1);
  EXPECT_EQ(pragma(c, "legacy_alter_table"), 0);
  EXPECT_EQ(pragma(c, "busy_timeout"), 5000);
  // In SQLite 2 stands for FULL, and the busy timeout above is in milliseconds.
  EXPECT_EQ(pragma(c, "synchronous"), 2);
  auto rows = read_migration_catalog(c);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 8u);
  const char* names[] = {"catalog",         "domain",       "search",
                         "draft_work",      "workstreams",  "workstream_sessions",
                         "content_reviews", "event_lookups"};
  // Row i holds version i + 1, so draft_work at index 3 must be version 4. A new migration has to
  // be added to the names and to both counts of eight.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*rows)[i].version, static_cast<int64_t>(i + 1));
    EXPECT_EQ((*rows)[i].name, names[i]);
    // The bound has thirteen digits, so a time recorded in seconds instead of milliseconds would
    // fall below it.
    EXPECT_GT((*rows)[i].applied_at, 1600000000000);
  }
  EXPECT_TRUE(verify_current_schema(c, kSchemaVersion));
}

// Guards the promise that opening a current store does not write to it. A rewritten header value
// or catalog time would show up in the byte comparison.
TEST(Migrate, CurrentStoreIsOnlyVerifiedNotWritten) {
  TempDir dir;
  std::string path = dir.file("state.db");
  // The returned connection is a temporary that is destroyed at the end of this statement, so the
  // file is closed before its bytes are read.
  ASSERT_TRUE(migrate(open_file(path), false));
  std::string before = file_bytes(path);
  auto again = migrate(open_file(path), false);
  ASSERT_TRUE(again) << again.error().text;
  // Closed before the comparison, so that anything the connection might still write is in the file
  // by then.
  again->close();
  EXPECT_EQ(file_bytes(path), before);
}

// Ownership is decided by the application id first. With an id of 0 the database must be entirely
// empty, with any other foreign id it is refused, and with the right id the version is looked at.
TEST(Migrate, RefusesForeignAndNewerDatabases) {
  struct Case {
    const char* what;
    const char* setup;
    const char* message;
  };
  // 1263097393 is kApplicationId in decimal. The newer-schema case uses kSchemaVersion + 1 as a
  // literal, so its 9 and 8 have to move when a migration is added. Version -1 is not newer than
  // supported and is caught by the catalog check instead.
  const Case cases[] = {
      {"unowned with a table", "CREATE TABLE t(x)", "database is not empty or owned by KIV"},
      {"unowned with a version", "PRAGMA user_version=3", "database is not empty or owned by KIV"},
      {"another application", "PRAGMA application_id=42", "database belongs to a different application"},
      {"newer schema", "PRAGMA application_id=1263097393; PRAGMA user_version=9",
       "schema 9 is newer than supported 8"},
      {"negative version", "PRAGMA application_id=1263097393; PRAGMA user_version=-1",
       "migration catalog does not match the supported schema"},
  };
  for (const Case& k : cases) {
    // Each case starts from a fresh, empty database, so its setup is the one thing that can cause
    // the refusal.
    auto c = opening::internal::open_memory_connection();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(k.setup));
    auto r = migrate_memory(std::move(*c));
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().kind, core::ErrorKind::Storage) << k.what;
    EXPECT_EQ(r.error().text, k.message) << k.what;
  }
}

// Adds harmless objects first, then damages the store step by step. The damage accumulates, so the
// last check has to report three differences in one message.
TEST(Verify, ReportsMissingAndChangedObjectsInNameOrder) {
  auto c = opening::internal::open_memory_connection();
  auto h = migrate_memory(std::move(*c));
  ASSERT_TRUE(h);
  sqlite::Connection& db = h->connection;
  exec_ok(db, "CREATE INDEX extra_lookup ON events(event_type)");
  EXPECT_TRUE(verify_current_schema(db, kSchemaVersion));  // extra objects are tolerated
  exec_ok(db, "CREATE TABLE bench_rows(n INTEGER); CREATE VIEW own_rows AS SELECT n FROM bench_rows");
  // Differences come back as a list and not as an error, so a good result is a successful call
  // with an empty list. The verify call turns a list with entries into one error text joined by
  // semicolons.
  auto tolerated = compare_with_shipped_schema(db, kSchemaVersion);
  ASSERT_TRUE(tolerated) << tolerated.error().text;
  EXPECT_TRUE(tolerated->empty());

  exec_ok(db, "DROP INDEX event_delta");
  auto missing = verify_current_schema(db, kSchemaVersion);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(missing.error().text, "KIV schema mismatch: missing index event_delta");

  // SQLite refuses a direct UPDATE of sqlite_master unless this is switched on.
  exec_ok(db, "PRAGMA writable_schema=ON");
  // Doubles one space in the stored text of projects. The table means the same as before, yet it
  // must be reported, because definitions are compared as text and not by meaning.
  exec_ok(db,
          "UPDATE sqlite_master SET sql=replace(sql,'name TEXT NOT NULL,','name  TEXT NOT NULL,') WHERE "
          "name='projects'");
  // Dropped after event_delta but expected before it in the message, which shows that the report
  // follows the names and not the order of the changes.
  exec_ok(db, "DROP INDEX context_hash");
  auto several = verify_current_schema(db, kSchemaVersion);
  ASSERT_FALSE(several);
  EXPECT_EQ(
      several.error().text,
      "KIV schema mismatch: missing index context_hash; missing index event_delta; definition mismatch for "
      "table projects");
}

// A trigger runs its own statements inside the system's writes (an unbounded
// recursive one hangs every append), so a store may hold no trigger but the
// shipped ones (and, at version 7, the event counts' own as written then),
// however it is named or typed. Other objects of the store's own stay tolerated.
TEST(Verify, RefusesTriggersTheSystemDoesNotDefine) {
  // Gives every case a store of its own, so a trigger from one case cannot influence the next.
  // EXPECT is used because the fatal ASSERT forms work only in functions that return void.
  auto current_store = [] {
    auto c = opening::internal::open_memory_connection();
    EXPECT_TRUE(c);
    auto h = migrate_memory(std::move(*c));
    EXPECT_TRUE(h) << h.error().text;
    return std::move(*h);
  };
  {
    // The counterpart to the refusals below: an index and a table of the store's own must still
    // pass, so the strict rule covers triggers alone.
    opening::StoreHandle h = current_store();
    exec_ok(h.connection, "CREATE INDEX extra_lookup ON events(event_type)");
    exec_ok(h.connection, "CREATE TABLE notes(text TEXT)");
    auto own = verify_current_schema(h.connection, kSchemaVersion);
    EXPECT_TRUE(own) << own.error().text;
  }
  // The recursion has no end condition and would not finish if the trigger fired. Creating the
  // trigger does not run its body, and this test inserts no event.
  const std::string loop =
      " AFTER INSERT ON events BEGIN WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM r) "
      "SELECT count(*) FROM r; END";
  struct Case {
    const char* label;
    std::string name;
    std::string rewrite;  // applied to the trigger's schema row afterwards
  };
  // Each case is a way a trigger could slip past a lookup. A trigger may share the name of an
  // index in SQLite, so finding execution_journal by name alone is not enough. SQLite refuses to
  // create names that start with sqlite_, so that one is renamed in its schema row. The last would
  // escape an exact comparison of the type with 'trigger'.
  const Case cases[] = {
      {"a name of its own", "evil", ""},
      {"the name of an index", "execution_journal", ""},
      {"a name SQLite keeps for its own objects", "sqlite_evil",
       "UPDATE sqlite_master SET name='sqlite_evil', sql=replace(sql,'TRIGGER evil','TRIGGER sqlite_evil') "
       "WHERE name='evil'"},
      {"a type in capitals", "evil", "UPDATE sqlite_master SET type='TRIGGER' WHERE name='evil'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    opening::StoreHandle h = current_store();
    // Cases with a rewrite start out as evil, because their rewrite looks for that name; the
    // others are created under their final name.
    exec_ok(h.connection, "CREATE TRIGGER " + (c.rewrite.empty() ? c.name : std::string("evil")) + loop);
    if (!c.rewrite.empty()) {
      exec_ok(h.connection, "PRAGMA writable_schema=ON");
      exec_ok(h.connection, c.rewrite);
      // RESET ends the write access and also makes SQLite read the schema again, so the connection
      // works with the rewritten row.
      exec_ok(h.connection, "PRAGMA writable_schema=RESET");
    }
    auto r = verify_current_schema(h.connection, kSchemaVersion);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, core::ErrorKind::Storage);
    EXPECT_EQ(r.error().text, "KIV schema mismatch: unexpected trigger " + c.name);
  }
  // At version 7 the event counts' trigger was made on first use: that one
  // definition is the store's own, any other under its name is a stranger's.
  for (bool own : {true, false}) {
    SCOPED_TRACE(own);
    sqlite::Connection c = testing::memory_connection();
    testing::build_store_at_version(c, 7);
    // Adds the two objects as a version 7 store would hold them after the first use of the event
    // counts. The table is created before the trigger.
    ASSERT_TRUE(c.exec(fmt::format("{};\n{};", kVersion7EventCountsTable, kVersion7EventCountsTrigger)));
    if (!own) {
      ASSERT_TRUE(c.exec("DROP TRIGGER event_counts_append; CREATE TRIGGER event_counts_append" + loop));
    }
    // Verified as version 7 and not as the current version, since this exception belongs to that
    // version.
    auto r = verify_current_schema(c, 7);
    if (own) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "KIV schema mismatch: unexpected trigger event_counts_append");
    }
  }
}

// The catalog must agree in names, in versions and in number of rows. Each case changes a sound
// store in one of these respects and gets the same general message.
TEST(Verify, CatalogMustListExactlyTheMigrations) {
  struct Case {
    const char* what;
    const char* change;
  };
  const Case cases[] = {
      {"wrong name", "UPDATE schema_migrations SET name='searches' WHERE version=3"},
      {"gap", "DELETE FROM schema_migrations WHERE version=3"},
      {"extra row", "INSERT INTO schema_migrations VALUES(9,'later',0)"},
  };
  for (const Case& k : cases) {
    sqlite::Connection c = testing::memory_connection();
    testing::build_store_at_version(c, kSchemaVersion);
    exec_ok(c, k.change);
    auto r = verify_current_schema(c, kSchemaVersion);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().text, "migration catalog does not match the supported schema") << k.what;
  }
  // Three rows for version 3, so the count is right, but the third is version 4 under the name
  // draft_work. A check of the count alone would accept it.
  std::vector<MigrationRecord> rows{{1, "catalog", 0}, {2, "domain", 0}, {4, "draft_work", 0}};
  EXPECT_FALSE(migration_catalog_matches(rows, 3));
  rows[2] = {3, "search", 0};
  // The zero times do not matter: the match looks at versions and names.
  EXPECT_TRUE(migration_catalog_matches(rows, 3));
  // Version 9 lies beyond the eight migrations and must give false, not an attempt to read a ninth
  // entry.
  EXPECT_FALSE(migration_catalog_matches(rows, 9));
}

// Tries the values just outside the supported range, 0 and 9. The database is empty, yet the
// answer is a single entry about the version and not a list of every missing object.
TEST(Verify, UnsupportedVersionsAreOneDifference) {
  sqlite::Connection c = testing::memory_connection();
  for (int64_t v : {int64_t{0}, kSchemaVersion + 1}) {
    auto d = compare_with_shipped_schema(c, v);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, std::vector<std::string>{"unsupported schema version " + std::to_string(v)});
  }
}

// Builds a store at each version with the test fixture and verifies it against the shipped schema
// of that same version. The entry for version v is at index v - 1.
TEST(Verify, ShippedSchemaHoldsEveryVersion) {
  const auto& shipped = shipped_schema();
  ASSERT_TRUE(shipped);
  ASSERT_EQ(shipped->versions.size(), static_cast<size_t>(kSchemaVersion));
  for (int64_t v = 1; v <= kSchemaVersion; ++v) {
    sqlite::Connection c = testing::memory_connection();
    testing::build_store_at_version(c, v);
    auto r = verify_current_schema(c, v);
    EXPECT_TRUE(r) << v << ": " << r.error().text;
  }
}

// A store of an older schema is told by its project rows as it stands (the
// server's identity check reads them before a write upgrades it): from the
// schema that made the projects table on, no migration may change its form.
TEST(Verify, EveryVersionWithProjectsHoldsTheTableOfTheCurrentOne) {
  const auto& shipped = shipped_schema();
  ASSERT_TRUE(shipped);
  // Returns an object with empty fields when a version has no projects table; the empty name is
  // how the loop below recognises that.
  const auto projects_of = [](const SchemaObjects& objects) {
    const auto found = std::ranges::find(objects, std::string("projects"), &SchemaObject::name);
    return found == objects.end() ? SchemaObject{} : *found;
  };
  const SchemaObject current = projects_of(shipped->versions.back());
  // Without this check a missing table would yield an empty object here, and comparing the other
  // versions with it would prove nothing.
  ASSERT_EQ(current.type, "table");
  bool made = false;
  for (size_t v = 0; v < shipped->versions.size(); ++v) {
    const SchemaObject projects = projects_of(shipped->versions[v]);
    // Stays true once the table has been found. A later version that lost the table would then
    // compare an empty object with the current one and fail, not be skipped.
    made = made || !projects.name.empty();
    if (made) {
      EXPECT_EQ(projects, current) << "schema " << v + 1;
    }
  }
}

// Starts from versions 1 to 7 and expects the same end state from each, whether a row was seeded
// beforehand or written by the migration itself.
TEST(Migrate, UpgradesEveryOlderVersionKeepingRows) {
  for (int64_t version = 1; version < kSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    sqlite::Connection c = testing::memory_connection();
    testing::build_store_at_version(c, version);
    seed_rows(c, version);
    auto h = migrate_memory(std::move(c));
    ASSERT_TRUE(h) << h.error().text;
    sqlite::Connection& db = h->connection;
    EXPECT_EQ(pragma(db, "user_version"), kSchemaVersion);
    // A store from version 3 brings three catalog rows and gains the five for migrations 4 to 8.
    EXPECT_EQ(read_migration_catalog(db)->size(), static_cast<size_t>(kSchemaVersion));
    if (version < 2) continue;
    EXPECT_EQ(*db.query_value<std::string>("SELECT external_key FROM work_items WHERE id=?1", W), "W-1");
    // The id is derived from the project id, so the expected value can be computed here without
    // reading it from the store.
    std::string legacy = schema::legacy_workstream_id(P);
    // For versions 2 to 4 the upgrade writes this catalog, for later ones the seed did. Both must
    // name the same legacy workstream as the default.
    EXPECT_EQ(
        *db.query_value<std::string>("SELECT legacy_default FROM workstream_catalogs WHERE project_id=?1", P),
        legacy);
    EXPECT_EQ(*db.query_value<std::string>(
                  "SELECT workstream_id FROM workstream_ownership WHERE work_item_id=?1", W),
              legacy);
    // Stores from versions 2 to 5 get this binding from the back-fill during the upgrade, those
    // from 6 and 7 bring it along from the seed.
    auto binding = db.query(
        "SELECT work_item_id,workstream_id,ownership_revision,authority_version FROM session_workstreams "
        "WHERE project_id=?1 AND session_id=?2",
        P, SES);
    ASSERT_TRUE(binding);
    ASSERT_TRUE(*binding->step());
    EXPECT_EQ(*binding->get_text(0), W);
    EXPECT_EQ(*binding->get_text(1), legacy);
    EXPECT_EQ(*binding->get_int64(2), 1);
    EXPECT_EQ(*binding->get_int64(3), 1);
    // 'draft' is accepted once migration 4 has run.
    exec_ok(db, "UPDATE work_items SET status='draft' WHERE id=?1", W);
  }
}

// Starts at version 3 because migration 4 widens the statuses that work_items accepts. SQLite has
// no statement that alters a CHECK constraint in place, and replacing a table drops its indexes,
// so an index of the store's own has to be created again.
TEST(Migrate, UpgradeKeepsTheStoresOwnIndexesOnWorkItems) {
  sqlite::Connection c = testing::memory_connection();
  testing::build_store_at_version(c, 3);
  exec_ok(c, "CREATE INDEX work_by_milestone ON work_items(project_id,milestone)");
  auto h = migrate_memory(std::move(c));
  ASSERT_TRUE(h) << h.error().text;
  // Also asks for the table name, so an index left on some other table would not count.
  EXPECT_EQ(
      *h->connection.query_value<int64_t>(
          "SELECT count(*) FROM sqlite_master WHERE name='work_by_milestone' AND tbl_name='work_items'"),
      1);
}

// A trigger of the store's own is refused before any migration runs, and the
// file stays at its version.
TEST(Migrate, StoreWithATriggerOfItsOwnIsNotUpgraded) {
  TempDir dir;
  const std::string path = dir.file("state.db");
  {
    sqlite::Connection c = open_file(path);
    testing::build_store_at_version(c, 3);
    // The body does nothing harmful. The trigger is refused merely because the shipped schema does
    // not contain it.
    exec_ok(c, "CREATE TRIGGER work_touch AFTER UPDATE ON work_items BEGIN SELECT 1; END");
  }
  const std::string before = file_bytes(path);
  // WAL stays off here, since switching the journal mode changes the file header and the byte
  // comparison would fail for that reason alone.
  auto r = migrate(open_file(path), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "KIV schema mismatch: unexpected trigger work_touch");
  EXPECT_EQ(file_bytes(path), before);
}

// A saved definition is re-run only as the one statement that creates the
// object it is stored for; anything riding along is refused and never runs.
TEST(Migrate, SavedDefinitionsRunOnlyAsTheirOwnSingleStatement) {
  // The refusal is a format text with two places, filled in with the type and the name of the
  // object.
  struct Case {
    const char* label;
    const char* name;
    const char* sql;
    const char* refusal;
  };
  const char* const not_single = "stored definition of {} {} is not a single statement creating it";
  const Case cases[] = {
      {"second statement", "work_extra",
       "CREATE INDEX work_extra ON work_items(milestone); CREATE TABLE injected(x)", not_single},
      // A trigger of the store's own is refused before its definition is ever read.
      {"second statement after a trigger", "work_touch",
       "CREATE TRIGGER work_touch AFTER UPDATE ON work_items BEGIN SELECT 1; END; CREATE TABLE injected(x)",
       "KIV schema mismatch: unexpected {} {}"},
      {"an attach riding along", "work_extra",
       "CREATE INDEX work_extra ON work_items(milestone);ATTACH '{}' AS injected", not_single},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.file("state.db");
    {
      sqlite::Connection db = open_file(path);
      testing::build_store_at_version(db, 3);
      // Tells the trigger case from the index cases by name, because the two kinds need different
      // statements to create them.
      const bool trigger = std::string_view(c.name) == "work_touch";
      // A real object is created first, so its schema row is complete; after that just the stored
      // text is replaced.
      exec_ok(db, trigger ? "CREATE TRIGGER work_touch AFTER UPDATE ON work_items BEGIN SELECT 1; END"
                          : "CREATE INDEX work_extra ON work_items(milestone)");
      exec_ok(db, "PRAGMA writable_schema=ON");
      // Fills the path into the ATTACH case; the other texts have no place for it and stay as they
      // are. fmt::runtime is needed because the format text is not a compile-time constant.
      const std::string sql = fmt::format(fmt::runtime(c.sql), dir.file("injected.db"));
      exec_ok(db, "UPDATE sqlite_master SET sql=?1 WHERE name=?2", sql, std::string(c.name));
    }
    auto migrated = migrate(open_file(path), true);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind, core::ErrorKind::Storage);
    EXPECT_EQ(migrated.error().text,
              fmt::format(fmt::runtime(c.refusal),
                          std::string_view(c.name) == "work_touch" ? "trigger" : "index", c.name));
    // Opened without migrate, so the checks see the file as the refused upgrade left it.
    sqlite::Connection after = open_file(path);
    EXPECT_EQ(pragma(after, "user_version"), 3);
    EXPECT_EQ(*after.query_value<int64_t>("SELECT count(*) FROM sqlite_master WHERE name LIKE 'injected%'"),
              0);
    // ATTACH would create the missing file, so its absence shows that the statement did not run.
    EXPECT_FALSE(std::filesystem::exists(dir.file("injected.db")));
  }
}

// The ban has to hold on the bare connection: neither of the two has been through migrate when it
// tries to attach.
TEST(Migrate, StoreConnectionsCannotAttachAnotherDatabase) {
  TempDir dir;
  sqlite::Connection memory = testing::memory_connection();
  sqlite::Connection file = open_file(dir.file("state.db"));
  for (sqlite::Connection* c : {&memory, &file}) {
    auto attached = c->exec(fmt::format("ATTACH '{}' AS other", dir.file("other.db")));
    EXPECT_FALSE(attached);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("other.db")));
}

// A store at version 5 with two unexpired active claims on one work item on
// two branches is refused in migration 6 and stays at version 5.
TEST(Migrate, FailedUpgradeLeavesTheFileAtItsVersion) {
  // The refusal comes in the middle of the upgrade, after the checks at the start have passed, so
  // it shows that work already done inside the transaction is undone.
  TempDir dir;
  std::string path = dir.file("state.db");
  {
    sqlite::Connection c = open_file(path);
    ASSERT_TRUE(schema::apply_connection_pragmas(c));
    testing::build_store_at_version(c, 5);
    seed_rows(c, 5);
    // C1 has no branch and no expiry, so it counts as unexpired at any time. It is one half of the
    // conflict.
    exec_ok(c,
            "INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,revision) "
            "VALUES(?1,?2,?3,?4,'a','active',0,1)",
            id26("C1"), P, W, SES);
    // C2 has the status 'expired' and must not count. The conflict that stops the upgrade is
    // between C1 and C3.
    exec_ok(c,
            "INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,branch_id,status,acquired_at,"
            "expires_at,revision) VALUES(?1,?2,?3,?4,'a',NULL,'expired',0,1,1)",
            id26("C2"), P, W, SES);
    // A second unexpired claim on another branch (the triggers do not exist yet).
    exec_ok(c,
            "INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) "
            "VALUES(?1,?2,'b',0,'active',1)",
            id26("B"), P);
    exec_ok(c,
            "INSERT INTO "
            "claims(id,project_id,work_item_id,session_id,agent_id,branch_id,status,acquired_at,revision) "
            "VALUES(?1,?2,?3,?4,'a',?5,'active',0,1)",
            id26("C3"), P, W, SES, id26("B"));
  }
  auto r = migrate(open_file(path), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "resolve simultaneous claims for one work across branches before upgrading");
  sqlite::Connection after = open_file(path);
  EXPECT_EQ(pragma(after, "user_version"), 5);
  // The catalog must agree with the version in the header: five rows, none left over from
  // migration 6.
  EXPECT_EQ(read_migration_catalog(after)->size(), 5u);
  EXPECT_EQ(
      *after.query_value<int64_t>("SELECT count(*) FROM sqlite_master WHERE name='session_workstreams'"), 0);
  // The journal mode is a property of the file and stays switched.
  EXPECT_EQ(*after.query_value<std::string>("PRAGMA journal_mode"), "wal");
}

TEST(Migrate, RefusesToUpgradeAModifiedOrDanglingStore) {
  {
    sqlite::Connection c = testing::memory_connection();
    testing::build_store_at_version(c, 3);
    // The store is compared with the schema of its own version 3 before it is upgraded, so the
    // damage is reported as it stands.
    exec_ok(c, "DROP INDEX edge_from");
    auto r = migrate_memory(std::move(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "KIV schema mismatch: missing index edge_from");
  }
  {
    sqlite::Connection c = testing::memory_connection();
    testing::build_store_at_version(c, 2);
    // Enforcement is off so that the work item can name a source that does not exist.
    exec_ok(c, "PRAGMA foreign_keys=0");
    exec_ok(c,
            "INSERT INTO projects(id,external_key,name,root,authority_mode) "
            "VALUES(?1,'k','n','/r','source_first')",
            P);
    exec_ok(
        c,
        "INSERT INTO "
        "work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
        "payload_json,updated_at,raw_status,status) VALUES(?1,?2,'W-1',?3,'{}',0,1,'{}',0,'ready','ready')",
        W, P, id26("GONE"));
    // The bad reference was there before the upgrade. The check before the commit still finds it,
    // so a store with dangling rows is not brought to the current version.
    auto r = migrate_memory(std::move(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "migration would leave invalid foreign-key references");
  }
}

}  // namespace
}  // namespace kiv::store::schema
