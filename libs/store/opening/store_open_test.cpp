#include "store/opening/store_open.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "core/hash.hpp"
#include "store/opening/internal/database_setup.hpp"
#include "store/opening/internal/preview_snapshot.hpp"
#include "store/opening/runtime_guard.hpp"
#include "store/opening/store_doctor.hpp"
#include "store/testing/read_only_mount.hpp"
#include "store/testing/schema_fixtures.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::opening {
namespace {

using Opening = std::function<core::Status(const std::filesystem::path&)>;

// Every opening of a store file, as a status.
std::vector<std::pair<std::string, Opening>> all_openings() {
  auto status = [](auto result) -> core::Status {
    if (!result) return core::fail(std::move(result).error());
    return {};
  };
  return {
      {"write", [=](const auto& p) { return status(open_for_write(p)); }},
      {"read", [=](const auto& p) { return status(open_for_read(p)); }},
      {"migration", [=](const auto& p) { return status(open_for_migration(p)); }},
      {"snapshot", [=](const auto& p) { return status(open_read_snapshot(p, memory_copy_limit())); }},
      {"in place", [=](const auto& p) { return status(open_read_in_place(p)); }},
      {"snapshot_alt",
       [=](const auto& p) { return status(open_upgraded_read_snapshot(p, memory_copy_limit())); }},
      {"doctor", [=](const auto& p) { return status(open_for_doctor(p)); }},
  };
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `open` on `path` in a child process that an alarm ends after
// `seconds`, so that an opening which blocks fails the test instead of
// hanging the suite. Gives the display text of the child's error, "opened",
// or "blocked".
std::string outcome_in_bounded_child(const Opening& open, const std::filesystem::path& path,
                                     unsigned seconds) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
    auto result = open(path);
    const std::string text = result ? "opened" : result.error().display();
    ssize_t written = ::write(fds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return "blocked";
  return text;
}

class StoreOpenTest : public testing::StoreFileTest {};

// Every way a store path can lead nowhere is NotFound naming the path as
// given, and an opening that fails so leaves no lease file behind.
TEST_F(StoreOpenTest, UnreachableStorePathIsNotFoundAndLeavesNoLease) {
  const auto file = dir_.path() / "plain";
  std::ofstream(file) << "x";
  const auto loop = dir_.path() / "loop";
  std::filesystem::create_symlink(loop, loop);
  const auto locked = dir_.path() / "locked";
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  struct Case {
    const char* label;
    std::filesystem::path path;
  };
  std::vector<Case> cases = {
      {"missing file", dir_.path() / "other.db"},
      {"a non-directory on the way", file / "state.db"},
      {"a link loop", loop},
      {"a link loop on the way", loop / "state.db"},
  };
  // The superuser searches any folder, so the permission case only shows for others.
  if (::geteuid() != 0) cases.push_back({"no permission to search", locked / "state.db"});
  for (const Case& c : cases) {
    for (const auto& [name, open] : all_openings()) {
      // Migration creates a missing store; snapshots report the capture's own text.
      if (name == "snapshot" || name == "snapshot_alt") {
        // A link as the store file itself is refused by the capture as a link.
        if (c.path == loop) continue;
        auto snapshot = open(c.path);
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error().kind, core::ErrorKind::NotFound);
        EXPECT_EQ(snapshot.error().text, "KIV database");
        continue;
      }
      if (name != "write" && name != "read" && name != "in place" && name != "doctor") continue;
      SCOPED_TRACE(fmt::format("{} / {}", c.label, name));
      auto result = open(c.path);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, core::ErrorKind::NotFound);
      EXPECT_EQ(result.error().text, "KIV database: " + c.path.native());
      std::error_code ec;
      EXPECT_FALSE(std::filesystem::exists(database_sidecar_path(c.path, kRuntimeLeaseSuffix), ec));
    }
  }
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

// The lease belongs to the store file, not to the spelling of its path.
TEST_F(StoreOpenTest, EverySpellingOfAStoreMeetsOneLease) {
  const auto link = dir_.path() / "link.db";
  std::filesystem::create_symlink(db_, link);
  const auto dotted = dir_.path() / "." / db_.filename();
  for (const auto& spelling : {link, dotted}) {
    SCOPED_TRACE(spelling.native());
    {
      auto writer = open_for_write(spelling);
      ASSERT_TRUE(writer) << writer.error().text;
      auto probe = probe_runtime_lease(db_);
      ASSERT_FALSE(probe);
      EXPECT_EQ(probe.error().text, kRuntimeInUseMessage);
    }
    auto probe = probe_runtime_lease(spelling);
    ASSERT_TRUE(probe) << probe.error().text;
    EXPECT_FALSE(open_for_read(db_));
  }
  EXPECT_FALSE(std::filesystem::exists(database_sidecar_path(link, kRuntimeLeaseSuffix)));
  EXPECT_TRUE(std::filesystem::is_regular_file(database_sidecar_path(db_, kRuntimeLeaseSuffix)));
}

// Opening never blocks on, or pretends to open, something that is not a
// store file it may use.
TEST_F(StoreOpenTest, PathsThatAreNotUsableStoreFilesAreRefusedAtOpen) {
  const auto fifo = dir_.path() / "fifo.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = dir_.path() / "folder.db";
  std::filesystem::create_directory(folder);
  struct Case {
    std::filesystem::path path;
    std::string opening;
    core::ErrorKind kind;
    std::string text;
  };
  const std::string not_a_database(internal::kNotADatabaseMessage);
  const Case cases[] = {
      {fifo, "write", core::ErrorKind::Storage, not_a_database},
      {fifo, "read", core::ErrorKind::Storage, not_a_database},
      {fifo, "migration", core::ErrorKind::Storage, not_a_database},
      {fifo, "doctor", core::ErrorKind::Storage, not_a_database},
      {fifo, "snapshot", core::ErrorKind::RuleViolation, "snapshot requires regular database files"},
      {folder, "write", core::ErrorKind::NotFound, "KIV database: " + folder.native()},
      {folder, "read", core::ErrorKind::NotFound, "KIV database: " + folder.native()},
      {folder, "doctor", core::ErrorKind::NotFound, "KIV database: " + folder.native()},
  };
  const auto openings = all_openings();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.path.filename().native(), c.opening));
    auto opening =
        std::find_if(openings.begin(), openings.end(), [&](const auto& o) { return o.first == c.opening; });
    ASSERT_NE(opening, openings.end());
    auto result = opening->second(c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().text, c.text);
  }
}

// A second name of the store file would get a lease and a log of its own, and
// writers through the two names would corrupt the store: every opening through
// either name is refused before anything is created beside it.
TEST_F(StoreOpenTest, HardLinkedStoreIsRefusedByEveryOpeningAndLeftAlone) {
  const auto other = dir_.path() / "other.db";
  ASSERT_EQ(::link(db_.c_str(), other.c_str()), 0);
  const std::string before = read_file(db_);
  const char* const companions[] = {"-runtime.lock", "-journal", "-wal", "-shm"};
  for (const char* suffix : companions) std::filesystem::remove(database_sidecar_path(db_, suffix));
  for (const auto& path : {db_, other}) {
    for (const auto& [name, open] : all_openings()) {
      SCOPED_TRACE(fmt::format("{} / {}", path.filename().native(), name));
      auto result = open(path);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, core::ErrorKind::Storage);
      EXPECT_EQ(
          result.error().text,
          "KIV database has more than one hard link; give the store file a single name: " + path.native());
    }
  }
  for (const auto& path : {db_, other}) {
    for (const char* suffix : companions) {
      EXPECT_FALSE(std::filesystem::exists(database_sidecar_path(path, suffix)))
          << path.filename().native() << suffix;
    }
  }
  EXPECT_EQ(read_file(db_), before);
}

// A restore keeps the store by a second name for a moment, just before it
// replaces it: an opening then gives the restore's answer (busy while it
// runs, pending once it stopped), never the advice to drop a name.
TEST_F(StoreOpenTest, AStoreARestoreKeepsByASecondNameGivesTheRestoresAnswer) {
  const auto kept = dir_.path() / "kept.db";
  ASSERT_EQ(::link(db_.c_str(), kept.c_str()), 0);
  const std::pair<const char*, std::string> states[] = {
      {"running", std::string(kRuntimeInUseMessage)},
      {"pending",
       "runtime restore is pending; inspect runtime restore-status and recover before opening KIV"},
  };
  for (const auto& [state, message] : states) {
    std::optional<RuntimeLease> restoring;
    if (std::string_view(state) == "running") {
      auto probed = probe_runtime_lease(db_);
      ASSERT_TRUE(probed) << probed.error().display();
      restoring.emplace(std::move(*probed));
    } else {
      std::ofstream(restore_marker_path(db_)) << "01ARZ3NDEKTSV4RRFFQ69G5FAV";
    }
    for (const auto& [name, open] : all_openings()) {
      SCOPED_TRACE(fmt::format("{} / {}", state, name));
      auto result = open(db_);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, core::ErrorKind::Storage);
      EXPECT_EQ(result.error().text, message);
    }
  }
}

// SQLite opens the files beside the store itself (a rollback journal it finds
// is opened to check it), and a FIFO there would block that open for ever: every
// opening refuses any companion that is not a regular file before SQLite runs.
TEST_F(StoreOpenTest, CompanionFilesThatAreNotRegularAreRefusedWithoutBlocking) {
  const auto elsewhere = dir_.path() / "elsewhere";
  std::ofstream(elsewhere) << "x";
  struct Case {
    const char* suffix;
    bool link;  // a symbolic link to a regular file rather than a FIFO
  };
  const Case cases[] = {
      {"-journal", false}, {"-wal", false}, {"-shm", false}, {"-runtime.lock", false}, {"-wal", true}};
  for (const Case& c : cases) {
    const auto companion = database_sidecar_path(db_, c.suffix);
    std::filesystem::remove(companion);
    if (c.link) {
      std::filesystem::create_symlink(elsewhere, companion);
    } else {
      ASSERT_EQ(::mkfifo(companion.c_str(), 0600), 0);
    }
    for (const auto& [name, open] : all_openings()) {
      SCOPED_TRACE(fmt::format("{}{} / {}", c.suffix, c.link ? " link" : "", name));
      core::Error expected =
          core::Error::storage("KIV database companion file is not a regular file: " + companion.native());
      if (std::string_view(c.suffix) == "-runtime.lock") {
        expected = core::Error::rule_violation("runtime lease must be a regular file");
      } else if (std::string_view(c.suffix) == "-journal" && name.starts_with("snapshot")) {
        // The capture refuses any journal at all before looking at its kind.
        expected =
            core::Error::source_conflict("database has a rollback journal; retry after its writer finishes");
      }
      EXPECT_EQ(outcome_in_bounded_child(open, db_, 5), expected.display());
    }
    std::filesystem::remove(companion);
  }
  std::ofstream(database_sidecar_path(db_, kRuntimeLeaseSuffix));
  EXPECT_TRUE(open_for_write(db_));

  // A store still to be created is checked alike, and is not created.
  const auto fresh = dir_.path() / "fresh.db";
  const auto fresh_journal = database_sidecar_path(fresh, "-journal");
  ASSERT_EQ(::mkfifo(fresh_journal.c_str(), 0600), 0);
  const Opening migration = [](const auto& p) -> core::Status {
    auto handle = open_for_migration(p);
    if (!handle) return core::fail(std::move(handle).error());
    return {};
  };
  EXPECT_EQ(
      outcome_in_bounded_child(migration, fresh, 5),
      core::Error::storage("KIV database companion file is not a regular file: " + fresh_journal.native())
          .display());
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

// A store file that carries no write permission is refused by the write
// openings at once rather than at the first write, before they create the
// lease file; reading it still works. The criterion is the file's mode bits,
// which hold for the superuser too.
// What a creation stopped before the first index leaves holds no project; a
// store with one, or a database of another application, does.
TEST_F(StoreOpenTest, AStoreWhoseCreationStoppedHoldsNoProject) {
  const auto empty = dir_.path() / "empty.db";
  std::ofstream(empty).flush();
  EXPECT_EQ(store_holds_no_project(empty, memory_copy_limit()).value_or(false), true);
  const auto unshaped = dir_.path() / "unshaped.db";
  {
    auto made = sqlite::Connection::open(unshaped.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->exec("PRAGMA journal_mode=WAL"));
  }
  EXPECT_EQ(store_holds_no_project(unshaped, memory_copy_limit()).value_or(false), true);
  EXPECT_EQ(store_holds_no_project(db_, memory_copy_limit()).value_or(false), true);
  add_project("P1");
  EXPECT_EQ(store_holds_no_project(db_, memory_copy_limit()).value_or(true), false);
  const auto foreign = dir_.path() / "foreign.db";
  {
    auto made = sqlite::Connection::open(foreign.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->exec("CREATE TABLE t(x)"));
  }
  EXPECT_EQ(store_holds_no_project(foreign, memory_copy_limit()).value_or(true), false);
}

TEST_F(StoreOpenTest, WriteProtectedStoreIsRefusedAtWriteOpen) {
  const auto lease = database_sidecar_path(db_, kRuntimeLeaseSuffix);
  std::filesystem::remove(lease);
  std::filesystem::permissions(db_, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  for (const auto& [name, open] : all_openings()) {
    SCOPED_TRACE(name);
    auto result = open(db_);
    if (name == "write" || name == "migration") {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, core::ErrorKind::Storage);
      EXPECT_EQ(result.error().text,
                fmt::format("KIV database is read-only (no write permission): {}; commands that write it or "
                            "refresh its sources need write access",
                            db_.native()));
      EXPECT_FALSE(std::filesystem::exists(lease));
    } else {
      EXPECT_TRUE(result) << result.error().text;
    }
  }
  std::filesystem::permissions(db_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(open_for_write(db_));
}

TEST_F(StoreOpenTest, OpenedHandlesHoldTheLeaseAndCarryTheSettings) {
  for (bool write_mode : {true, false}) {
    auto handle = write_mode ? open_for_write(db_) : open_for_read(db_);
    ASSERT_TRUE(handle) << handle.error().text;
    ASSERT_TRUE(handle->lease.has_value());
    EXPECT_EQ(*handle->connection.query_value<int64_t>("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(*handle->connection.query_value<int64_t>("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*handle->connection.query_value<int64_t>("PRAGMA recursive_triggers"), 1);
    EXPECT_EQ(*handle->connection.query_value<std::string>("PRAGMA journal_mode"), "wal");
    // FULL: an acknowledged commit is on disk, not only in the log's page cache.
    EXPECT_EQ(*handle->connection.query_value<int64_t>("PRAGMA synchronous"), 2);
    EXPECT_FALSE(probe_runtime_lease(db_));
    handle->close();
    EXPECT_TRUE(probe_runtime_lease(db_));
  }
}

// The log mode is part of the store's layout: a store found in rollback-journal
// mode (as a restored backup's copy is put back) is switched to WAL by the
// first opening that may write it, and by the caller that holds its lease
// exclusively; the read openings leave it as it is.
TEST_F(StoreOpenTest, OpeningsThatMayWriteLeaveTheStoreInWalMode) {
  add_project("P1", 1);
  const auto mode_byte = [&] { return read_file(db_).at(18); };  // 1: rollback journal, 2: WAL
  const auto put_in_delete_mode = [&] {
    raw_exec("PRAGMA journal_mode=DELETE");
    ASSERT_EQ(mode_byte(), 1);
  };
  put_in_delete_mode();
  for (const auto& [name, open] : all_openings()) {
    if (name == "write" || name == "migration") continue;
    EXPECT_TRUE(open(db_)) << name;
    EXPECT_EQ(mode_byte(), 1) << name;
  }
  for (const char* name : {"write", "migration"}) {
    put_in_delete_mode();
    {
      auto handle = std::string_view(name) == "write" ? open_for_write(db_) : open_for_migration(db_);
      ASSERT_TRUE(handle) << handle.error().text;
      EXPECT_EQ(*handle->connection.query_value<std::string>("PRAGMA journal_mode"), "wal") << name;
    }
    EXPECT_EQ(mode_byte(), 2) << name;
  }
  put_in_delete_mode();
  {
    auto held = probe_runtime_lease(db_);
    ASSERT_TRUE(held);
    ASSERT_TRUE(keep_wal_mode_at(db_, *held));
    EXPECT_EQ(keep_wal_mode_at(dir_.path() / "other.db", *held).error().text,
              "runtime lease belongs to another database");
  }
  EXPECT_EQ(mode_byte(), 2);
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    EXPECT_FALSE(std::filesystem::exists(database_sidecar_path(db_, suffix))) << suffix;
}

// A rollback journal beside the store while a restore holds the lease
// exclusively (it sets the restored store's log mode) is that restore's busy
// answer; without one it is a writer's journal.
TEST_F(StoreOpenTest, ARollbackJournalBesideARunningRestoreIsItsBusyAnswer) {
  add_project("P1", 1);
  std::ofstream(database_sidecar_path(db_, "-journal")) << "";
  {
    auto restore = probe_runtime_lease(db_);
    ASSERT_TRUE(restore);
    auto busy = open_read_in_place(db_);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text, kRuntimeInUseMessage);
  }
  auto result = open_read_in_place(db_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "database has a rollback journal; retry after its writer finishes");
}

TEST_F(StoreOpenTest, ExclusiveProbeAndPendingRestoreRefuseEveryOpening) {
  {
    auto probe = probe_runtime_lease(db_);
    ASSERT_TRUE(probe);
    for (const auto& [name, open] : all_openings()) {
      auto result = open(db_);
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().kind, core::ErrorKind::Storage) << name;
      EXPECT_EQ(result.error().text, kRuntimeInUseMessage) << name;
    }
    // The holder of the exclusive lease reads through its own lease only.
    auto snapshot = open_read_snapshot_at(db_, memory_copy_limit(), *probe);
    EXPECT_TRUE(snapshot) << snapshot.error().text;
    auto other = open_read_snapshot_at(dir_.path() / "other.db", memory_copy_limit(), *probe);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text, "runtime lease belongs to another database");
  }
  std::ofstream(restore_marker_path(db_)).put('1');
  for (const auto& [name, open] : all_openings()) {
    auto result = open(db_);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().text,
              "runtime restore is pending; inspect runtime restore-status and recover before opening KIV")
        << name;
  }
  EXPECT_TRUE(probe_runtime_lease(db_));
}

// An intact store of an older schema: every opening that may only read it
// refuses it in the doctor's words, which name what upgrades it; a copy
// upgraded in memory leaves the file as it was; the first write opening
// upgrades the file itself, after which every opening takes it.
TEST_F(StoreOpenTest, AnOlderStoreIsUpgradedByTheFirstWriteAndNamedByEveryRead) {
  const auto old_db = dir_.path() / "old.db";
  {
    auto c = sqlite::Connection::open(old_db.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c);
    testing::build_store_at_version(*c, 6);
  }
  const std::string older = older_schema_error(6).text;
  EXPECT_EQ(older, "database is intact at schema 6, older than this program's schema " +
                       std::to_string(schema::kSchemaVersion) +
                       "; the next refreshing command upgrades it (`kiv source reindex` or `kiv status` does "
                       "it now)");
  // Each refusal is its opening's own, the upgrade after it.
  const std::map<std::string, std::string> refusals = {
      {"read", "read queries require a current KIV database; use doctor to inspect it"},
      {"snapshot", "read snapshot requires the current schema; inspect and upgrade explicitly"},
      {"in place", "read snapshot requires the current schema; inspect and upgrade explicitly"}};
  for (const auto& [name, open] : all_openings()) {
    if (!refusals.contains(name)) continue;
    auto result = open(old_db);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, core::ErrorKind::Storage) << name;
    EXPECT_EQ(result.error().text, refusals.at(name) + ": " + older) << name;
    EXPECT_TRUE(is_older_schema_error(result.error())) << name;
    // A program that names the upgrade in its own words keeps the opening's refusal first.
    EXPECT_EQ(reword_older_schema_error(result.error(), "a tool upgrades it").text,
              refusals.at(name) + ": " + older.substr(0, older.find("; the next")) + "; a tool upgrades it")
        << name;
  }
  EXPECT_TRUE(is_older_schema_error(older_schema_error(6)));
  EXPECT_FALSE(is_older_schema_error(core::Error::storage(older)));
  const auto version_on_file = [&] {
    auto c = sqlite::Connection::open(old_db.native(), SQLITE_OPEN_READONLY);
    return c->query_value<int64_t>("PRAGMA user_version").value_or(-1);
  };
  {
    // Which project it holds is read as it stands.
    auto rows = open_for_project_rows(old_db);
    ASSERT_TRUE(rows) << rows.error().text;
    EXPECT_EQ(*rows->connection.query_value<int64_t>("SELECT count(*) FROM projects"), 0);
    EXPECT_EQ(*rows->connection.query_value<int64_t>("PRAGMA user_version"), 6);
  }
  auto upgraded = open_upgraded_read_snapshot(old_db, memory_copy_limit());
  ASSERT_TRUE(upgraded) << upgraded.error().text;
  EXPECT_EQ(*upgraded->connection.query_value<int64_t>("PRAGMA user_version"), schema::kSchemaVersion);
  EXPECT_FALSE(upgraded->lease.has_value());
  EXPECT_TRUE(require_in_memory_store(*upgraded));
  EXPECT_EQ(version_on_file(), 6);

  auto write = open_for_write(old_db);
  ASSERT_TRUE(write) << write.error().text;
  EXPECT_EQ(*write->connection.query_value<int64_t>("PRAGMA user_version"), schema::kSchemaVersion);
  EXPECT_EQ(*write->connection.query_value<std::string>("PRAGMA journal_mode"), "wal");
  write->close();
  EXPECT_EQ(version_on_file(), schema::kSchemaVersion);
  for (const auto& [name, open] : all_openings()) EXPECT_TRUE(open(old_db)) << name;
}

// The header names the current schema as SQLite reads it: a current store's does, and so does one whose
// upgrade is still in its log alone (it is not upgraded again); an older store's, another program's, a
// short or empty file's and none do not.
TEST_F(StoreOpenTest, TheHeaderNamesTheCurrentSchemaAsSQLiteReadsIt) {
  EXPECT_TRUE(header_names_current_schema(db_));
  const auto at = [&](std::string_view name) { return dir_.path() / name; };
  const auto make = [&](std::string_view name, const std::function<void(sqlite::Connection&)>& fill) {
    auto c = sqlite::Connection::open(at(name).native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c);
    fill(*c);
  };
  make("old.db", [](sqlite::Connection& c) {
    testing::build_store_at_version(c, 5);
    ASSERT_TRUE(c.query_value<std::string>("PRAGMA journal_mode=WAL"));
  });
  make("other.db", [](sqlite::Connection& c) {
    ASSERT_TRUE(c.exec("CREATE TABLE t(a); PRAGMA user_version=" + std::to_string(schema::kSchemaVersion)));
  });
  std::ofstream(at("empty.db")).flush();
  std::ofstream(at("short.db")) << std::string(64, 'x');
  for (std::string_view name : {"old.db", "other.db", "empty.db", "short.db", "none.db"})
    EXPECT_FALSE(header_names_current_schema(at(name))) << name;

  // Another connection kept open keeps the upgrade in the log when the upgrading one closes.
  auto reader = sqlite::Connection::open(at("old.db").native(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->query_value<int64_t>("SELECT count(*) FROM sqlite_schema"));
  ASSERT_TRUE(upgrade_older_store(at("old.db")));
  ASSERT_TRUE(std::filesystem::file_size(at("old.db-wal")) > 0);
  EXPECT_TRUE(header_names_current_schema(at("old.db")));
  EXPECT_TRUE(upgrade_older_store(at("old.db")));
  auto read = open_for_read(at("old.db"));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read->connection.query_value<int64_t>("PRAGMA user_version"), schema::kSchemaVersion);
  read->close();
  *reader = sqlite::Connection();
  EXPECT_TRUE(header_names_current_schema(at("old.db")));
}

// Before a write whose checks read first: an intact older store is upgraded,
// and anything else (a current store, a damaged one, none) is left as it is
// for the openings that follow to report.
TEST_F(StoreOpenTest, OnlyAnIntactOlderStoreIsUpgradedBeforeAWrite) {
  const auto old_db = dir_.path() / "old.db";
  {
    auto c = sqlite::Connection::open(old_db.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c);
    testing::build_store_at_version(*c, 5);
  }
  EXPECT_TRUE(upgrade_older_store(old_db));
  EXPECT_TRUE(open_for_read(old_db));
  EXPECT_TRUE(upgrade_older_store(dir_.path() / "none.db"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "none.db"));
  EXPECT_TRUE(upgrade_older_store(db_));
  // The header of an older schema over the objects of the current one: no intact older store.
  raw_exec("PRAGMA user_version=6");
  EXPECT_TRUE(upgrade_older_store(db_));
  auto write = open_for_write(db_);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text, "writes require an existing current KIV database; inspect it before repair");
  auto read = open_for_read(db_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "read queries require a current KIV database; use doctor to inspect it");
  auto rows = open_for_project_rows(db_);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text, read.error().text);
  // The first schema had no project rows: it is refused as a read refuses it.
  const auto first = dir_.path() / "first.db";
  {
    auto c = sqlite::Connection::open(first.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c);
    testing::build_store_at_version(*c, 1);
  }
  auto none = open_for_project_rows(first);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "read queries require a current KIV database; use doctor to inspect it: " +
                                   older_schema_error(1).text);
  auto snapshot = open_read_snapshot(db_, memory_copy_limit());
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().text,
            "read snapshot requires the current schema; inspect and upgrade explicitly");
  auto c = sqlite::Connection::open(db_.native(), SQLITE_OPEN_READONLY);
  EXPECT_EQ(*c->query_value<int64_t>("PRAGMA user_version"), 6);
}

TEST_F(StoreOpenTest, TamperedSchemaIsRefusedByEveryOrdinaryOpening) {
  raw_exec("DROP INDEX event_delta");
  for (const auto& [name, open] : all_openings()) {
    if (name == "doctor") continue;  // reports instead of refusing
    auto result = open(db_);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, core::ErrorKind::Storage) << name;
    EXPECT_NE(result.error().text.find("missing index event_delta"), std::string::npos)
        << result.error().text;
  }
  auto report = open_for_doctor(db_);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->ok);
  EXPECT_EQ(report->schema_issues, std::vector<std::string>{"missing index event_delta"});
}

// A trigger of the store's own (here one that never ends) would run inside
// every append: every opening refuses the store, the doctor reports it, and
// the file is left as it was.
TEST_F(StoreOpenTest, StoreWithATriggerOfItsOwnIsRefusedAndLeftAlone) {
  raw_exec(
      "CREATE TRIGGER evil AFTER INSERT ON events BEGIN WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT "
      "n+1 FROM r) SELECT count(*) FROM r; END");
  const std::string before = read_file(db_);
  for (const auto& [name, open] : all_openings()) {
    if (name == "doctor") continue;  // reports instead of refusing
    SCOPED_TRACE(name);
    auto result = open(db_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, core::ErrorKind::Storage);
    EXPECT_EQ(result.error().text, "KIV schema mismatch: unexpected trigger evil");
  }
  auto report = open_for_doctor(db_);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_FALSE(report->ok);
  EXPECT_EQ(report->schema_issues, std::vector<std::string>{"unexpected trigger evil"});
  EXPECT_EQ(read_file(db_), before);
}

TEST_F(StoreOpenTest, SnapshotsAreLimitedAndPrivate) {
  const std::string project = add_project("P1", 2);
  // A held writer keeps its last commit in the write-ahead log, which the capture must carry along.
  StoreHandle writer = open_write();
  ASSERT_TRUE(writer.connection.execute("UPDATE projects SET project_revision=3 WHERE id=?1", project));
  ASSERT_GT(std::filesystem::file_size(database_sidecar_path(db_, "-wal")), 0u);
  // A copy larger than memory may take is refused with the store's size, as
  // a storage limit of this machine, not as the caller's input.
  const uint64_t with_log =
      std::filesystem::file_size(db_) + std::filesystem::file_size(database_sidecar_path(db_, "-wal"));
  auto capture = open_read_snapshot(db_, 0);
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().text, too_large_for_memory(with_log, 0).text);
  auto small = open_read_snapshot(db_, 4096);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().kind, core::ErrorKind::Storage);
  EXPECT_TRUE(is_too_large_for_memory(small.error()));
  EXPECT_NE(small.error().text.find(fmt::format("store of {} bytes", with_log)), std::string::npos);
  EXPECT_NE(small.error().text.find("at most 4096 bytes"), std::string::npos);
  EXPECT_NE(small.error().text.find("`kiv runtime backup --output DIR`"), std::string::npos);

  auto handle = open_for_read(db_);
  ASSERT_TRUE(handle);
  auto into = snapshot_into_memory(*handle, 0);
  ASSERT_FALSE(into);
  EXPECT_TRUE(is_too_large_for_memory(into.error()));
  EXPECT_FALSE(is_too_large_for_memory(core::Error::storage("database snapshot was busy; retry the read")));
  // The limit sized from this machine's memory admits a small store.
  EXPECT_GT(memory_copy_limit(), 4096u);

  // The snapshot sees the committed state (including the write-ahead log) and stays apart from the file.
  auto snapshot = open_read_snapshot(db_, memory_copy_limit());
  ASSERT_TRUE(snapshot) << snapshot.error().text;
  EXPECT_EQ(*snapshot->connection.query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1",
                                                       project),
            3);
  raw_exec("UPDATE projects SET project_revision=4");
  EXPECT_EQ(*snapshot->connection.query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1",
                                                       project),
            3);
  EXPECT_EQ(*snapshot->connection.query_value<int64_t>("PRAGMA foreign_keys"), 1);
}

// A read in place holds one state for its whole life while another
// connection commits, holds the runtime lease as long (its file made when
// missing), so a restore cannot start under it, and never writes the store:
// only its temporary tables, and only while it lets them.
TEST_F(StoreOpenTest, ReadInPlaceHoldsOneStateUnderTheLeaseAndNeverWrites) {
  const std::string project = add_project("P1", 2);
  const auto lease_file = database_sidecar_path(db_, kRuntimeLeaseSuffix);
  std::filesystem::remove(lease_file);
  const uint64_t copies = snapshot_copies_made();
  const auto revision = [&](StoreHandle& h) {
    return *h.connection.query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1", project);
  };
  {
    auto read = open_read_in_place(db_);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_TRUE(is_read_in_place(*read));
    EXPECT_TRUE(read->lease.has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(lease_file));
    {
      StoreHandle writer = open_write();
      ASSERT_TRUE(writer.connection.execute("UPDATE projects SET project_revision=3 WHERE id=?1", project));
      EXPECT_FALSE(is_read_in_place(writer));
      EXPECT_EQ(revision(writer), 3);
      auto refused = TemporaryTables::open(writer);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text, "semantic preview requires an in-memory store");
    }
    EXPECT_EQ(revision(*read), 2);
    auto probe = probe_runtime_lease(db_);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().text, kRuntimeInUseMessage);

    EXPECT_EQ(*read->connection.query_value<int64_t>("PRAGMA query_only"), 1);
    // Not mapped: what the read touched stays in its bounded page cache, not in the process's memory.
    EXPECT_EQ(*read->connection.query_value<int64_t>("PRAGMA mmap_size"), 0);
    EXPECT_FALSE(read->connection.execute("UPDATE projects SET project_revision=9 WHERE id=?1", project));
    EXPECT_FALSE(read->connection.exec("CREATE TEMP TABLE scratch(a)"));
    {
      auto writable = TemporaryTables::open(*read);
      ASSERT_TRUE(writable) << writable.error().text;
      auto nested = TemporaryTables::open(*read);
      ASSERT_TRUE(nested);
      ASSERT_TRUE(read->connection.exec("CREATE TEMP TABLE scratch(a); INSERT INTO scratch VALUES(1)"));
      EXPECT_FALSE(read->connection.execute("UPDATE projects SET project_revision=9 WHERE id=?1", project));
    }
    EXPECT_EQ(*read->connection.query_value<int64_t>("PRAGMA query_only"), 1);
    EXPECT_FALSE(read->connection.exec("INSERT INTO scratch VALUES(2)"));
    EXPECT_EQ(snapshot_copies_made(), copies);

    // A copy taken of the read holds the read's state, not the file's newer one.
    auto copy = snapshot_into_memory(*read, memory_copy_limit());
    ASSERT_TRUE(copy) << copy.error().text;
    EXPECT_EQ(revision(*copy), 2);
    EXPECT_TRUE(TemporaryTables::open(*copy));
  }
  EXPECT_TRUE(probe_runtime_lease(db_));
  EXPECT_EQ(raw_int("SELECT project_revision FROM projects"), 3);
}

// A connection beside a read reads the read's state, not the newer one a writer committed since:
// joined through the log's snapshot while the log holds what the read sees, the file itself opened
// immutable while the log holds nothing yet (no checkpoint may write the file under the read), the
// same file again for a file opened immutable, and none for a copy in memory.
TEST_F(StoreOpenTest, AConnectionBesideAReadReadsTheStateTheReadHolds) {
  const std::string project = add_project("P1", 2);
  const auto revision = [&](StoreHandle& h) {
    return *h.connection.query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1", project);
  };
  for (const bool log_in_use : {true, false}) {
    SCOPED_TRACE(log_in_use);
    raw_exec(
        fmt::format("UPDATE projects SET project_revision={} WHERE id='{}'", log_in_use ? 1 : 2, project));
    // A writer kept open keeps its commits in the log; none open, the last closing one folded it back.
    std::optional<StoreHandle> keeper;
    if (log_in_use) {
      keeper.emplace(open_write());
      ASSERT_TRUE(keeper->connection.execute("UPDATE projects SET project_revision=2 WHERE id=?1", project));
    }
    auto read = open_read_in_place(db_);
    ASSERT_TRUE(read) << read.error().text;
    {
      StoreHandle writer = open_write();
      ASSERT_TRUE(writer.connection.execute("UPDATE projects SET project_revision=3 WHERE id=?1", project));
    }
    auto beside = open_beside(*read);
    ASSERT_TRUE(beside) << beside.error().text;
    ASSERT_TRUE(beside->has_value());
    EXPECT_EQ(revision(**beside), 2);
    EXPECT_EQ(reads_immutable_file(**beside), !log_in_use);
    EXPECT_FALSE(
        (*beside)->connection.execute("UPDATE projects SET project_revision=9 WHERE id=?1", project));
    EXPECT_EQ(revision(*read), 2);
  }
  EXPECT_EQ(raw_int("SELECT project_revision FROM projects"), 3);

  const std::filesystem::path sealed = dir_.path() / "sealed.db";
  {
    auto read = open_read_in_place(db_);
    ASSERT_TRUE(read);
    ASSERT_TRUE(export_store_file(*read, sealed));
  }
  auto copy = open_copy_in_place(sealed, InPlace::Immutable);
  ASSERT_TRUE(copy) << copy.error().text;
  auto again = open_beside(copy->store);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(revision(**again), 3);

  auto memory = open_read_snapshot(db_, memory_copy_limit());
  ASSERT_TRUE(memory) << memory.error().text;
  auto none = open_beside(*memory);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// On a read-only file system the reads work, the store with its log content
// carried along as without, and a write opening says the store is read-only.
TEST_F(StoreOpenTest, ReadsWorkOnAReadOnlyMountAndWritesSayWhy) {
  const std::string project = add_project("P1", 2);
  std::filesystem::remove(database_sidecar_path(db_, kRuntimeLeaseSuffix));
  const auto outcomes = [&] {
    std::string out;
    for (const auto& [name, open] : all_openings()) {
      auto result = open(db_);
      out += name + ": " + (result ? "opened" : result.error().text) + "\n";
    }
    auto read = open_read_in_place(db_);
    if (read)
      out += fmt::format("revision {}\n", *read->connection.query_value<int64_t>(
                                              "SELECT project_revision FROM projects WHERE id=?1", project));
    return out;
  };
  const std::string read_only = fmt::format(
      "KIV database is read-only (read-only file system): {}; commands that write it or refresh its "
      "sources need write access",
      db_.native());
  const auto expected = [&](int64_t revision) {
    return fmt::format(
        "write: {0}\nread: opened\nmigration: {0}\nsnapshot: opened\nin place: opened\nsnapshot_alt: "
        "opened\ndoctor: opened\nrevision {1}\n",
        read_only, revision);
  };
  auto settled = testing::on_read_only_mount(dir_.path(), outcomes);
  if (!settled) GTEST_SKIP() << "this system lets the test make no read-only mount";
  EXPECT_EQ(*settled, expected(2));
  EXPECT_FALSE(std::filesystem::exists(database_sidecar_path(db_, kRuntimeLeaseSuffix)));

  // A writer that keeps its commit in the log: the reads see it there.
  StoreHandle writer = open_write();
  ASSERT_TRUE(writer.connection.exec("PRAGMA wal_autocheckpoint=0"));
  ASSERT_TRUE(writer.connection.execute("UPDATE projects SET project_revision=3 WHERE id=?1", project));
  ASSERT_GT(std::filesystem::file_size(database_sidecar_path(db_, "-wal")), 0u);
  EXPECT_EQ(testing::on_read_only_mount(dir_.path(), outcomes), expected(3));
}

// Whether another process sees a lock of this process on SQLite's lock bytes
// of `file` (the byte range every connection locks while it reads or writes).
bool other_process_sees_sqlite_lock(const std::filesystem::path& file) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDWR);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000000;
    probe.l_len = 512;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Taking a snapshot must not disturb the locks of the process's own live
// connections (closing any descriptor of a file drops all of a process's
// POSIX locks on it), whatever the store's journal.
TEST_F(StoreOpenTest, SnapshotKeepsTheLocksOfAWriterInTheSameProcess) {
  for (const char* journal : {"wal", "delete"}) {
    SCOPED_TRACE(journal);
    const std::string project = add_project(journal, 1);
    raw_exec(fmt::format("PRAGMA journal_mode={}", journal));
    // A writer of its own connection: the store's write opening would put the store back in WAL mode.
    auto connection = sqlite::Connection::open(db_.native(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(connection);
    StoreHandle writer(std::move(*connection));
    ASSERT_TRUE(writer.connection.exec("BEGIN IMMEDIATE"));
    // With a rollback journal a changed page would leave a journal that the capture rightly refuses.
    if (std::string_view(journal) == "wal") {
      ASSERT_TRUE(writer.connection.execute("UPDATE projects SET project_revision=2 WHERE id=?1", project));
    }
    ASSERT_TRUE(other_process_sees_sqlite_lock(db_));

    auto snapshot = open_read_snapshot(db_, memory_copy_limit());
    ASSERT_TRUE(snapshot) << snapshot.error().text;
    EXPECT_EQ(*snapshot->connection.query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1",
                                                         project),
              1);
    EXPECT_TRUE(other_process_sees_sqlite_lock(db_));
    ASSERT_TRUE(writer.connection.exec("COMMIT"));
  }
}

// The captured copy is private and holds a live writer's committed log.
TEST_F(StoreOpenTest, CapturedCopyIsPrivateAndCarriesTheCommittedLog) {
  const std::string project = add_project("P1", 2);
  StoreHandle writer = open_write();
  ASSERT_TRUE(writer.connection.execute("UPDATE projects SET project_revision=3 WHERE id=?1", project));
  auto captured = internal::capture_preview_snapshot(db_, memory_copy_limit());
  ASSERT_TRUE(captured) << captured.error().text;
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(captured->directory.path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(captured->database).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto copy = sqlite::Connection::open(captured->database.native(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy->query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1", project), 3);
}

TEST_F(StoreOpenTest, MainDatabaseFileNamesTheFileAndRefusesAMemoryStore) {
  auto file_handle = open_for_read(db_);
  ASSERT_TRUE(file_handle) << file_handle.error().text;
  auto file = main_database_file(*file_handle);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_TRUE(std::filesystem::equivalent(*file, db_));
  EXPECT_FALSE(require_in_memory_store(*file_handle));

  auto blank = open_blank_memory_store();
  ASSERT_TRUE(blank) << blank.error().text;
  auto none = main_database_file(*blank);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_TRUE(require_in_memory_store(*blank));
}

TEST_F(StoreOpenTest, ExportWritesAStandaloneStoreAndNeverOverwrites) {
  auto file_handle = open_for_read(db_);
  ASSERT_TRUE(file_handle);
  const auto target = dir_.path() / "export.db";
  auto refused = export_database_snapshot(*file_handle, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::RuleViolation);
  EXPECT_EQ(refused.error().text, "semantic preview requires an in-memory store");
  file_handle->close();

  auto blank = open_blank_memory_store();
  ASSERT_TRUE(blank) << blank.error().text;
  ASSERT_TRUE(require_in_memory_store(*blank));
  ASSERT_TRUE(export_database_snapshot(*blank, target));
  EXPECT_FALSE(std::filesystem::exists(database_sidecar_path(target, "-wal")));
  {
    auto c = sqlite::Connection::open(target.native(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c->query_value<std::string>("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(*c->query_value<int64_t>("PRAGMA user_version"), schema::kSchemaVersion);
  }
  auto report = open_for_doctor(target);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok);

  const std::string before = read_file(target);
  auto again = export_database_snapshot(*blank, target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::Io);
  // The system error alone: paths stay out of the message.
  EXPECT_EQ(again.error().text, "File exists (os error 17)");
  EXPECT_EQ(read_file(target), before);
}

// The whole-store roads never hold a store in memory: a copy on disk is private,
// takes the dry run's writes and goes with its value; an export from a read in
// place stands alone; an older file is upgraded on a copy (a sealed file's or a
// dry run's) and left untouched.
TEST_F(StoreOpenTest, CopiesOnDiskArePrivateAndNeverReachTheFileTheyCopy) {
  namespace fs = std::filesystem;
  const std::string project = add_project("P1", 2);
  fs::path folder;
  {
    auto live = open_read_in_place(db_);
    ASSERT_TRUE(live) << live.error().text;
    auto copy = snapshot_onto_disk(db_);
    ASSERT_TRUE(copy) << copy.error().text;
    folder = copy->directory.path();
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(copy->store.private_copy);
    EXPECT_TRUE(require_in_memory_store(copy->store));
    EXPECT_TRUE(TemporaryTables::open(copy->store));
    ASSERT_TRUE(
        copy->store.connection.execute("UPDATE projects SET project_revision=9 WHERE id=?1", project));

    // A commit after the read began, held in the log, is not the read's.
    auto writer = sqlite::Connection::open(db_.native(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->exec("PRAGMA wal_autocheckpoint=0"));
    ASSERT_TRUE(writer->execute("UPDATE projects SET project_revision=3 WHERE id=?1", project));
    const auto target = dir_.path() / "export.db";
    auto written = export_store_file(*live, target);
    ASSERT_TRUE(written) << written.error().text;
    // Its digest and length are those of the file's bytes, taken as they were written.
    const std::string bytes = read_file(target);
    EXPECT_EQ(written->bytes, bytes.size());
    EXPECT_EQ(written->sha256, core::hash::sha256_fingerprint(bytes));
    EXPECT_EQ(bytes.at(18), 1);  // rollback journal, though the store it reads is in WAL mode
    auto again = export_store_file(*live, target);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, core::ErrorKind::Io);
    EXPECT_EQ(read_file(target), bytes);
    auto exported = sqlite::Connection::open(target.native(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(exported);
    EXPECT_EQ(*exported->query_value<std::string>("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(*exported->query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1", project),
              2);
    auto report = open_for_doctor(target);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok);
    EXPECT_FALSE(fs::exists(database_sidecar_path(target, "-wal")));

    // A later read takes the commit in the log into its export.
    live = open_read_in_place(db_);
    ASSERT_TRUE(live) << live.error().text;
    const auto later = dir_.path() / "later.db";
    ASSERT_TRUE(export_store_file(*live, later, platform::Flush::Later));
    auto newer = sqlite::Connection::open(later.native(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(newer);
    EXPECT_EQ(*newer->query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1", project), 3);
    EXPECT_EQ(*newer->query_value<std::string>("PRAGMA quick_check"), "ok");
  }
  EXPECT_FALSE(fs::exists(folder));
  auto read = open_for_read(db_);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(
      *read->connection.query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1", project),
      3);

  const auto old_db = dir_.path() / "old.db";
  {
    auto c = sqlite::Connection::open(old_db.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c);
    testing::build_store_at_version(*c, 6);
  }
  const std::string before = read_file(old_db);
  for (InPlace how : {InPlace::Immutable, InPlace::Shared}) {
    auto upgraded = open_copy_in_place(old_db, how);
    ASSERT_TRUE(upgraded) << upgraded.error().text;
    EXPECT_EQ(upgraded->schema_version, 6);
    ASSERT_TRUE(upgraded->upgraded_in);
    folder = upgraded->upgraded_in->path();
    EXPECT_EQ(*upgraded->store.connection.query_value<int64_t>("PRAGMA user_version"),
              schema::kSchemaVersion);
    EXPECT_TRUE(is_read_in_place(upgraded->store));
    EXPECT_FALSE(upgraded->store.lease.has_value());
    EXPECT_TRUE(reads_immutable_file(upgraded->store));
    upgraded = core::fail(core::Error::not_found("dropped"));
    EXPECT_FALSE(fs::exists(folder));
  }
  {
    // A dry run's copy of an older file is upgraded where the dry run writes.
    auto copy = snapshot_onto_disk(old_db);
    ASSERT_TRUE(copy) << copy.error().text;
    folder = copy->directory.path();
    EXPECT_EQ(*copy->store.connection.query_value<int64_t>("PRAGMA user_version"), schema::kSchemaVersion);
    EXPECT_TRUE(copy->store.private_copy);
    EXPECT_TRUE(require_in_memory_store(copy->store));
    EXPECT_TRUE(copy->store.connection.exec("UPDATE projects SET project_revision=project_revision+1"));
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(read_file(old_db), before);
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    EXPECT_FALSE(fs::exists(database_sidecar_path(old_db, suffix))) << suffix;
  auto current = open_copy_in_place(db_, InPlace::Shared);
  ASSERT_TRUE(current) << current.error().text;
  EXPECT_EQ(current->schema_version, schema::kSchemaVersion);
  EXPECT_FALSE(current->upgraded_in);
  EXPECT_FALSE(reads_immutable_file(current->store));
}

// A live store read in place for a caller that digests it before and after:
// while a writer holds commits in the log, the file alone (Immutable) shows the
// state before them, the file with its log (ReadOnlyLog) the state after them,
// and neither changes a byte of the store or of its log and index, nor makes
// a file beside them.
TEST_F(StoreOpenTest, ALiveStoreIsReadInPlaceWithoutChangingItOrItsCompanions) {
  namespace fs = std::filesystem;
  const std::string project = add_project("P1", 1);
  // A writer of another process leaves its commit in the log: it ends without closing, so nothing is
  // folded back into the file.
  const pid_t child = ::fork();
  if (child == 0) {
    sqlite3* writer = nullptr;
    if (sqlite3_open_v2(db_.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(1);
    const int rc = sqlite3_exec(writer,
                                "PRAGMA wal_autocheckpoint=0; PRAGMA wal_checkpoint(TRUNCATE); "
                                "UPDATE projects SET project_revision=2",
                                nullptr, nullptr, nullptr);
    ::_exit(rc == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto files = [&] {
    std::vector<std::string> bytes;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().ends_with(".lock")) continue;
      bytes.push_back(entry.path().filename().string() + " " +
                      core::hash::sha256_fingerprint(read_file(entry.path())));
    }
    std::sort(bytes.begin(), bytes.end());
    return bytes;
  };
  const std::vector<std::string> before = files();
  ASSERT_GT(fs::file_size(database_sidecar_path(db_, "-wal")), 0u);
  for (const auto& [how, revision] : {std::pair{InPlace::Immutable, 1}, std::pair{InPlace::ReadOnlyLog, 2}}) {
    auto read = open_copy_in_place(db_, how);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read->store.connection.query_value<int64_t>(
                  "SELECT project_revision FROM projects WHERE id=?1", project),
              revision);
    EXPECT_FALSE(read->store.lease.has_value());
    read = core::fail(core::Error::not_found("closed"));
    EXPECT_EQ(files(), before) << static_cast<int>(how);
  }
}

// Holds the process in another working folder for its lifetime.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolder() { std::filesystem::current_path(previous_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST_F(StoreOpenTest, ExportTargetIsAPlainPathEvenWhenItReadsLikeAUri) {
  auto blank = open_blank_memory_store();
  ASSERT_TRUE(blank) << blank.error().text;
  const auto folder = dir_.path() / "exports";
  std::filesystem::create_directory(folder);
  const WorkingFolder inside(folder);
  const char* const targets[] = {"file:export.db", "file:other.db?mode=memory", "file::memory:"};
  for (const char* target : targets) {
    ASSERT_TRUE(export_database_snapshot(*blank, target)) << target;
    EXPECT_GT(std::filesystem::file_size(target), 0u) << target;
    auto c = sqlite::Connection::open(target, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(c) << target;
    EXPECT_EQ(*c->query_value<int64_t>("PRAGMA application_id"), schema::kApplicationId) << target;
    EXPECT_EQ(*c->query_value<int64_t>("PRAGMA user_version"), schema::kSchemaVersion) << target;
  }
  // Nothing was written under a name the target would give as a URI.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"file::memory:", "file:export.db", "file:other.db?mode=memory"}));
}

}  // namespace
}  // namespace kiv::store::opening
