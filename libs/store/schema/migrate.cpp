#include "store/schema/migrate.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "store/database_setup.hpp"
#include "core/time.hpp"
#include "store/schema/migrations.hpp"
#include "store/schema/verification.hpp"
#include "store/sqlite/transaction.hpp"
#include "store/workstream/legacy_catalog.hpp"
#include "store/workstream/session_backfill.hpp"

namespace kiv::store {

using core::Error;
using core::Result;
using core::Status;

namespace {

Status record_migration(Connection& connection, const Migration& migration) {
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  KIV_TRY(connection.execute(migration.catalog_statement, now));
  return {};
}

// Indexes and triggers on work_items that migration 4 does not create itself;
// dropping the old table loses them, so they are saved and re-created.
Result<std::vector<std::string>> foreign_work_item_objects(Connection& connection) {
  KIV_TRY_ASSIGN(Statement stmt,
                 connection.prepare("SELECT sql FROM sqlite_master WHERE tbl_name='work_items' AND type IN "
                                    "('index','trigger') AND sql IS NOT NULL AND name NOT IN "
                                    "('work_items_source','work_status') ORDER BY name"));
  std::vector<std::string> texts;
  for (;;) {
    KIV_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    KIV_TRY_ASSIGN(std::string sql, stmt.get_text(0));
    texts.push_back(std::move(sql));
  }
  return texts;
}

Status apply_migration(Connection& connection, const Migration& migration) {
  switch (migration.version) {
    case 1:
      KIV_TRY(connection.exec(migration.script));
      KIV_TRY(record_migration(connection, migration));
      // The identity is written in the same transaction as the first table.
      KIV_TRY(connection.exec("PRAGMA application_id=1263097393"));
      return {};
    case 4: {
      KIV_TRY_ASSIGN(std::vector<std::string> saved, foreign_work_item_objects(connection));
      KIV_TRY(connection.exec(migration.script));
      // Stored texts of the store's own objects, re-run as they stood.
      for (const std::string& sql : saved) KIV_TRY(connection.exec(sql));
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

Status check_foreign_keys(Connection& connection) {
  KIV_TRY_ASSIGN(Statement stmt, connection.prepare_uncached("PRAGMA foreign_key_check"));
  KIV_TRY_ASSIGN(bool row, stmt.step());
  if (row) return core::fail(Error::storage("migration would leave invalid foreign-key references"));
  return {};
}

Status upgrade_in_transaction(Connection& connection) {
  KIV_TRY(connection.exec("PRAGMA foreign_keys=0"));
  KIV_TRY(connection.exec("PRAGMA legacy_alter_table=1"));
  KIV_TRY_ASSIGN(Transaction tx, Transaction::begin(connection, TransactionMode::Immediate));
  // Another process may have migrated between the first read and the lock.
  KIV_TRY_ASSIGN(int64_t version, connection.query_value<int64_t>("PRAGMA user_version"));
  if (version != 0) KIV_TRY(verify_current_schema(connection, version));
  for (const Migration& migration : migrations()) {
    if (migration.version <= version) continue;
    KIV_TRY(apply_migration(connection, migration));
  }
  KIV_TRY(connection.exec("PRAGMA user_version=7"));
  KIV_TRY(verify_current_schema(connection, kSchemaVersion));
  KIV_TRY(check_foreign_keys(connection));
  KIV_TRY(tx.commit());
  KIV_TRY(connection.exec("PRAGMA legacy_alter_table=0"));
  KIV_TRY(connection.exec("PRAGMA foreign_keys=1"));
  return {};
}

}  // namespace

Result<StoreHandle> migrate(Connection connection, bool wal) {
  KIV_TRY(apply_connection_pragmas(connection));
  KIV_TRY_ASSIGN(int64_t application_id, connection.query_value<int64_t>("PRAGMA application_id"));
  KIV_TRY_ASSIGN(int64_t version, connection.query_value<int64_t>("PRAGMA user_version"));

  if (application_id != kApplicationId && application_id != 0) {
    return core::fail(Error::storage("database belongs to a different application"));
  }
  if (application_id == 0) {
    KIV_TRY_ASSIGN(int64_t objects,
                   connection.query_value<int64_t>("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"));
    if (version != 0 || objects != 0) return core::fail(Error::storage("database is not empty or owned by KIV"));
  }
  if (version > kSchemaVersion) {
    return core::fail(Error::storage(fmt::format("schema {} is newer than supported {}", version, kSchemaVersion)));
  }
  // Never written by this program; no catalog can match it.
  if (version < 0) return core::fail(Error::storage("migration catalog does not match the supported schema"));
  // An owned store that differs from the shipped state of its own version is
  // never upgraded.
  if (version != 0) KIV_TRY(verify_current_schema(connection, version));

  if (wal) {
    KIV_TRY_ASSIGN(std::string mode, connection.query_value<std::string>("PRAGMA journal_mode"));
    if (mode != "wal") {
      KIV_TRY_ASSIGN(mode, enable_wal(connection));
      if (mode != "wal") return core::fail(Error::storage(fmt::format("WAL could not be enabled: {}", mode)));
    }
  }

  if (version != kSchemaVersion) KIV_TRY(upgrade_in_transaction(connection));
  KIV_TRY(verify_current_schema(connection, kSchemaVersion));
  return StoreHandle(std::move(connection));
}

}  // namespace kiv::store
