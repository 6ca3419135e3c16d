// Verification of a store's schema against the schema this program ships.
//
// The shipped schema is what the migration scripts leave in an empty
// in-memory database after each script; it is built once per process. A store
// at version n is trusted only when its migration catalog lists exactly
// migrations 1..n and every object of the shipped schema n stands in its
// sqlite_master with the same type, table and byte-identical text. Objects the
// store has beyond those (an extra index, say) are tolerated, except triggers:
// only the system's own may run inside its writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::schema {

// One row of schema_migrations as read.
struct MigrationRecord {
  int64_t version = 0;
  std::string name;
  int64_t applied_at = 0;

  bool operator==(const MigrationRecord&) const = default;
};

// One schema object as compared (name is the key).
struct SchemaObject {
  std::string name;
  std::string type;
  std::string tbl_name;
  std::string sql;

  bool operator==(const SchemaObject&) const = default;
};

// A schema: its objects in ascending byte order of their names. Objects with
// NULL sql (automatic indexes) and, triggers excepted, names LIKE 'sqlite_%'
// are not part of it.
using SchemaObjects = std::vector<SchemaObject>;

// The shipped schema: entry i is the schema after script i + 1.
struct ShippedSchema {
  std::vector<SchemaObjects> versions;
};

core::Result<std::vector<MigrationRecord>> read_migration_catalog(sqlite::Connection& connection);

// True when `version` lies in 1..kSchemaVersion and the rows are exactly (1,"catalog") ..
// (version, name of migration `version`), in order. applied_at is not compared.
bool migration_catalog_matches(const std::vector<MigrationRecord>& rows, int64_t version);

core::Result<SchemaObjects> read_schema_objects(sqlite::Connection& connection);

// The differences between the store's schema and the shipped schema of
// `version`, in name order; empty when they agree. A trigger that neither the
// shipped schema nor the system's on-demand objects define is one
// ("unexpected trigger <name>").
core::Result<std::vector<std::string>> compare_with_shipped_schema(sqlite::Connection& connection,
                                                                   int64_t version);

// Catalog check, then schema comparison; Storage errors on any mismatch.
core::Status verify_current_schema(sqlite::Connection& connection, int64_t version);

// Runs the migration scripts on a fresh in-memory database and records the schema
// after each. Prefer shipped_schema(), which builds it once per process.
core::Result<ShippedSchema> build_shipped_schema();

// Digest of a schema's objects (name, type, table and text of each, in order).
std::string schema_digest(const SchemaObjects& objects);

// schema_digest of the shipped schema at the current version. A store whose
// objects digest to it needs no shipped-schema build; a test keeps the
// constant equal to what the scripts produce.
extern const std::string_view kCurrentSchemaDigest;

// The process-wide shipped schema, built on first use; a failed build is
// remembered as its error text and never retried.
const core::Result<ShippedSchema>& shipped_schema();

}  // namespace kiv::store::schema
