/*
 * Creates a store file in a private temporary directory and seeds it with rows for tests. The file
 * fixture migrates an empty database and offers raw connections beside the store's own opening;
 * the project fixture adds a project, sources, a work item and a session on top. Ids come from
 * short tags, so a test can name a row without looking it up.
 */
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
  // The handle is local, so it is gone when SetUp returns and tests open the store anew.
  auto created = opening::open_for_migration(db_);
  ASSERT_TRUE(created) << created.error().text;
}

opening::StoreHandle StoreFileTest::open_write() {
  auto handle = opening::open_for_write(db_);
  EXPECT_TRUE(handle) << handle.error().text;
  // After a failed opening the test goes on with a default handle, as EXPECT_TRUE does not stop
  // it.
  return handle ? std::move(*handle) : opening::StoreHandle();
}

std::string StoreFileTest::add_project(std::string_view tag, uint64_t revision) {
  // The same rule as tid: "P1" gives 0P1 and 23 zeros, so p_ equals tid("P1").
  const std::string id = id26("0" + std::string(tag));
  raw_exec(
      fmt::format("INSERT INTO projects(id,external_key,name,root,authority_mode,project_revision) "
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
  // Returns here because the query below would dereference a missing connection.
  if (!c) return -1;
  auto v = c->query_value<int64_t>(sql);
  EXPECT_TRUE(v) << sql << ": " << v.error().text;
  return v ? *v : -1;
}

std::string ProjectStoreTest::tid(std::string_view tag) {
  return id26("0" + std::string(tag));
}

void ProjectStoreTest::SetUp() {
  StoreFileTest::SetUp();
  p_ = add_project("P1", 20);
  // Source rows come before the work item that names SRC, and the work item before the session
  // that names it.
  for (auto [tag, active] : {std::pair{"SRC", 1}, std::pair{"OLD", 0}}) {
    raw_exec(
        fmt::format("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness,active) "
                    "VALUES('{}','{}','work','primary','{}.md','markdown','a','fresh',{})",
                    tid(tag), p_, tag, active));
  }
  raw_exec(
      fmt::format("INSERT INTO work_items(id,project_id,external_key,source_id,source_ref_json,"
                  "source_revision,revision,payload_json,updated_at,raw_status,status) VALUES('{}','{}','W1',"
                  "'{}','{{}}',1,1,'{{}}',0,'ready','ready')",
                  tid("W1"), p_, tid("SRC")));
  raw_exec(
      fmt::format("INSERT INTO sessions(id,project_id,work_item_id,agent_id,provider,model,status,started_at,"
                  "start_project_revision,revision) VALUES('{}','{}','{}','a','p','m','active',0,7,1)",
                  tid("S1"), p_, tid("W1")));
  // Opened last, after the raw connections have written the seed rows.
  store_ = open_write();
}

// The query has no ORDER BY, so callers cannot rely on the order of several payloads.
std::vector<std::string> payloads_at_revision(sqlite::Connection& c, uint64_t revision) {
  std::vector<std::string> payloads;
  auto rows =
      c.query("SELECT payload_json FROM events WHERE project_revision=?1", static_cast<int64_t>(revision));
  EXPECT_TRUE(rows) << rows.error().text;
  if (!rows) return payloads;
  while (*rows->step()) payloads.push_back(*rows->get<std::string>(0));
  return payloads;
}

}  // namespace kiv::store::testing
