/*
 * Sets up databases for schema tests by replaying the migration scripts in one transaction, up to
 * a chosen version.
 */
#include "store/testing/schema_fixtures.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "store/opening/store_handle.hpp"
#include "store/schema/connection_settings.hpp"
#include "store/schema/migrations.hpp"

namespace kiv::store::testing {

sqlite::Connection memory_connection() {
  auto c = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(schema::apply_connection_pragmas(*c).has_value());
  return std::move(*c);
}

void build_store_at_version(sqlite::Connection& c, int64_t version) {
  // SQLite ignores a foreign_keys change inside a transaction, so it is switched off before BEGIN
  // and on again after COMMIT.
  ASSERT_TRUE(c.exec("PRAGMA foreign_keys=0; PRAGMA legacy_alter_table=1; BEGIN"));
  for (const schema::Migration& m : schema::migrations()) {
    // Relies on ascending versions: the first later one ends the replay.
    if (m.version > version) break;
    auto r = c.exec(m.script);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    auto cat = c.execute(m.catalog_statement, int64_t{1700000000000} + m.version);
    ASSERT_TRUE(cat.has_value()) << cat.error().text;
  }
  ASSERT_TRUE(c.exec(fmt::format("PRAGMA application_id={}; PRAGMA user_version={}; COMMIT",
                                 schema::kApplicationId, version)));
  ASSERT_TRUE(c.exec("PRAGMA legacy_alter_table=0; PRAGMA foreign_keys=1"));
}

std::string id26(std::string_view tag) {
  std::string id(tag);
  // Also cuts a longer tag to 26; "P" becomes P and 25 zeros.
  id.resize(26, '0');
  return id;
}

}  // namespace kiv::store::testing
