/*
 * Exercises the workstream catalog: reading it, replacing it from a ledger declaration, refusing
 * bad declarations and moving work between workstreams. Most cases start from declare_two(), which
 * puts work W1 in workstream A and W2 in B, then declare a changed list, owner map or move set and
 * look at the rows by SQL. A successful declare() also raises the source's revision and
 * fingerprint, so the next one starts from a newer ledger. The last fixture takes the overload
 * that receives the declaration as Json, on another project store.
 */
#include "store/workstream/catalog_replacement.hpp"

#include <gtest/gtest.h>

#include "store/schema/legacy_catalog.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/workstream/catalog_reads.hpp"
#include "store/workstream/testing/workstream_fixture.hpp"

namespace kiv::store::workstream {
namespace {

using testing::exec_ok;
using testing::id26;

// Both helpers dereference the query result unchecked, so they suit statements that surely yield
// one non-null value, such as an aggregate or a column of the single catalog row.
class CatalogTest : public testing::WorkstreamStore {
 protected:
  int64_t value(const std::string& sql) { return *c().query_value<int64_t>(sql); }
  std::string text(const std::string& sql) { return *c().query_value<std::string>(sql); }
};

TEST_F(CatalogTest, LoadRefusesMissingCatalogAndInvalidDefault) {
  // SetUp() inserts a project and a source but no catalog, so the first load has nothing to find.
  auto missing = load_workstream_catalog(c(), P);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "workstream catalog");

  ASSERT_TRUE(schema::create_legacy_catalog(c(), P));
  auto legacy = read_workstream_catalog(store, P);
  ASSERT_TRUE(legacy) << legacy.error().display();
  // Comparing the stored catalog with a freshly built one shows that it survives the trip through
  // the tables.
  EXPECT_EQ(*legacy, *schema::build_legacy_catalog(P));
  // The result is compared with false because its own truth value only says whether the lookup
  // succeeded.
  EXPECT_EQ(catalog_is_source_mode(store, P), false);

  // The damaged default is written straight to the table. It has to surface as a Storage error,
  // distinct from the NotFound of a project without a catalog.
  exec_ok(c(), "UPDATE workstream_catalogs SET legacy_default='not a ulid'");
  auto invalid = load_workstream_catalog(c(), P);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, core::ErrorKind::Storage);
  EXPECT_EQ(invalid.error().text, "invalid workstream default");
}

TEST_F(CatalogTest, DeclarationSwitchesToSourceModeAndReprojectionKeepsOwnership) {
  declare_two();
  auto catalog = read_workstream_catalog(store, P);
  ASSERT_TRUE(catalog) << catalog.error().display();
  ASSERT_EQ(catalog->workstreams.size(), 2u);
  EXPECT_EQ(catalog->workstreams[0].id, A);
  EXPECT_EQ(catalog_is_source_mode(store, P), true);
  EXPECT_EQ(text("SELECT json_extract(source_ref_json,'$.pointer') FROM workstream_catalogs"),
            "/workstreams");
  // The legacy workstream is retained but inactive.
  EXPECT_EQ(value("SELECT count(*) FROM workstreams WHERE active=0"), 1);
  // Taken after the first declaration, so the check below measures the second one alone.
  const int64_t revision = value("SELECT revision FROM workstream_catalogs");

  // The same workstreams and owners again: the catalog revision still rises by one, while the
  // ownership rows must not change.
  ASSERT_TRUE(declare({ws(A, "alpha"), ws(B, "beta")}, {{W1, A}, {W2, B}}));
  EXPECT_EQ(value("SELECT revision FROM workstream_catalogs"), revision + 1);
  // W1 and W2 moved once from the legacy workstream (no history), never since.
  EXPECT_EQ(text("SELECT group_concat(revision) FROM (SELECT revision FROM workstream_ownership ORDER BY "
                 "work_item_id)"),
            "2,2");
  // Three workstream rows exist by now; the retained legacy one must not become active again.
  EXPECT_EQ(value("SELECT count(*) FROM workstreams WHERE active=1"), 2);
}

TEST_F(CatalogTest, StaleLedgerMakesTheCatalogUnreadable) {
  declare_two();
  // Each pair breaks one condition of the ledger's authority and then restores it. The fingerprint
  // goes back to 'f2' because the fixture's counter starts at 1 and is raised before use, so the
  // single declaration in declare_two() stored "f2".
  const std::pair<const char*, const char*> staleness[] = {
      {"UPDATE sources SET freshness='stale'", "UPDATE sources SET freshness='fresh'"},
      {"UPDATE sources SET fingerprint='other'", "UPDATE sources SET fingerprint='f2'"},
      {"UPDATE sources SET revision=revision+5", "UPDATE sources SET revision=revision-5"},
      {"UPDATE sources SET active=0", "UPDATE sources SET active=1"},
  };
  // The check after the undo proves that the refusal came from this one change and that nothing
  // carries over into the next pair.
  for (const auto& [change, undo] : staleness) {
    exec_ok(c(), change);
    auto checked = check_workstream_authority(c(), P);
    auto asked = catalog_is_source_mode(store, P);
    ASSERT_FALSE(checked) << change;
    ASSERT_FALSE(asked) << change;
    EXPECT_EQ(asked.error().kind, core::ErrorKind::SourceStale) << change;
    EXPECT_EQ(checked.error().text, "workstream authority requires a fresh source projection");
    exec_ok(c(), undo);
    EXPECT_TRUE(check_workstream_authority(c(), P)) << undo;
  }
}

TEST_F(CatalogTest, RefusalsLeaveTheCatalogUnchanged) {
  declare_two();
  // One event gives W1 a runtime history while W2 stays without, so the cases below can cover an
  // owner change with and without history.
  exec_ok(c(),
          "INSERT INTO events(id,project_id,work_item_id,event_type,importance,payload_json,project_revision,"
          "created_at) VALUES(?1,?2,?3,'work.note','normal','{}',1,0)",
          id26("0E"), P, W1);
  // Joins the workstreams, ownership rows and catalog revision into one string. Neither the test
  // nor declare() opens a transaction, so a refusal that had already written to one of these
  // columns would show in the comparison at the end.
  const std::string before = text(
      "SELECT group_concat(x,';') FROM (SELECT id||active||payload_json x FROM workstreams UNION ALL SELECT "
      "work_item_id||workstream_id||revision FROM workstream_ownership UNION ALL SELECT revision||mode FROM "
      "workstream_catalogs)");
  // An empty text means that only the error kind is checked. A move lists the work, its present
  // owner, its new owner and the ownership revision it was reviewed at.
  struct Case {
    const char* name;
    std::vector<Workstream> list;
    std::vector<std::pair<std::string, std::string>> owners;
    std::vector<WorkstreamMove> moves;
    core::ErrorKind kind;
    std::string text;
  };
  // Most cases differ from the accepted declaration in one respect. The dropped workstream also
  // hands W2 to A, so that no owner names the missing B; the expected text shows the lost identity
  // is reported ahead of the owner change. The archived key is "main", held by the retained legacy
  // workstream. The stale move names revision 1 although W2 stands at 2, while the move to itself
  // names the right revision, so its equal scopes are what is wrong with it.
  const Case cases[] = {
      {"dropped workstream",
       {ws(A, "alpha")},
       {{W1, A}, {W2, A}},
       {},
       core::ErrorKind::SourceConflict,
       "archive a workstream instead of deleting its retained identity"},
      {"owner change with history",
       {ws(A, "alpha"), ws(B, "beta")},
       {{W1, B}, {W2, B}},
       {},
       core::ErrorKind::SourceConflict,
       "changing existing work ownership requires an explicit runtime migration"},
      {"owner change without history in source mode",
       {ws(A, "alpha"), ws(B, "beta")},
       {{W1, A}, {W2, A}},
       {},
       core::ErrorKind::SourceConflict,
       "changing existing work ownership requires an explicit runtime migration"},
      {"state change at the same authority",
       {ws(A, "alpha", WorkstreamState::Paused), ws(B, "beta")},
       {{W1, A}, {W2, B}},
       {},
       core::ErrorKind::Workstream,
       ""},
      {"archived key under a new id",
       {ws(A, "alpha"), ws(B, "beta"), ws(id26("0C"), "main")},
       {{W1, A}, {W2, B}},
       {},
       core::ErrorKind::Workstream,
       ""},
      {"undeclared goal",
       {ws(A, "alpha", WorkstreamState::Active, 1, {"g"}), ws(B, "beta")},
       {{W1, A}, {W2, B}},
       {},
       core::ErrorKind::SourceConflict,
       "workstream references an undeclared goal"},
      {"uncovered work", {ws(A, "alpha"), ws(B, "beta")}, {{W1, A}}, {}, core::ErrorKind::Workstream, ""},
      {"stale move",
       {ws(A, "alpha"), ws(B, "beta")},
       {{W1, A}, {W2, A}},
       {{W2, B, A, 1}},
       core::ErrorKind::SourceConflict,
       "move no longer matches the reviewed source and ownership revision"},
      {"move of undeclared work",
       {ws(A, "alpha"), ws(B, "beta")},
       {{W1, A}, {W2, B}},
       {{id26("0W9"), A, B, 1}},
       core::ErrorKind::SourceConflict,
       "move set contains work absent from the candidate ownership"},
      {"move to itself",
       {ws(A, "alpha"), ws(B, "beta")},
       {{W1, A}, {W2, B}},
       {{W1, A, A, 2}},
       core::ErrorKind::InvalidInput,
       "moves require unique work, distinct scopes and an ownership revision"},
  };
  // The cases share one store. Since each is refused before declare() reaches its update of the
  // source row, the next one meets the same starting state.
  for (const Case& k : cases) {
    auto r = declare(k.list, k.owners, k.moves);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().kind, k.kind) << k.name << ": " << r.error().display();
    if (!k.text.empty()) {
      EXPECT_EQ(r.error().text, k.text) << k.name;
    }
  }
  EXPECT_EQ(
      text("SELECT group_concat(x,';') FROM (SELECT id||active||payload_json x FROM workstreams UNION ALL "
           "SELECT work_item_id||workstream_id||revision FROM workstream_ownership UNION ALL SELECT "
           "revision||mode FROM workstream_catalogs)"),
      before);

  // The ledger cannot fall silent once it declared the catalog.
  auto silent = replace_workstream_catalog(c(), ledger(), "f9", std::optional<WorkstreamProjection>{}, {});
  // An empty projection differs from an empty list: it means that the source declares nothing at
  // all.
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, "the authoritative ledger cannot drop its workstream declaration");
}

TEST_F(CatalogTest, ReviewedMoveRaisesTheOwnershipRevision) {
  declare_two();
  const std::string session = id26("0SS");
  add_session(session, W2);
  // W2 is at ownership revision 2: 1 from the legacy workstream, then 2 when declare_two() gave it
  // to B. The move has to name that number.
  const std::vector<WorkstreamMove> move = {{W2, B, A, 2}};
  // Even a move with matching owners and revision is refused while an active session is attached
  // to the work.
  auto busy = declare({ws(A, "alpha"), ws(B, "beta")}, {{W1, A}, {W2, A}}, move);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text,
            "resolve unfinished sessions, claims and pending checkpoint saves before moving work");

  // The refused attempt left W2 at revision 2, so the same move list is still valid once the
  // session has ended, and the accepted move raises it to 3.
  exec_ok(c(), "UPDATE sessions SET status='ended'");
  ASSERT_TRUE(declare({ws(A, "alpha"), ws(B, "beta")}, {{W1, A}, {W2, A}}, move));
  EXPECT_EQ(
      text("SELECT workstream_id||':'||revision FROM workstream_ownership WHERE work_item_id='" + W2 + "'"),
      A + ":3");
}

TEST_F(CatalogTest, LedgerWithoutDeclarationMayNotBringUnownedWork) {
  declare_two();
  const std::string other = id26("0S2");
  // A second source in the same project, which did not declare the catalog and so may stay silent
  // about workstreams.
  exec_ok(
      c(),
      "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,revision,fingerprint,freshness) "
      "VALUES(?1,?2,'ledger','supporting','b.yaml','yaml','x',1,'f','fresh')",
      other, P);
  // Starts from the declaring ledger's record and changes its id and adapter, so the call speaks
  // for the other source.
  records::Source domain = ledger();
  domain.id = other;
  domain.adapter = "x";
  // Passes because W1 and W2 both have owners; a silent source is refused only over work that
  // lacks one.
  EXPECT_TRUE(replace_workstream_catalog(c(), domain, "f", std::optional<WorkstreamProjection>{}, {}));
  // Adds w3 under the second source without an ownership row, which turns the call that just
  // passed into a refusal.
  exec_ok(
      c(),
      "INSERT INTO work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
      "payload_json,updated_at,raw_status,status) VALUES(?1,?2,'w3',?3,'{}',0,1,'{}',0,'ready','ready')",
      id26("0W3"), P, other);
  auto r = replace_workstream_catalog(c(), domain, "f", std::optional<WorkstreamProjection>{}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "new work requires an authoritative workstream binding");
  // And a declaring ledger refuses work of another source.
  auto partition = declare({ws(A, "alpha"), ws(B, "beta")}, {{W1, A}, {W2, B}});
  ASSERT_FALSE(partition);
  EXPECT_EQ(partition.error().text,
            "this adapter requires one complete authoritative ledger; partition activation is not supported");
}

// Covers the Json overload with a source record that holds no more than an id and a project.
class CatalogReplacementTest : public store::testing::ProjectStoreTest {
 protected:
  // Leaving out the declaration stands for a source that declares nothing, whereas an empty Json
  // object is a declaration and gets decoded.
  core::Status replace(const std::string& source_tag, std::optional<core::Json> declaration = std::nullopt) {
    records::Source source;  // a domain ledger: only its identity matters here
    source.id = tid(source_tag);
    source.project_id = p_;
    return replace_workstream_catalog(store_.connection, source, "f", declaration);
  }
  // The catalog as a workstream ledger left it: source-managed by SRC.
  void make_source_managed() {
    // Updates the catalog row in place, so a catalog must exist already: the test first calls
    // replace(), which creates the legacy one. On an empty table the statement would change
    // nothing.
    raw_exec("UPDATE workstream_catalogs SET mode='source',source_id='" + tid("SRC") +
             "',source_ref_json='{}'");
  }
};

TEST_F(CatalogReplacementTest, ALedgerWithoutDeclarationsLeavesTheCatalogAsItIs) {
  ASSERT_TRUE(replace("SRC"));  // creates the legacy catalog and gives W1 to "main"
  EXPECT_EQ(raw_int("SELECT count(*) FROM workstream_catalogs WHERE mode='legacy'"), 1);
  EXPECT_EQ(raw_int("SELECT count(*) FROM workstream_ownership"), 1);

  // An empty object is not a projection, so it fails as Json and is not taken for silence.
  auto declared = replace("SRC", core::Json::object());
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().kind, core::ErrorKind::Json);

  make_source_managed();
  // The same silent call passed above while the catalog was in legacy mode; now SRC is the source
  // that manages it.
  auto dropped = replace("SRC");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text, "the authoritative ledger cannot drop its workstream declaration");
  EXPECT_TRUE(replace("OLD"));  // every active work item has an owner

  // Takes the owner away from W1, so the call for OLD that succeeded just before must now be
  // refused.
  raw_exec("DELETE FROM workstream_ownership");
  auto unowned = replace("OLD");
  ASSERT_FALSE(unowned);
  EXPECT_EQ(unowned.error().text, "new work requires an authoritative workstream binding");
}

}  // namespace
}  // namespace kiv::store::workstream
