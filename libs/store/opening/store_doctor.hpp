// The diagnosis of a store file: whether it is a sound store of the current
// schema, reported as findings rather than refused, so an operator can see
// why the ordinary openings refuse it. It only reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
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

// Opens the file read-only under the shared lease and diagnoses it.
core::Result<DatabaseReport> open_for_doctor(const std::filesystem::path& database);

// Runs the checks on an open connection.
core::Result<DatabaseReport> doctor_check(sqlite::Connection& connection);

}  // namespace kiv::store::opening

namespace kiv::core::codec {
KIV_RECORD(store::schema::MigrationRecord);
KIV_RECORD(store::opening::TableSize);
KIV_RECORD(store::opening::DatabaseReport);
}  // namespace kiv::core::codec
