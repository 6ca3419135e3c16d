// A store taken back to an older schema, as the release that stopped there
// left it: the end-to-end tests of upgrades and their fixture program share
// it.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "store/schema/migrations.hpp"
#include "store/schema/verification.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv_e2e {

// Takes the store file from the current schema back to `version` (its log
// folded into the file, as a release leaves it): the
// objects the later scripts added are dropped (a full-text table with the
// tables it keeps) and their catalog rows
// removed, a table a later script rebuilt is rebuilt as it stood then (its
// rows kept, its indexes and triggers made again), and the result must be
// exactly what the scripts up to `version` make (Storage naming what differs
// otherwise).
inline kiv::core::Status downgrade_store(const std::filesystem::path& database, int64_t version) {
  namespace schema = kiv::store::schema;
  const auto& shipped = schema::shipped_schema();
  if (!shipped) return kiv::core::fail(shipped.error());
  const schema::SchemaObjects& older = shipped->versions.at(static_cast<size_t>(version - 1));
  const schema::SchemaObjects& current = shipped->versions.back();
  KIV_TRY_ASSIGN(kiv::store::sqlite::Connection c,
                 kiv::store::sqlite::Connection::open(database.string(), SQLITE_OPEN_READWRITE));
  std::vector<std::string> drops;
  std::vector<const schema::SchemaObject*> rebuilt;
  for (std::string_view type : {"trigger", "index", "table"}) {
    for (const schema::SchemaObject& object : current) {
      if (object.type != type) continue;
      const auto kept = std::find_if(older.begin(), older.end(),
                                     [&](const schema::SchemaObject& o) { return o.name == object.name; });
      if (kept == older.end()) {
        drops.push_back("DROP " + object.type + " IF EXISTS " + object.name);
      } else if (*kept == object) {
        continue;
      } else if (type == "table") {
        rebuilt.push_back(&*kept);
      } else {
        return kiv::core::fail(kiv::core::Error::storage("a later script changed " + object.name));
      }
    }
  }
  // As the rebuilding script ran: foreign keys off, references in other tables left as they are.
  KIV_TRY(c.exec("PRAGMA foreign_keys=0; PRAGMA legacy_alter_table=1; BEGIN"));
  for (const std::string& drop : drops) KIV_TRY(c.exec(drop));
  for (const schema::SchemaObject* table : rebuilt) {
    const std::string later = table->name + "_later";
    KIV_TRY(c.exec("ALTER TABLE " + table->name + " RENAME TO " + later));
    KIV_TRY(c.exec(table->sql));
    KIV_TRY(c.exec("INSERT INTO " + table->name + " SELECT * FROM " + later));
    KIV_TRY(c.exec("DROP TABLE " + later));
    for (const schema::SchemaObject& object : older) {
      if (object.type != "table" && object.tbl_name == table->name) KIV_TRY(c.exec(object.sql));
    }
  }
  KIV_TRY(c.exec("DELETE FROM schema_migrations WHERE version>" + std::to_string(version)));
  KIV_TRY(c.exec("PRAGMA user_version=" + std::to_string(version)));
  KIV_TRY(c.exec("COMMIT; PRAGMA legacy_alter_table=0"));
  // Folded into the file, as that release leaves its store once its last connection closes: the file's own
  // header names the older schema, also while a server keeps the store open beside this connection.
  KIV_TRY_ASSIGN(const int64_t busy, c.query_value<int64_t>("PRAGMA wal_checkpoint(TRUNCATE)"));
  if (busy != 0)
    return kiv::core::fail(kiv::core::Error::storage("the store's log was not folded into its file"));
  return schema::verify_current_schema(c, version);
}

}  // namespace kiv_e2e
