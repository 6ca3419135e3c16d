/*
 * Checks the derived workstream id and its stored text, the rules for filling in catalogs and
 * owners, and the session backfill that builds on them. The first tests work on values alone; the
 * others use a fixture that migrates an in-memory store and adds one project with one source.
 * Those tests change rows directly between calls, so that a second call shows what it leaves alone
 * and what it adds. The backfill tests need a catalog first, because sessions are bound to the
 * workstreams and owners it holds.
 */
#include "store/schema/legacy_catalog.hpp"

#include <gtest/gtest.h>

#include "core/codec/record.hpp"
#include "store/opening/internal/database_setup.hpp"
#include "store/opening/store_handle.hpp"
#include "store/schema/migrate.hpp"
#include "store/schema/session_backfill.hpp"
#include "store/testing/schema_fixtures.hpp"

namespace kiv::store::schema {

using core::workstream::Workstream;
using core::workstream::WorkstreamCatalog;
using core::workstream::WorkstreamState;
namespace {

using testing::exec_ok;
using testing::id26;

TEST(LegacyCatalog, WorkstreamIdIsDerivedFromTheProjectId) {
  // A fixed expected value, so a change to the prefix, the hash or the digit order fails here even
  // if the function still agrees with itself. The leading 4 is the top three bits 100, which means
  // the first hash byte lies between 0x80 and 0x9F.
  EXPECT_EQ(legacy_workstream_id("00000000000000000000000000"), "40X0VDKE87GR8CQ6P2M1QEWEDQ");
  EXPECT_EQ(legacy_workstream_id("01ARZ3NDEKTSV4RRFFQ69G5FAV"),
            legacy_workstream_id("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  // The two ids differ only in their last character, which must be enough to change the result.
  EXPECT_NE(legacy_workstream_id("01ARZ3NDEKTSV4RRFFQ69G5FAV"),
            legacy_workstream_id("01ARZ3NDEKTSV4RRFFQ69G5FAW"));

  auto catalog = build_legacy_catalog("00000000000000000000000000");
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->version, 1u);
  ASSERT_EQ(catalog->workstreams.size(), 1u);
  const Workstream& main = catalog->workstreams[0];
  EXPECT_EQ(catalog->legacy_default, main.id);
  // Compares the whole text, including key order and the empty lists, since this is the form
  // written to payload_json.
  EXPECT_EQ(core::codec::to_text(main),
            "{\"id\":\"40X0VDKE87GR8CQ6P2M1QEWEDQ\",\"project_id\":\"00000000000000000000000000\","
            "\"external_key\":\"main\",\"title\":\"Main\",\"state\":\"active\",\"authority_version\":1,"
            "\"goal_keys\":[],\"acceptance_contracts\":[]}");
  auto back = core::codec::read_text<Workstream>(core::codec::to_text(main));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, main);

  // The catalog passes the catalog rules; a project id they refuse gives their error, not a catalog.
  for (const std::string& bad : {std::string(), std::string(129, 'p'), std::string("p\n")}) {
    auto refused = build_legacy_catalog(bad);
    ASSERT_FALSE(refused);
    // The kind shows that the refusal comes from the catalog rules; text that cannot be decoded
    // gives Json instead, as the next test expects.
    EXPECT_EQ(refused.error().kind, core::ErrorKind::Workstream);
  }
}

// Each case breaks one thing: an extra key, a state in the wrong letter case, a negative version,
// a missing version, an array in place of an object, and text that ends too early.
TEST(LegacyCatalog, StoredWorkstreamsRefuseUnknownKeysAndWords) {
  const char* cases[] = {
      R"({"id":"X","project_id":"P","external_key":"k","title":"t","state":"active","authority_version":1,"goal_keys":[],"acceptance_contracts":[],"extra":1})",
      R"({"id":"X","project_id":"P","external_key":"k","title":"t","state":"Active","authority_version":1,"goal_keys":[],"acceptance_contracts":[]})",
      R"({"id":"X","project_id":"P","external_key":"k","title":"t","state":"active","authority_version":-1,"goal_keys":[],"acceptance_contracts":[]})",
      R"({"id":"X","project_id":"P","external_key":"k","title":"t","state":"active","goal_keys":[],"acceptance_contracts":[]})",
      R"([1])",
      R"({)",
  };
  for (const char* text : cases) {
    auto r = core::codec::read_text<Workstream>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, core::ErrorKind::Json) << text;
  }
}

// A migrated in-memory store holding project P and source S. GoogleTest makes a new fixture object
// for each test, so no rows carry over between them.
class LegacyCatalogStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project is inserted only after this, so the catalog step of migration 5 has not seen it,
    // and P has no catalog until a test creates one.
    auto h = schema::migrate(std::move(*opening::internal::open_memory_connection()), false);
    ASSERT_TRUE(h);
    handle = opening::StoreHandle(std::move(*h));
    exec_ok(c(),
            "INSERT INTO projects(id,external_key,name,root,authority_mode) "
            "VALUES(?1,'k','n','/r','source_first')",
            P);
    exec_ok(c(),
            "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) "
            "VALUES(?1,?2,'ledger','primary','a.yaml','yaml','x','fresh')",
            S, P);
  }
  sqlite::Connection& c() { return handle.connection; }
  // Adds a work item without an owner, which is what the fill step looks for. The id also serves
  // as the external key, and an empty source means S.
  void add_work(const std::string& id, const std::string& source = {}) {
    exec_ok(c(),
            "INSERT INTO "
            "work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
            "payload_json,updated_at,raw_status,status) VALUES(?1,?2,?1,?3,'{}',0,1,'{}',0,'ready','ready')",
            id, P, source.empty() ? S : source);
  }
  int64_t count(std::string_view sql) {
    auto n = c().query_value<int64_t>(sql);
    EXPECT_TRUE(n) << sql;
    // A failed query gives -1, which no expected count equals, so the caller's comparison fails
    // too and an empty result is not dereferenced.
    return n ? *n : -1;
  }

  opening::StoreHandle handle;
  const std::string P = id26("P");
  const std::string S = id26("S");
};

TEST_F(LegacyCatalogStore, CreatesOnceAndOnlyAddsMissingOwnership) {
  add_work(id26("W1"));
  ASSERT_TRUE(create_legacy_catalog(c(), P));
  std::string legacy = legacy_workstream_id(P);
  // The stored payload must equal the text of a catalog built afresh, so the row can be reproduced
  // from the project id alone.
  EXPECT_EQ(*c().query_value<std::string>("SELECT payload_json FROM workstreams WHERE project_id=?1", P),
            core::codec::to_text(build_legacy_catalog(P)->workstreams[0]));
  EXPECT_EQ(count("SELECT count(*) FROM workstream_ownership"), 1);

  // An ownership row that exists is left alone; new work gets one.
  exec_ok(c(), "UPDATE workstream_ownership SET revision=4");
  add_work(id26("W2"));
  ASSERT_TRUE(create_legacy_catalog(c(), P));
  EXPECT_EQ(count("SELECT count(*) FROM workstream_catalogs"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM workstreams"), 1);
  // W1 keeps the 4 set by hand, while W2 gets the 1 that new ownership rows start with. The inner
  // ORDER BY puts W1 first.
  EXPECT_EQ(*c().query_value<std::string>("SELECT group_concat(revision) FROM (SELECT revision FROM "
                                          "workstream_ownership ORDER BY work_item_id)"),
            "4,1");
}

TEST_F(LegacyCatalogStore, AProjectionOwnsOnlyItsOwnSourcesWork) {
  const std::string other = id26("S2");
  exec_ok(c(),
          "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) "
          "VALUES(?1,?2,'ledger','primary','b.yaml','yaml','x','fresh')",
          other, P);
  add_work(id26("W1"));
  add_work(id26("W2"), other);
  // The catalog is created when missing, as by create_legacy_catalog.
  ASSERT_TRUE(create_legacy_catalog_for_source(c(), P, S));
  EXPECT_EQ(count("SELECT count(*) FROM workstream_catalogs WHERE mode='legacy'"), 1);
  // W2 belongs to the other source, so it must still have no owner after this projection.
  EXPECT_EQ(*c().query_value<std::string>("SELECT group_concat(work_item_id) FROM workstream_ownership"),
            id26("W1"));
  // Marks the row of W1, so the next projection would show if it rewrote an owner it did not
  // create.
  exec_ok(c(), "UPDATE workstream_ownership SET revision=4");
  ASSERT_TRUE(create_legacy_catalog_for_source(c(), P, other));
  EXPECT_EQ(*c().query_value<std::string>("SELECT group_concat(revision) FROM (SELECT revision FROM "
                                          "workstream_ownership ORDER BY work_item_id)"),
            "4,1");

  exec_ok(c(), "UPDATE workstream_catalogs SET mode='source',source_id=?1,source_ref_json='{}'", S);
  add_work(id26("W3"));
  ASSERT_TRUE(create_legacy_catalog_for_source(c(), P, S));
  // W3 belongs to S and has no owner, yet the count stays at the two rows from before, because
  // source mode returns ahead of the ownership insert.
  EXPECT_EQ(count("SELECT count(*) FROM workstream_ownership"), 2);
}

// The first call finds no work to own, and W1 is added only after the switch to source mode. A
// count of 0 therefore proves that the second call gave it no owner.
TEST_F(LegacyCatalogStore, SourceModeCatalogIsNeverTouched) {
  ASSERT_TRUE(create_legacy_catalog(c(), P));
  exec_ok(c(), "UPDATE workstream_catalogs SET mode='source',source_id=?1,source_ref_json='{}'", S);
  add_work(id26("W1"));
  ASSERT_TRUE(create_legacy_catalog(c(), P));
  EXPECT_EQ(count("SELECT count(*) FROM workstream_ownership"), 0);
}

TEST_F(LegacyCatalogStore, EnsureCoversEveryProjectAndNothingWithoutProjects) {
  // The fixture's own rows go first, to reach the case of a store without projects, where the loop
  // has nothing to do and still succeeds.
  exec_ok(c(), "DELETE FROM sources");
  exec_ok(c(), "DELETE FROM projects");
  ASSERT_TRUE(ensure_legacy_catalogs(c()));
  EXPECT_EQ(count("SELECT count(*) FROM workstream_catalogs"), 0);
  for (const char* p : {"P2", "P1"}) {
    // One parameter fills id, external key and root, so the two projects differ in all three.
    exec_ok(
        c(),
        "INSERT INTO projects(id,external_key,name,root,authority_mode) VALUES(?1,?1,'n',?1,'source_first')",
        id26(p));
  }
  ASSERT_TRUE(ensure_legacy_catalogs(c()));
  EXPECT_EQ(count("SELECT count(*) FROM workstream_catalogs WHERE mode='legacy'"), 2);
}

TEST_F(LegacyCatalogStore, BackfillBindsSessionsByWorkOrSingleWorkstream) {
  ASSERT_TRUE(create_legacy_catalog(c(), P));
  add_work(id26("W1"));
  // The second call gives W1 its owner; the first ran before the item existed. Without it the
  // backfill would fail, as the last test shows.
  ASSERT_TRUE(create_legacy_catalog(c(), P));
  // S1 is an ended session that names W1, and S2 is an active one without work, so both ways of
  // finding a workstream are covered.
  exec_ok(c(),
          "INSERT INTO sessions(id,project_id,work_item_id,agent_id,provider,model,status,started_at,"
          "start_project_revision,revision) VALUES(?1,?2,?3,'a','p','m','ended',0,0,1),"
          "(?4,?2,NULL,'a','p','m','active',0,0,1)",
          id26("S1"), P, id26("W1"), id26("S2"));
  ASSERT_TRUE(backfill_session_workstreams(c()));
  auto rows = c().query(
      "SELECT "
      "session_id,coalesce(work_item_id,'-'),workstream_id,coalesce(ownership_revision,0),authority_version "
      "FROM session_workstreams ORDER BY session_id");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(*rows->step());
  EXPECT_EQ(rows->column_text(1), id26("W1"));
  EXPECT_EQ(rows->column_text(2), legacy_workstream_id(P));
  // The revision of the ownership row, which the fill step wrote as 1.
  EXPECT_EQ(rows->column_int64(3), 1);
  ASSERT_TRUE(*rows->step());
  EXPECT_EQ(rows->column_text(1), "-");
  EXPECT_EQ(rows->column_text(2), legacy_workstream_id(P));
  // No work item means no ownership row to take a revision from; the query's coalesce turns the
  // missing value into 0. The workstream is still known because the project has only one.
  EXPECT_EQ(rows->column_int64(3), 0);
  EXPECT_EQ(rows->column_int64(4), 1);
}

TEST_F(LegacyCatalogStore, BackfillLeavesUnboundSessionsOfSeveralWorkstreamsWithoutScope) {
  ASSERT_TRUE(create_legacy_catalog(c(), P));
  // A copy of the legacy workstream with another id and key, so that the project has two and a
  // session without work no longer points to a single one.
  Workstream second = build_legacy_catalog(P)->workstreams[0];
  second.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  second.external_key = "second";
  exec_ok(
      c(),
      "INSERT INTO workstreams(project_id,id,external_key,active,payload_json) VALUES(?1,?2,'second',1,?3)",
      P, second.id, core::codec::to_text(second));
  exec_ok(
      c(),
      "INSERT INTO sessions(id,project_id,agent_id,provider,model,status,started_at,start_project_revision,"
      "revision) VALUES(?1,?2,'a','p','m','active',0,0,1)",
      id26("S1"), P);
  ASSERT_TRUE(backfill_session_workstreams(c()));
  // The session still gets its row, but with both columns NULL: the backfill records that the
  // scope is unknown and does not pick one of the two.
  EXPECT_EQ(count("SELECT count(*) FROM session_workstreams WHERE workstream_id IS NULL AND "
                  "authority_version IS NULL"),
            1);
}

TEST_F(LegacyCatalogStore, BackfillRefusesWorkWithoutOwner) {
  ASSERT_TRUE(create_legacy_catalog(c(), P));
  add_work(id26("W1"));  // added after the catalog: no ownership row
  exec_ok(c(),
          "INSERT INTO sessions(id,project_id,work_item_id,agent_id,provider,model,status,started_at,"
          "start_project_revision,revision) VALUES(?1,?2,?3,'a','p','m','active',0,0,1)",
          id26("S1"), P, id26("W1"));
  // Migration 6 runs this same backfill and passes its error on, so such a store would fail to
  // upgrade. Migration 5 gives owners to existing work first, which is why their order matters.
  auto r = backfill_session_workstreams(c());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(r.error().text, "work has no authoritative workstream binding");
}

}  // namespace
}  // namespace kiv::store::schema
