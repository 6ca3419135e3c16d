// The diagnosis of a store file: whether it is a sound store of the current
// schema, reported as findings rather than refused, so an operator can see
// why the ordinary openings refuse it. It only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/schema/verification.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::opening {

// The bytes of one table's pages with its indexes' (a full-text index's own tables count apart).
struct TableSize {
  std::string name;
  uint64_t bytes = 0;
};

// How many of the largest tables a diagnosis names.
inline constexpr size_t kLargestTables = 5;

struct DatabaseReport {
  bool ok = false;
  int64_t application_id = 0;
  int64_t schema_version = 0;
  std::string sqlite_version;
  std::string journal_mode;
  bool foreign_keys = false;
  int64_t busy_timeout_ms = 0;
  std::vector<schema::MigrationRecord> migrations;
  std::vector<std::string> integrity;
  uint64_t foreign_key_violations = 0;
  std::vector<std::string> schema_issues;
  uint64_t store_bytes = 0;               // the main database's pages
  std::vector<TableSize> largest_tables;  // largest first; empty when the pages cannot be read
  std::optional<std::string> foreign_key_check_error;
};

// Whether the report finds a sound store of an older schema that this
// program upgrades: every check passes but the version.
bool intact_older_schema(const DatabaseReport& report);

// Whether a diagnosis also reads the size of every table (a pass over every page, through `dbstat`).
// The doctor shows them; the roads that prove a store they copy need its checks alone. Either way the
// integrity check is SQLite's full one, every index entry probed against the row it indexes.
enum class TableSizes : uint8_t { Read, Skipped };

// The problems of the named tables alone, none when they are sound: each
// table with its indexes (SQLite's integrity check of one table; the other
// tables and the free pages are not looked at) and the foreign keys of its
// rows. For a write that changes rows of those tables only: a check of what it
// changes, not a pass over the store. The names are the store's own tables.
core::Result<std::vector<std::string>> check_tables(sqlite::Connection& connection,
                                                    std::span<const std::string_view> tables);

// Opens the file read-only under the shared lease and diagnoses it in full.
core::Result<DatabaseReport> open_for_doctor(const std::filesystem::path& database);

// Runs the checks on an open connection; `largest_tables` stays empty when the sizes are skipped.
core::Result<DatabaseReport> doctor_check(sqlite::Connection& connection,
                                          TableSizes sizes = TableSizes::Read);

// The diagnosis (doctor_check, table sizes skipped) of the state a whole-store
// road reads, run beside the road's own reads of that state: the integrity
// check reads every page and every index entry, as the road's copy and digest
// read every page, so the two go on at once. It runs on a second connection to
// the state `held` reads (open_beside), on a thread of its own; where none can
// be opened, on `held` itself, at once. Destroyed before its verdict was asked
// for (the road failed first), it interrupts the check and waits for it.
class DiagnosisBeside {
 public:
  explicit DiagnosisBeside(StoreHandle& held);
  DiagnosisBeside(DiagnosisBeside&&) noexcept = default;
  DiagnosisBeside& operator=(DiagnosisBeside&&) = delete;
  DiagnosisBeside(const DiagnosisBeside&) = delete;
  DiagnosisBeside& operator=(const DiagnosisBeside&) = delete;
  ~DiagnosisBeside();

  // Waits for the diagnosis and gives it (once).
  core::Result<DatabaseReport> verdict();

 private:
  std::unique_ptr<StoreHandle> beside_;  // the second connection; outlives the thread that reads it
  std::future<core::Result<DatabaseReport>> running_;
  std::optional<core::Result<DatabaseReport>> settled_;
};

}  // namespace kiv::store::opening

namespace kiv::core::codec {
KIV_RECORD(store::schema::MigrationRecord);
KIV_RECORD(store::opening::TableSize);
KIV_RECORD(store::opening::DatabaseReport);
}  // namespace kiv::core::codec
