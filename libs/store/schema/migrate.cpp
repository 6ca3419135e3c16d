#include "store/schema/migrate.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "store/schema/connection_settings.hpp"
#include "store/schema/legacy_catalog.hpp"
#include "store/schema/migrations.hpp"
#include "store/schema/session_backfill.hpp"
#include "store/schema/verification.hpp"
#include "store/sqlite/row_layout.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::schema {

using core::Error;
using core::Result;
using core::Status;

namespace {

Status record_migration(sqlite::Connection& connection, const Migration& migration) {
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  KIV_TRY(connection.execute(migration.catalog_statement, now));
  return {};
}

// An index or trigger on work_items that migration 4 does not create itself;
// dropping the old table loses it, so its stored definition is saved and re-created.
struct SavedObject {
  std::string type;
  std::string name;
  std::string sql;
};

KIV_ROW_LAYOUT(SavedObject, saved_object_row, column<&R::type>(), column<&R::name>(), column<&R::sql>());

Result<std::vector<SavedObject>> foreign_work_item_objects(sqlite::Connection& connection) {
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM sqlite_master WHERE tbl_name='work_items' AND type IN ('index','trigger') AND sql IS "
      "NOT NULL "
      "AND name NOT IN ('work_items_source','work_status') ORDER BY name",
      saved_object_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement stmt, connection.prepare(kSelect));
  return saved_object_row().read_all(stmt);
}

// What the authorizer saw while one saved definition was prepared.
struct DefinitionCheck {
  const SavedObject* object = nullptr;
  int creates = 0;  // CREATE INDEX / CREATE TRIGGER of exactly the saved object on work_items
  bool refused = false;
};

// Lets through only the creation of the saved object itself and the reads and
// writes a trigger body may hold; everything else (other objects, ATTACH,
// PRAGMA, transactions, temporary objects) is denied at prepare time.
int authorize_definition(void* user, int action, const char* a1, const char* a2, const char*, const char*) {
  auto& check = *static_cast<DefinitionCheck*>(user);
  const std::string_view first = a1 != nullptr ? a1 : "";
  const std::string_view second = a2 != nullptr ? a2 : "";
  switch (action) {
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TRIGGER: {
      const std::string_view want = action == SQLITE_CREATE_INDEX ? "index" : "trigger";
      if (check.object->type == want && first == check.object->name && second == "work_items") {
        ++check.creates;
        return SQLITE_OK;
      }
      break;
    }
    case SQLITE_REINDEX:  // building the new index itself
      if (first == check.object->name) return SQLITE_OK;
      break;
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return SQLITE_OK;
    default:
      break;
  }
  check.refused = true;
  return SQLITE_DENY;
}

// Re-creates one saved index or trigger. The text comes from the store file,
// so it is prepared as exactly one statement that must create that very object.
Status recreate_saved_object(sqlite::Connection& connection, const SavedObject& object) {
  const Error refused = Error::storage(fmt::format(
      "stored definition of {} {} is not a single statement creating it", object.type, object.name));
  sqlite3* db = connection.raw();
  DefinitionCheck check{&object};
  sqlite3_set_authorizer(db, authorize_definition, &check);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, object.sql.c_str(), static_cast<int>(object.sql.size()), &raw, &tail);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (rc != SQLITE_OK || stmt == nullptr || check.refused || check.creates != 1) return core::fail(refused);
  for (const char* p = tail; p != nullptr && *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v')
      return core::fail(refused);
  }
  const int step = sqlite3_step(stmt.get());
  if (step != SQLITE_DONE) return core::fail(connection.error(step));
  return {};
}

Status apply_migration(sqlite::Connection& connection, const Migration& migration) {
  switch (migration.version) {
    case 1:
      KIV_TRY(connection.exec(migration.script));
      KIV_TRY(record_migration(connection, migration));
      // The identity is written in the same transaction as the first table.
      KIV_TRY(connection.exec("PRAGMA application_id=1263097393"));
      return {};
    case 4: {
      KIV_TRY_ASSIGN(std::vector<SavedObject> saved, foreign_work_item_objects(connection));
      KIV_TRY(connection.exec(migration.script));
      for (const SavedObject& object : saved) KIV_TRY(recreate_saved_object(connection, object));
      return record_migration(connection, migration);
    }
    case 5:
      KIV_TRY(connection.exec(migration.script));
      KIV_TRY(ensure_legacy_catalogs(connection));
      return record_migration(connection, migration);
    case 6:
      KIV_TRY(connection.exec(migration.script));
      KIV_TRY(backfill_session_workstreams(connection));
      return record_migration(connection, migration);
    default:
      KIV_TRY(connection.exec(migration.script));
      return record_migration(connection, migration);
  }
}

Status check_foreign_keys(sqlite::Connection& connection) {
  KIV_TRY_ASSIGN(sqlite::Statement stmt, connection.prepare_uncached("PRAGMA foreign_key_check"));
  KIV_TRY_ASSIGN(bool row, stmt.step());
  if (row) return core::fail(Error::storage("migration would leave invalid foreign-key references"));
  return {};
}

Status upgrade_in_transaction(sqlite::Connection& connection) {
  KIV_TRY(connection.exec("PRAGMA foreign_keys=0"));
  KIV_TRY(connection.exec("PRAGMA legacy_alter_table=1"));
  KIV_TRY_ASSIGN(sqlite::Transaction tx,
                 sqlite::Transaction::begin(connection, sqlite::TransactionMode::Immediate));
  // Another process may have migrated between the first read and the lock.
  KIV_TRY_ASSIGN(int64_t version, connection.query_value<int64_t>("PRAGMA user_version"));
  if (version != 0) KIV_TRY(verify_current_schema(connection, version));
  for (const Migration& migration : migrations()) {
    if (migration.version <= version) continue;
    KIV_TRY(apply_migration(connection, migration));
  }
  KIV_TRY(connection.exec(fmt::format("PRAGMA user_version={}", kSchemaVersion)));
  KIV_TRY(verify_current_schema(connection, kSchemaVersion));
  KIV_TRY(check_foreign_keys(connection));
  KIV_TRY(tx.commit());
  KIV_TRY(connection.exec("PRAGMA legacy_alter_table=0"));
  KIV_TRY(connection.exec("PRAGMA foreign_keys=1"));
  return {};
}

}  // namespace

std::vector<int64_t> upgradable_versions() {
  std::vector<int64_t> versions;
  for (const Migration& migration : migrations()) {
    if (migration.version < kSchemaVersion) versions.push_back(migration.version);
  }
  return versions;
}

bool upgrades_from(int64_t version) {
  for (const Migration& migration : migrations()) {
    if (migration.version == version) return version < kSchemaVersion;
  }
  return false;
}

Result<sqlite::Connection> migrate(sqlite::Connection connection, bool wal) {
  KIV_TRY(apply_connection_pragmas(connection));
  KIV_TRY_ASSIGN(int64_t application_id, connection.query_value<int64_t>("PRAGMA application_id"));
  KIV_TRY_ASSIGN(int64_t version, connection.query_value<int64_t>("PRAGMA user_version"));

  if (application_id != kApplicationId && application_id != 0) {
    return core::fail(Error::storage("database belongs to a different application"));
  }
  if (application_id == 0) {
    KIV_TRY_ASSIGN(int64_t objects, connection.query_value<int64_t>(
                                        "SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"));
    if (version != 0 || objects != 0)
      return core::fail(Error::storage("database is not empty or owned by KIV"));
  }
  if (version > kSchemaVersion) {
    return core::fail(
        Error::storage(fmt::format("schema {} is newer than supported {}", version, kSchemaVersion)));
  }
  // Never written by this program; no catalog can match it.
  if (version < 0) return core::fail(Error::storage("migration catalog does not match the supported schema"));
  // An owned store that differs from the shipped state of its own version is
  // never upgraded.
  if (version != 0) KIV_TRY(verify_current_schema(connection, version));

  if (wal) KIV_TRY(keep_wal_mode(connection));

  // A current store was verified above and an upgrade verifies what it made,
  // so every process start reads the schema once.
  if (version != kSchemaVersion) KIV_TRY(upgrade_in_transaction(connection));
  return connection;
}

}  // namespace kiv::store::schema
