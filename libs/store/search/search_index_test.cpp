#include "store/search/search_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/cross_check.hpp"
#include "store/testing/search_fixture.hpp"
#include "store/testing/statement_probe.hpp"

namespace kiv::store::search {
namespace {

class SearchIndexTest : public testing::SearchStoreTest {
 protected:
  core::Status refresh(bool scoped = false, const ReviewChecks& checks = unreviewed_checks()) {
    return refresh_search_index(store_, p_, 20, scoped, checks);
  }
  void refresh_ok(bool scoped = false, const ReviewChecks& checks = unreviewed_checks()) {
    auto done = refresh(scoped, checks);
    ASSERT_TRUE(done) << done.error().text;
  }
  int64_t documents(const std::string& where = "1") {
    return store_int("SELECT count(*) FROM search_documents WHERE " + where);
  }
  std::string column(std::string_view name, std::string_view tag) {
    return store_text(fmt::format("SELECT coalesce({},'<null>') FROM search_documents WHERE entity_id='{}'",
                                  name, tid(tag)));
  }
};

TEST_F(SearchIndexTest, RebuildsOnlyWhenTheRevisionOrThePolicyMoved) {
  add_projected("goals", "G1", "G-1", "Ship the thing");
  refresh_ok();
  EXPECT_EQ(documents(), 2);  // the goal and W1
  EXPECT_EQ(store_int("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'ship'"), 1);
  EXPECT_EQ(store_text("SELECT project_revision||'/'||policy_version FROM search_state"), "20/8");

  // Fresh: nothing is written at all.
  const int64_t before = store_int("SELECT total_changes()");
  refresh_ok();
  EXPECT_EQ(store_int("SELECT total_changes()"), before);

  // A state of an older policy is stale even at the current revision.
  store_exec("UPDATE search_state SET policy_version=7");
  add_projected("goals", "G2", "G-2", "Second goal");
  refresh_ok();
  EXPECT_EQ(documents(), 3);
  EXPECT_EQ(store_int("SELECT policy_version FROM search_state"), 8);
  // The old full-text rows went with their documents: no duplicates, nothing dangling.
  EXPECT_EQ(store_int("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'ship'"), 1);
  store_exec("INSERT INTO search_fts(search_fts) VALUES('integrity-check')");

  // Another revision rebuilds too.
  auto moved = refresh_search_index(store_, p_, 21, false, unreviewed_checks());
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(store_int("SELECT project_revision FROM search_state"), 21);
}

TEST_F(SearchIndexTest, ARebuildLeavesAnotherProjectsIndexAlone) {
  const std::string other = add_project("P2");
  store_exec(
      fmt::format("INSERT INTO search_documents(project_id,entity_id,kind,external_key,title,summary,terms,"
                  "revision) VALUES('{}','{}','goal','K','walrus','walrus','',1)",
                  other, tid("G9")));
  store_exec(
      "INSERT INTO search_fts(rowid,external_key,title,summary,terms) SELECT rowid,external_key,title,"
      "summary,terms FROM search_documents");
  add_projected("goals", "G1", "G-1", "Ship the thing");
  refresh_ok();
  store_exec("UPDATE search_state SET project_revision=19");
  refresh_ok();
  EXPECT_EQ(store_int("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'walrus'"), 1);
  EXPECT_EQ(store_int("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'ship'"), 1);
  store_exec("INSERT INTO search_fts(search_fts) VALUES('integrity-check')");
}

TEST_F(SearchIndexTest, IndexesActiveRowsOfActiveSourcesEvidenceAndEveryEvent) {
  add_projected("goals", "G1", "G-1", "Live goal");
  add_projected("goals", "G2", "G-2", "Goal of a retired source", "", "OLD");
  add_projected("rules", "R1", "R-1", "Inactive rule", "never", "SRC", 0);
  add_projected("plans", "PN1", "PN-1", "Plan title", "a plan summary that is not indexed");
  add_projected("decisions", "D1", "D-1", "Use SQLite", "we use SQLite");
  add_evidence("V1", "EV-1", "test_run", "runtime evidence");
  add_evidence("V2", "EV-2", "review", "evidence of a retired source", "OLD");
  add_event("E1", "work.blocked", "blocked by review", R"({"status":"blocked"})");
  add_event("E2", "checkpoint.started", "checkpoint begun");
  add_event("E3", "proposal.apply_started", "numeric status", R"({"status":3})");
  refresh_ok();

  for (std::string_view present : {"G1", "PN1", "D1", "W1", "V1", "E1", "E2", "E3"})
    EXPECT_EQ(documents(fmt::format("entity_id='{}'", tid(present))), 1) << present;
  for (std::string_view absent : {"G2", "R1", "V2"})
    EXPECT_EQ(documents(fmt::format("entity_id='{}'", tid(absent))), 0) << absent;

  EXPECT_EQ(column("summary", "PN1"), "Plan title");
  EXPECT_EQ(column("summary", "D1"), "we use SQLite");
  EXPECT_EQ(column("work_item_key", "W1"), "W1");
  EXPECT_EQ(column("work_item_key", "V1"), "W1");
  EXPECT_EQ(column("source_id", "V1"), "<null>");
  EXPECT_EQ(column("status", "V1"), "implemented");
  EXPECT_EQ(column("external_key", "E1"), tid("E1"));
  EXPECT_EQ(column("title", "E1"), "work.blocked");
  EXPECT_EQ(column("work_item_key", "E1"), "W1");
  EXPECT_EQ(column("status", "E1"), "blocked");
  EXPECT_EQ(column("status", "E2"), "started");
  EXPECT_EQ(column("status", "E3"), "started");
  EXPECT_EQ(store_int(fmt::format("SELECT revision FROM search_documents WHERE entity_id='{}'", tid("E1"))),
            1);
}

TEST_F(SearchIndexTest, ScreensKeysAndCuratesTitlesAndSummaries) {
  add_projected("work_items", "W2", "ghp_abcdefghijklmnopqrstuvwxyz0123", "Leaky key");
  add_projected("work_items", "W3", "W3", "Neighbour");
  add_projected("goals", "G1", "G-1", "rotate password=hunter2 now");
  add_projected("goals", "G2", "G-2", "```bash\necho hi");
  add_projected("rules", "R1", "R-1", "Rule", "\n\n  first   real\tline  \nsecond line");
  add_projected("rules", "R2", "R-2", "Rule two", std::string(300, 'r'));
  add_projected("rules", "R3", "R-3", "Rule three", "\n  \n");
  add_event("E1", "note.added", "token ghp_abcdefghijklmnopqrstuvwxyz0123 leaked");
  refresh_ok();

  EXPECT_EQ(documents(fmt::format("entity_id='{}'", tid("W2"))), 0);
  EXPECT_EQ(documents(fmt::format("entity_id='{}'", tid("W3"))), 1);
  EXPECT_EQ(column("title", "G1"), "[redacted]");
  EXPECT_EQ(column("title", "G2"), "[omitted]");
  EXPECT_EQ(column("summary", "R1"), "first real line");
  EXPECT_EQ(column("summary", "R2"), std::string(280, 'r'));
  EXPECT_EQ(column("summary", "R3"), "");
  EXPECT_EQ(column("summary", "E1"), "[redacted]");
  EXPECT_EQ(store_int("SELECT count(*) FROM search_documents WHERE title LIKE '%hunter2%' OR summary LIKE "
                      "'%ghp_%'"),
            0);
}

TEST_F(SearchIndexTest, AReviewedSourceKeepsItsTextAndAnUncoveredExcerptIsRedacted) {
  add_projected("goals", "G1", "G-1", "rotate password=hunter2 now");
  add_projected("goals", "G2", "G-2", "password=hunter2\nsecond");
  // A review that covers whole texts but no cut-down excerpt of them.
  ReviewChecks checks = unreviewed_checks();
  checks.verify_entity = [](sqlite::Connection&, const std::string&, const ReviewedEntity& entity,
                            std::string_view text) -> core::Status {
    if (entity.kind != "goal" || entity.revision != 3) return core::fail(core::Error::rule_violation("kind"));
    if (text.find('\n') != std::string_view::npos || text == "rotate password=hunter2 now") return {};
    return core::fail(core::Error::rule_violation("not covered"));
  };
  refresh_ok(false, checks);
  EXPECT_EQ(column("title", "G1"), "rotate password=hunter2 now");
  EXPECT_EQ(column("title", "G2"), "[redacted]");
}

TEST_F(SearchIndexTest, HanTitlesYieldSinglesThenPairs) {
  add_projected("goals", "G1", "G-1", "一二三四五");
  add_projected("rules", "R1", "R-1", "一二三四五", "latin only");
  refresh_ok();
  const std::string nine = "一 二 三 四 五 一二 二三 三四 四五";
  EXPECT_EQ(column("terms", "R1"), nine);
  EXPECT_EQ(column("terms", "G1"), nine + " " + nine);  // the empty summary falls back to the title
  EXPECT_EQ(column("terms", "W1"), "");
}

TEST_F(SearchIndexTest, AScopedBuildIndexesOnlyVisibleRows) {
  add_projected("goals", "G1", "G-1", "Visible goal");
  add_projected("goals", "G2", "G-2", "Hidden goal");
  add_event("E1", "note.added", "visible event");
  add_event("E2", "note.added", "hidden event");
  store_exec("CREATE TEMP TABLE kiv_read_visibility(kind TEXT NOT NULL, id TEXT NOT NULL)");
  store_exec(fmt::format("INSERT INTO temp.kiv_read_visibility VALUES('goals','{}'),('events','{}')",
                         tid("G1"), tid("E1")));
  refresh_ok(true);
  EXPECT_EQ(documents(), 2);
  EXPECT_EQ(documents(fmt::format("entity_id IN ('{}','{}')", tid("G1"), tid("E1"))), 2);
}

// An index of an earlier revision keeps its events and adds the later ones
// (events never change); of every other kind it indexes again the rows that
// changed: the same documents as a rebuild, for the cost of the new events
// rather than of the whole log.
TEST_F(SearchIndexTest, ALaterRevisionAddsOnlyTheNewEventsToTheIndex) {
  add_projected("goals", "G1", "G-1", "Ship the panel");
  for (int i = 0; i < 40; ++i)
    add_event(fmt::format("E{:03}", i), "note.added", fmt::format("panel note {}", i), "{}", 1 + i % 20);
  refresh_ok();
  const auto dump = [&] {
    return store_text(
        "SELECT group_concat(d,'|') FROM (SELECT kind||','||entity_id||','||external_key||','||title||','||"
        "summary||','||terms||','||coalesce(status,'-')||','||coalesce(work_item_key,'-')||','||revision AS "
        "d "
        "FROM search_documents ORDER BY kind,entity_id)");
  };
  const auto extend = [&](uint64_t revision) {
    testing::StatementProbe probe(store_.connection);
    auto done = refresh_search_index(store_, p_, revision, false, unreviewed_checks());
    EXPECT_TRUE(done) << done.error().text;
    return probe.steps();
  };
  add_event("N1", "work.progressed", "panel painted", R"({"status":"painted"})", 21);
  add_event("P1", "source.projected", "Source projection committed", "{}", 21);
  store_exec(fmt::format("UPDATE goals SET title='Ship the red panel',revision=revision+1 WHERE id='{}'",
                         tid("G1")));
  extend(21);
  const std::string extended = dump();
  EXPECT_NE(extended.find("painted"), std::string::npos);
  EXPECT_NE(extended.find("Ship the red panel"), std::string::npos);
  EXPECT_EQ(store_int("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'panel'"), 42);
  store_exec("INSERT INTO search_fts(search_fts) VALUES('integrity-check')");

  // The same documents as a rebuild from nothing.
  store_exec("UPDATE search_state SET policy_version=7");
  refresh_ok();
  EXPECT_EQ(dump(), extended);
  EXPECT_EQ(store_int("SELECT count(*) FROM search_fts WHERE search_fts MATCH 'panel'"), 42);

  // The next extension costs the same whatever the log held before it.
  store_exec("UPDATE search_state SET policy_version=7");
  ASSERT_TRUE(refresh_search_index(store_, p_, 21, false, unreviewed_checks()));
  add_event("N2", "work.progressed", "panel dried", "{}", 22);
  const int64_t steps = extend(22);
  for (int i = 0; i < 400; ++i) add_event(fmt::format("F{:03}", i), "note.added", "old note", "{}", 21);
  store_exec("UPDATE search_state SET policy_version=7");
  ASSERT_TRUE(refresh_search_index(store_, p_, 22, false, unreviewed_checks()));
  add_event("N3", "work.progressed", "panel hung", "{}", 23);
  // A cross-checked build rebuilds beside every extension, whose steps grow with the log.
  if constexpr (!core::kCrossCheck) {
    EXPECT_EQ(extend(23), steps);
  }
}

// Each change a later revision can bring to a record's row, extended onto an
// index of the earlier revision: the documents of a rebuild from nothing, and
// every document whose row did not change kept as it was.
TEST_F(SearchIndexTest, AnExtensionRewritesTheDocumentsOfChangedRowsOnly) {
  store_exec("UPDATE sources SET revision=1");
  add_projected("goals", "G1", "G-1", "Goal kept");
  add_projected("goals", "G2", "G-2", "Goal retitled");
  add_projected("rules", "R1", "R-1", "Rule retired", "gone");
  add_projected("plans", "PN1", "PN-1", "Plan reprojected");
  add_projected("decisions", "D1", "D-1", "Decision revived", "revived", "SRC", 0);
  add_projected("work_items", "W2", "W2", "Item of a stale source", "stale");
  add_projected("work_items", "W3", "ghp_abcdefghijklmnopqrstuvwxyz0123", "Screened out", "by its key");
  add_evidence("V1", "EV-1", "test_run", "runtime evidence kept");
  add_evidence("V2", "EV-2", "review", "runtime evidence relevelled");
  add_event("E1", "note.added", "first note");
  const auto dump = [&] {
    return store_text(
        "SELECT group_concat(d,'|') FROM (SELECT kind||','||entity_id||','||external_key||','||title||','||"
        "summary||','||terms||','||coalesce(status,'-')||','||coalesce(work_item_key,'-')||','||"
        "coalesce(source_ref_json,'-')||','||revision AS d FROM search_documents ORDER BY kind,entity_id)");
  };
  const auto rowid_of = [&](std::string_view tag) {
    return store_int(fmt::format("SELECT rowid FROM search_documents WHERE entity_id='{}'", tid(tag)));
  };
  refresh_ok();
  ASSERT_EQ(documents(), 9);  // W3 is screened out by its key, D1 inactive

  // An event-only write rewrites nothing but adds the event.
  const auto rowids = [&] {
    return store_text("SELECT group_concat(r,',') FROM (SELECT rowid AS r FROM search_documents ORDER BY r)");
  };
  const std::string held = rowids();
  add_event("E2", "note.added", "second note", "{}", 21);
  ASSERT_TRUE(refresh_search_index(store_, p_, 21, false, unreviewed_checks()));
  EXPECT_EQ(rowids(), held + ",10");

  const int64_t kept_goal = rowid_of("G1");
  const int64_t kept_evidence = rowid_of("V1");
  const int64_t kept_work = rowid_of("W1");
  const std::string newer_ref = R"({"source_id":")" + tid("SRC") +
                                R"(","locator":"SRC.md","source_revision":2,"source_fingerprint":"g"})";
  for (const std::string& change : {
           fmt::format("UPDATE goals SET title='Goal with a new title',revision=4 WHERE id='{}'", tid("G2")),
           fmt::format("UPDATE rules SET active=0 WHERE id='{}'", tid("R1")),
           fmt::format("UPDATE plans SET source_ref_json='{}' WHERE id='{}'", newer_ref, tid("PN1")),
           fmt::format("UPDATE decisions SET active=1,revision=4 WHERE id='{}'", tid("D1")),
           fmt::format("UPDATE work_items SET source_revision=0 WHERE id='{}'", tid("W2")),
           fmt::format("UPDATE evidence SET level='locally_verified',revision=2 WHERE id='{}'", tid("V2")),
       })
    store_exec(change);
  add_projected("goals", "G3", "G-3", "Goal added");
  // The source's events name it: only its rows are compared with their documents.
  const std::string named = R"({"source_id":")" + tid("SRC") + R"("})";
  add_event("E3", "source.projected", "Source projection committed", named, 22);
  ASSERT_TRUE(refresh_search_index(store_, p_, 22, false, unreviewed_checks()));
  store_exec("INSERT INTO search_fts(search_fts,rank) VALUES('integrity-check',1)");
  const std::string extended = dump();
  for (std::string_view expected :
       {"Goal with a new title", "Goal added", "locally_verified", "revived", "\"g\""})
    EXPECT_NE(extended.find(expected), std::string::npos) << expected;
  EXPECT_EQ(extended.find("Rule retired"), std::string::npos);
  EXPECT_EQ(rowid_of("G1"), kept_goal);
  EXPECT_EQ(rowid_of("V1"), kept_evidence);
  EXPECT_EQ(rowid_of("W1"), kept_work);
  EXPECT_GT(rowid_of("W2"), kept_work);  // its source no longer stands at the version that projected it

  // A source retired: its documents go. Then one back under an event that
  // names no source, which compares every row.
  store_exec(fmt::format("UPDATE sources SET active=0 WHERE id='{}'", tid("SRC")));
  add_event("E4", "source.retired", "Source retired", named, 23);
  ASSERT_TRUE(refresh_search_index(store_, p_, 23, false, unreviewed_checks()));
  const std::string retired = dump();
  EXPECT_EQ(retired.find("Goal kept"), std::string::npos);
  EXPECT_NE(retired.find("runtime evidence kept"), std::string::npos);

  // The same documents as a rebuild from nothing, at each step.
  store_exec("UPDATE search_state SET policy_version=7");
  ASSERT_TRUE(refresh_search_index(store_, p_, 23, false, unreviewed_checks()));
  EXPECT_EQ(dump(), retired);
  store_exec(fmt::format("UPDATE sources SET active=1 WHERE id='{}'", tid("SRC")));
  add_event("E5", "source.registered", "Source registered", "{}", 24);
  ASSERT_TRUE(refresh_search_index(store_, p_, 24, false, unreviewed_checks()));
  const std::string restored = dump();
  store_exec("UPDATE search_state SET policy_version=7");
  ASSERT_TRUE(refresh_search_index(store_, p_, 24, false, unreviewed_checks()));
  EXPECT_EQ(dump(), restored);
  EXPECT_NE(restored.find("Goal kept"), std::string::npos);
}

}  // namespace
}  // namespace kiv::store::search
