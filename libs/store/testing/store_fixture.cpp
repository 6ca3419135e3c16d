#include "store/testing/store_fixture.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "store/opening/store_open.hpp"
#include "store/testing/schema_fixtures.hpp"

namespace kiv::store::testing {

void StoreFileTest::SetUp() {
  auto dir = platform::PrivateTempDir::create("kiv-store-test-");
  ASSERT_TRUE(dir);
  dir_ = std::move(*dir);
  db_ = dir_.path() / "state.db";
  auto created = opening::open_for_migration(db_);
  ASSERT_TRUE(created) << created.error().text;
}

opening::StoreHandle StoreFileTest::open_write() {
  auto handle = opening::open_for_write(db_);
  EXPECT_TRUE(handle) << handle.error().text;
  return handle ? std::move(*handle) : opening::StoreHandle();
}

std::string StoreFileTest::add_project(std::string_view tag, uint64_t revision) {
  const std::string id = id26("0" + std::string(tag));
  raw_exec(fmt::format(
      "INSERT INTO projects(id,external_key,name,root,authority_mode,project_revision) "
      "VALUES('{0}','key-{0}','name','/root/{0}','source_first',{1})",
      id, revision));
  return id;
}

void StoreFileTest::raw_exec(const std::string& sql) {
  auto c = sqlite::Connection::open(db_.native(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(c);
  auto r = c->exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().text;
}

int64_t StoreFileTest::raw_int(const std::string& sql) {
  auto c = sqlite::Connection::open(db_.native(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(c);
  if (!c) return -1;
  auto v = c->query_value<int64_t>(sql);
  EXPECT_TRUE(v) << sql << ": " << v.error().text;
  return v ? *v : -1;
}

}  // namespace kiv::store::testing
