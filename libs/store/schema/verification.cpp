#include "store/schema/verification.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <mutex>
#include <string_view>
#include <unordered_set>

#include "core/cross_check.hpp"
#include "core/hash.hpp"
#include "store/schema/event_counts.hpp"
#include "store/schema/migrations.hpp"
#include "store/sqlite/error.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::schema {

using core::Result;
using core::Status;

namespace {

KIV_ROW_LAYOUT(MigrationRecord, migration_row, column<&R::version>(), column<&R::name>(),
               column<&R::applied_at>());

KIV_ROW_LAYOUT(SchemaObject, schema_object_row, column<&R::name>(), column<&R::type>(),
               column<&R::tbl_name>(), column<&R::sql>());

// SQLite takes a schema row for a trigger whatever the case of its type.
bool is_trigger(const SchemaObject& o) {
  return sqlite3_stricmp(o.type.c_str(), "trigger") == 0;
}

// Releases at schema version 7 made the running event counts on first use,
// beside their shipped schema; their trigger, exactly as those releases wrote
// it, is the store's own at that version, not a stranger's.
bool is_version_7_trigger(const SchemaObject& o, int64_t version) {
  return version == 7 && schema::is_version_7_event_count_object(o.type, o.name, o.tbl_name, o.sql);
}

// Every word of the migration scripts: the name of every object a migration
// made, kept or dropped is one.
const std::unordered_set<std::string_view>& script_words() {
  static const std::unordered_set<std::string_view> words = [] {
    std::unordered_set<std::string_view> out;
    const auto word_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    for (const Migration& migration : migrations()) {
      const std::string_view text = migration.script;
      for (size_t i = 0; i < text.size();) {
        if (!word_char(text[i])) {
          ++i;
          continue;
        }
        size_t end = i;
        while (end < text.size() && word_char(text[end])) ++end;
        out.insert(text.substr(i, end - i));
        i = end;
      }
    }
    return out;
  }();
  return words;
}

// A name a migration made: one of its words, or a full-text table's own
// table named after it.
bool named_by_a_migration(std::string_view name) {
  if (script_words().contains(name)) return true;
  for (std::string_view suffix : {"_data", "_idx", "_content", "_docsize", "_config"})
    if (name.ends_with(suffix) && script_words().contains(name.substr(0, name.size() - suffix.size())))
      return true;
  return false;
}

// The stored objects without those no migration made, which can only be the
// store's own; a trigger is always kept, as the comparison refuses one.
SchemaObjects named_by_migrations(const SchemaObjects& stored) {
  SchemaObjects kept;
  for (const SchemaObject& o : stored)
    if (is_trigger(o) || named_by_a_migration(o.name)) kept.push_back(o);
  return kept;
}

}  // namespace

Result<std::vector<MigrationRecord>> read_migration_catalog(sqlite::Connection& connection) {
  static const std::string kSelect =
      fmt::format("SELECT {} FROM schema_migrations ORDER BY version", migration_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement stmt, connection.prepare(kSelect));
  return migration_row().read_all(stmt);
}

bool migration_catalog_matches(const std::vector<MigrationRecord>& rows, int64_t version) {
  if (version < 1 || version > kSchemaVersion) return false;
  if (rows.size() != static_cast<size_t>(version)) return false;
  auto list = migrations();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].version != static_cast<int64_t>(i) + 1 || rows[i].name != list[i].name) return false;
  }
  return true;
}

Result<SchemaObjects> read_schema_objects(sqlite::Connection& connection) {
  // SQLite's own objects are left out by name, but a trigger is never one of
  // them, whatever its name: a trigger named so would still run.
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM sqlite_master WHERE sql IS NOT NULL AND (name NOT LIKE 'sqlite_%' OR type LIKE "
      "'trigger') ORDER BY name",
      schema_object_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement stmt, connection.prepare(kSelect));
  return schema_object_row().read_all(stmt);
}

std::string schema_digest(const SchemaObjects& objects) {
  std::string text;
  for (const SchemaObject& o : objects) {
    for (const std::string* part : {&o.name, &o.type, &o.tbl_name, &o.sql}) {
      text += *part;
      text.push_back('\0');
    }
  }
  return core::hash::sha256_hex(text);
}

// Building the shipped schema runs every script (milliseconds); every
// command opens the store once, so an unchanged store is recognised by digest.
const std::string_view kCurrentSchemaDigest =
    "b884d570bc0869be518ddebaae103a2f097569ae8e99f20ecbb767b3a45bc829";

Result<ShippedSchema> build_shipped_schema() {
  // Only legacy_alter_table is set: the scripts must leave exactly the texts
  // that a migration run leaves, and migration 4 renames under that setting.
  KIV_TRY_ASSIGN(sqlite::Connection connection,
                 sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                          SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  KIV_TRY(connection.exec("PRAGMA legacy_alter_table=1"));
  ShippedSchema shipped;
  for (const Migration& migration : migrations()) {
    KIV_TRY(connection.exec(migration.script));
    KIV_TRY_ASSIGN(SchemaObjects objects, read_schema_objects(connection));
    shipped.versions.push_back(std::move(objects));
  }
  return shipped;
}

const Result<ShippedSchema>& shipped_schema() {
  static std::once_flag once;
  static Result<ShippedSchema> outcome;
  std::call_once(once, [] {
    auto built = build_shipped_schema();
    if (built) {
      outcome = std::move(built);
    } else {
      // Keep the failure's own text; the comparison puts it into its message.
      outcome = core::fail(core::Error::storage(built.error().text));
    }
  });
  return outcome;
}

Result<std::vector<std::string>> compare_with_shipped_schema(sqlite::Connection& connection,
                                                             int64_t version) {
  if (version < 1 || version > kSchemaVersion) {
    return std::vector<std::string>{fmt::format("unsupported schema version {}", version)};
  }
  KIV_TRY_ASSIGN(SchemaObjects stored, read_schema_objects(connection));
  // Objects of the store's own beside the shipped ones are tolerated (below):
  // without them the store is recognised by digest too, with no shipped schema built.
  bool own_objects_only = false;
  if (version == kSchemaVersion) {
    if (schema_digest(stored) == kCurrentSchemaDigest) return std::vector<std::string>{};
    own_objects_only = schema_digest(named_by_migrations(stored)) == kCurrentSchemaDigest;
    if (own_objects_only && !core::kCrossCheck) return std::vector<std::string>{};
  }
  const Result<ShippedSchema>& shipped = shipped_schema();
  if (!shipped) {
    return core::fail(
        core::Error::storage(fmt::format("cannot validate shipped schema: {}", shipped.error().text)));
  }
  const SchemaObjects& expected = shipped->versions[static_cast<size_t>(version - 1)];

  // Both lists are in ascending byte order of name: one merge walk. Other
  // objects of the store's own are tolerated, but not a trigger: it would run
  // its own statements inside the system's writes.
  std::vector<std::string> differences;
  auto it = stored.begin();
  const auto note_own = [&](const SchemaObject& o) {
    if (is_trigger(o) && !is_version_7_trigger(o, version))
      differences.push_back(fmt::format("unexpected trigger {}", o.name));
  };
  for (const SchemaObject& want : expected) {
    for (; it != stored.end() && it->name < want.name; ++it) note_own(*it);
    if (it == stored.end() || it->name != want.name) {
      differences.push_back(fmt::format("missing {} {}", want.type, want.name));
      continue;
    }
    if (it->type != want.type || it->tbl_name != want.tbl_name || it->sql != want.sql) {
      differences.push_back(fmt::format("definition mismatch for {} {}", want.type, want.name));
    }
    ++it;
  }
  for (; it != stored.end(); ++it) note_own(*it);
  if (own_objects_only && !differences.empty())
    core::cross_check_failed("the schema digest without the store's own objects",
                             fmt::format("{}", fmt::join(differences, "; ")));
  return differences;
}

Status verify_current_schema(sqlite::Connection& connection, int64_t version) {
  KIV_TRY_ASSIGN(std::vector<MigrationRecord> rows, read_migration_catalog(connection));
  if (!migration_catalog_matches(rows, version)) {
    return core::fail(core::Error::storage("migration catalog does not match the supported schema"));
  }
  KIV_TRY_ASSIGN(std::vector<std::string> differences, compare_with_shipped_schema(connection, version));
  if (differences.empty()) return {};
  return core::fail(
      core::Error::storage(fmt::format("KIV schema mismatch: {}", fmt::join(differences, "; "))));
}

}  // namespace kiv::store::schema
