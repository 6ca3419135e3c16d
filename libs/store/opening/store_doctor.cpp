/*
 * Collects SQLite's own checks, the schema comparison and the connection's settings into one
 * report, and computes `ok` last from those findings. Most steps that return an error end the
 * diagnosis; a failing foreign-key check, migration catalog or size reading does not. The same
 * routine serves a file opened under the lease and a second connection read on another thread,
 * while a narrower check covers named tables alone.
 */
#include "store/opening/store_doctor.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/codec/record_layout.hpp"
#include "platform/files.hpp"
#include "store/opening/internal/database_setup.hpp"
#include "store/opening/runtime_guard.hpp"
#include "store/opening/store_handle.hpp"
#include "store/opening/store_open.hpp"
#include "store/schema/connection_settings.hpp"
#include "store/schema/migrations.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(store::schema::MigrationRecord,
                  .fields = {field<&R::version>(), field<&R::name>(), field<&R::applied_at>()});

KIV_RECORD_LAYOUT(store::opening::TableSize, .fields = {field<&R::name>(), field<&R::bytes>()});

KIV_RECORD_LAYOUT(store::opening::DatabaseReport,
                  .fields = {field<&R::ok>(), field<&R::application_id>(), field<&R::schema_version>(),
                             field<&R::sqlite_version>(), field<&R::journal_mode>(),
                             field<&R::foreign_keys>(), field<&R::busy_timeout_ms>(), field<&R::migrations>(),
                             field<&R::integrity>(), field<&R::foreign_key_violations>(),
                             field<&R::schema_issues>(), field<&R::store_bytes>(),
                             field<&R::largest_tables>(),
                             field<&R::foreign_key_check_error>().omit_when_absent()});

}  // namespace kiv::core::codec

namespace kiv::store::opening {
namespace {

// The store's size, and with `tables` its largest tables (a pass over every
// page). Only a report: a store too damaged to count its pages leaves them
// out, and the integrity check says why.
void read_sizes(sqlite::Connection& connection, DatabaseReport& report, bool tables) {
  // If either number is missing, `store_bytes` stays 0; 100 pages of 4096 bytes give 409600.
  auto pages = connection.query_value<int64_t>("PRAGMA page_count");
  auto page_size = connection.query_value<int64_t>("PRAGMA page_size");
  if (pages && page_size && *pages >= 0 && *page_size >= 0)
    report.store_bytes = static_cast<uint64_t>(*pages) * static_cast<uint64_t>(*page_size);
  if (!tables) return;
  // The 1 asks `dbstat` for one row per B-tree. The join turns an index's name into its table's,
  // so both add up under the table; a B-tree without a schema row keeps its own name. Equal sizes
  // sort by name.
  auto rows = connection.prepare_uncached(
      "SELECT coalesce(s.tbl_name,d.name),sum(d.pgsize) FROM dbstat('main',1) d LEFT JOIN sqlite_schema s ON "
      "s.name=d.name GROUP BY 1 ORDER BY 2 DESC,1 LIMIT ?1");
  if (!rows || !rows->bind_all(static_cast<int64_t>(kLargestTables))) return;
  // Filled aside, so a step that fails midway leaves the report's list empty, not partial.
  std::vector<TableSize> largest;
  for (;;) {
    auto row = rows->step();
    if (!row) return;
    if (!*row) break;
    auto bytes = rows->get<uint64_t>(1);
    if (!bytes) return;
    largest.push_back({rows->column_text(0), *bytes});
  }
  report.largest_tables = std::move(largest);
}

}  // namespace

core::Result<DatabaseReport> doctor_check(sqlite::Connection& connection, TableSizes sizes) {
  DatabaseReport report;
  KIV_TRY_ASSIGN(report.application_id, connection.query_value<int64_t>("PRAGMA application_id"));
  // A foreign application id is refused before the costly checks, not reported as a finding.
  if (report.application_id != schema::kApplicationId)
    return core::fail(core::Error::storage("not an KIV database"));
  KIV_TRY_ASSIGN(report.schema_version, connection.query_value<int64_t>("PRAGMA user_version"));

  {
    // A sound store yields the single row "ok", a damaged one a row for each problem.
    KIV_TRY_ASSIGN(sqlite::Statement integrity, connection.prepare_uncached("PRAGMA integrity_check"));
    for (;;) {
      KIV_TRY_ASSIGN(bool row, integrity.step());
      if (!row) break;
      report.integrity.push_back(integrity.column_text(0));
    }
  }

  // A schema that SQLite's own foreign-key check cannot handle is a finding, not a failure.
  bool fk_ran = true;
  {
    auto fk = connection.prepare_uncached("PRAGMA foreign_key_check");
    if (!fk) {
      fk_ran = false;
    } else {
      for (;;) {
        auto row = fk->step();
        if (!row) {
          fk_ran = false;
          break;
        }
        if (!*row) break;
        ++report.foreign_key_violations;
      }
    }
  }
  // A count cut short would mislead: if a step fails after three violations, the report shows 0
  // and the error text, which alone keeps `ok` false.
  if (!fk_ran) {
    report.foreign_key_violations = 0;
    report.foreign_key_check_error = "foreign-key check could not run for this schema";
  }

  // Compared with the schema of the version the file claims, so an intact older store has no
  // issues here.
  KIV_TRY_ASSIGN(report.schema_issues,
                 schema::compare_with_shipped_schema(connection, report.schema_version));
  auto catalog = schema::read_migration_catalog(connection);
  if (catalog) {
    report.migrations = std::move(*catalog);
  } else {
    report.schema_issues.push_back("migration catalog cannot be read");
  }
  // An unreadable catalog leaves two findings, this one last; the short circuit skips matching the
  // empty list.
  if (!catalog || !schema::migration_catalog_matches(report.migrations, report.schema_version)) {
    report.schema_issues.push_back("migration catalog does not match the supported schema");
  }

  KIV_TRY_ASSIGN(report.sqlite_version, internal::sqlite_version(connection));
  KIV_TRY_ASSIGN(report.journal_mode, connection.query_value<std::string>("PRAGMA journal_mode"));
  KIV_TRY_ASSIGN(int64_t foreign_keys, connection.query_value<int64_t>("PRAGMA foreign_keys"));
  report.foreign_keys = foreign_keys != 0;
  KIV_TRY_ASSIGN(report.busy_timeout_ms, connection.query_value<int64_t>("PRAGMA busy_timeout"));
  read_sizes(connection, report, sizes == TableSizes::Read);

  // Settings and sizes carry no weight here. An empty integrity list fails as surely as a list of
  // problems.
  report.ok = report.foreign_key_violations == 0 && report.integrity.size() == 1 &&
              report.integrity[0] == "ok" && !report.foreign_key_check_error &&
              report.schema_version == schema::kSchemaVersion && report.schema_issues.empty();
  return report;
}

core::Result<std::vector<std::string>> check_tables(sqlite::Connection& connection,
                                                    std::span<const std::string_view> tables) {
  std::vector<std::string> problems;
  // A refused name or a failing statement drops the problems already found for earlier tables.
  for (std::string_view table : tables) {
    // A pragma's argument cannot be bound; the names are the store's own, never a caller's text.
    if (table.empty() || table.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string_view::npos)
      return core::fail(core::Error::rule_violation(fmt::format("{} is not a table of the store", table)));
    KIV_TRY_ASSIGN(sqlite::Statement integrity,
                   connection.prepare_uncached(fmt::format("PRAGMA integrity_check(\"{}\")", table)));
    for (;;) {
      KIV_TRY_ASSIGN(bool row, integrity.step());
      if (!row) break;
      std::string line = integrity.column_text(0);
      if (line != "ok") problems.push_back(fmt::format("{}: {}", table, line));
    }
    KIV_TRY_ASSIGN(sqlite::Statement keys,
                   connection.prepare_uncached(fmt::format("PRAGMA foreign_key_check(\"{}\")", table)));
    for (;;) {
      KIV_TRY_ASSIGN(bool row, keys.step());
      if (!row) break;
      // Columns 1 and 2 are the rowid and the parent table, as in "sources: row 1 breaks a foreign
      // key into projects".
      problems.push_back(fmt::format("{}: row {} breaks a foreign key into {}", table, keys.column_text(1),
                                     keys.column_text(2)));
    }
  }
  return problems;
}

// `ok` cannot serve here, since it demands the current version; the other conditions must stay the
// same as in doctor_check.
bool intact_older_schema(const DatabaseReport& report) {
  return schema::upgrades_from(report.schema_version) && report.foreign_key_violations == 0 &&
         report.integrity.size() == 1 && report.integrity[0] == "ok" && !report.foreign_key_check_error &&
         report.schema_issues.empty();
}

DiagnosisBeside::DiagnosisBeside(StoreHandle& held) {
  core::Result<std::optional<StoreHandle>> beside = open_beside(held);
  if (!beside || !*beside) {
    settled_.emplace(doctor_check(held.connection, TableSizes::Skipped));
    return;
  }
  // On the heap, the connection keeps its address when this object is moved, so the thread's
  // pointer stays valid.
  beside_ = std::make_unique<StoreHandle>(std::move(**beside));
  running_ = std::async(std::launch::async, [connection = &beside_->connection] {
    return doctor_check(*connection, TableSizes::Skipped);
  });
}

// The future is invalid after verdict() or a move, and then nothing is left to stop. Otherwise the
// wait must end before `beside_` closes the connection under the thread.
DiagnosisBeside::~DiagnosisBeside() {
  if (!running_.valid()) return;
  sqlite3_interrupt(beside_->connection.raw());
  running_.wait();
}

// get() blocks and empties the future; reset() then empties `settled_`, so a second call gets the
// error.
core::Result<DatabaseReport> DiagnosisBeside::verdict() {
  if (running_.valid()) settled_.emplace(running_.get());
  if (!settled_) return core::fail(core::Error::storage("the diagnosis was already given"));
  core::Result<DatabaseReport> out = std::move(*settled_);
  settled_.reset();
  return out;
}

core::Result<DatabaseReport> open_for_doctor(const std::filesystem::path& database) {
  KIV_TRY(internal::require_database_file(database));
  KIV_TRY_ASSIGN(std::optional<RuntimeLease> lease, check_runtime_restore(database, false));
  // Checked again because the file may have changed while the lease was being obtained.
  KIV_TRY(internal::require_database_file(database));
  KIV_TRY_ASSIGN(sqlite::Connection connection, internal::open_file_read_only(database));
  // Foreign keys and the busy timeout belong to the connection, so the report shows what is set
  // here.
  KIV_TRY(schema::apply_connection_pragmas(connection));
  // The handle holds the lease until the diagnosis has returned.
  StoreHandle handle(std::move(connection), std::move(lease));
  return doctor_check(handle.connection);
}

}  // namespace kiv::store::opening
