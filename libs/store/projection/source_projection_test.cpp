/*
 * Runs source projection against a real store file and judges it by the rows and events it leaves,
 * mostly read back with plain SQL. The fixture registers one project and one source, and its
 * helpers build catalogs whose provenance names that source's next revision. A successful
 * projection therefore has to be copied back into the fixture's source before the next catalog is
 * built. The tests cover both entry forms, the JSON value and the typed catalog, through sequences
 * of edits, refusals, content reviews and workstream declarations. Many steps build on the rows
 * and revisions left by the step before, so their order matters.
 */
#include "store/projection/source_projection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "store/content_review/source_review.hpp"
#include "store/projection/projected_query.hpp"
#include "store/records/row_provenance.hpp"
#include "store/sources/project_registration.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/testing/schema_fixtures.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/workstream/catalog_reads.hpp"

namespace kiv::store::projection {
namespace {

using testing::id26;

// Shared state for the tests: an open store, its project and the source row as last projected. The
// record builders read `source_` at the moment they are called, so build a record after the
// projection it follows and before the one it is meant for.
class SourceProjectionTest : public testing::StoreFileTest {
 protected:
  // A failed ASSERT here ends the setup and keeps the test body from running, so the tests can
  // rely on `project_` being filled. `add_source` needs `project_.id`, which is why the source is
  // registered last.
  void SetUp() override {
    StoreFileTest::SetUp();
    std::filesystem::create_directory(dir_.path() / "project");
    store_ = open_write();
    auto project = sources::init_project(store_, dir_.path() / "project", "kiv", "Kiv");
    ASSERT_TRUE(project);
    project_ = *project;
    source_ = add_source("file://ledger.md");
  }
  // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. A failed
  // registration is therefore reported and an empty Source handed back, and the test goes on.
  Source add_source(const std::string& locator) {
    auto s = sources::register_source(store_, project_.id, {"ledger", "primary", locator, "markdown", "md"});
    EXPECT_TRUE(s) << s.error().text;
    return s ? *s : Source{};
  }
  // The provenance a record of `source` names for its next projection.
  static core::Json ref(const Source& source, const std::string& fingerprint) {
    // The revision named is one above the source's, because a projection raises the source's
    // revision by one and requires its records to name the result. A source just registered at 0
    // needs records that say 1; after that projection they must say 2.
    return core::Json::object({{"source_id", source.id},
                               {"locator", source.locator},
                               {"source_revision", source.revision + 1},
                               {"source_fingerprint", fingerprint},
                               {"pointer", nullptr},
                               {"start_line", nullptr},
                               {"end_line", nullptr},
                               {"section_fingerprint", nullptr}});
  }
  // The id is derived from the key, so declaring a key again gives the same identity and is not
  // refused as a different record. The declared revision is 1 every time: the stored one comes
  // from comparing the record with its row, which is why a test can expect 2 or 3 from a goal that
  // says 1.
  core::Json goal(const std::string& key, const std::string& title, const std::string& fp) const {
    return core::Json::object({{"id", id26("0G" + key)},
                               {"external_key", key},
                               {"revision", 1},
                               {"source_ref", ref(source_, fp)},
                               {"title", title},
                               {"status", "active"},
                               {"priority", nullptr},
                               {"success_criteria", core::Json::array()}});
  }
  // The edge starts at goal g1 and its id depends on the target alone. Edges from another goal to
  // the same target would share an id, so a test that needs them has to set its own id and
  // `from_key`.
  core::Json edge(const std::string& to, bool required, const std::string& fp) const {
    return core::Json::object({{"id", id26("0E" + to)},
                               {"project_id", project_.id},
                               {"from_kind", "goal"},
                               {"from_key", "g1"},
                               {"relation", "depends_on"},
                               {"to_kind", "goal"},
                               {"to_key", to},
                               {"required", required},
                               {"source_ref", ref(source_, fp)}});
  }
  // A declared record (or edge) as its row stores it: its provenance follows its source.
  static core::Json as_stored(core::Json declared) {
    // Puts a declared provenance in the form rows hold, so that expected and stored records can be
    // compared directly. It works on its own copy, and the caller's record keeps the snapshot it
    // named.
    records::make_stored_provenance(declared["source_ref"]);
    return declared;
  }
  // Builds the smallest complete catalog around the given goals and edges. Tests that need other
  // kinds overwrite the empty lists afterwards.
  static core::Json catalog(core::Json goals, core::Json edges = core::Json::array()) {
    core::Json c = core::Json::object();
    // The lists have to be present even when empty: a catalog without "plans" is refused with
    // "missing projection batch", as the refusal test checks.
    for (const char* list : {"plans", "rules", "work_items", "decisions", "evidence"})
      c[list] = core::Json::array();
    c["goals"] = std::move(goals);
    c["edges"] = std::move(edges);
    c["warnings"] = core::Json::array({"one warning"});
    return c;
  }
  // Projects the JSON form without a content review and moves `source_` on only when that
  // succeeds. After a refusal `source_` is still the row from before the call, so a test that goes
  // on from there may have to reload it to see the stale mark.
  core::Result<Source> project(const std::string& fp, const core::Json& c) {
    auto r = project_source_inner(store_, source_, fp, c, std::nullopt);
    if (r) source_ = *r;
    return r;
  }
  // Reads the project's event counter. It needs no WHERE since the fixture creates a single
  // project. Comparing it before and after a call shows how many events the call appended, because
  // each event takes one project revision.
  int64_t revision() { return raw_int("SELECT project_revision FROM projects"); }
  int64_t goal_revision(const std::string& key) {
    return raw_int("SELECT revision FROM goals WHERE external_key='" + key + "'");
  }
  // Orders by project revision, the order in which events were appended, so the first row is the
  // newest event.
  std::string last_event_type() {
    auto c = raw_text("SELECT event_type FROM events ORDER BY project_revision DESC LIMIT 1");
    return c;
  }
  // Reads through a second, read-only connection to the store file, so it sees what was committed
  // and not what an open transaction still holds. A failed query is reported together with its SQL
  // and gives an empty string.
  std::string raw_text(const std::string& sql) {
    auto c = sqlite::Connection::open(db_.native(), SQLITE_OPEN_READONLY);
    auto v = c->template query_value<std::string>(sql);
    EXPECT_TRUE(v) << sql;
    return v ? *v : "";
  }

  opening::StoreHandle store_;
  sources::ProjectRecord project_;
  Source source_;
};

// Three distinct fingerprints of the usual length, 64 digits after the prefix. They are picked,
// not computed from any content: without a review, the projection compares them with the stored
// fingerprint and the one in the records. Tests with a content review need a real digest instead.
const std::string kFp1 = "sha256:" + std::string(64, '1');
const std::string kFp2 = "sha256:" + std::string(64, '2');
const std::string kFp3 = "sha256:" + std::string(64, '3');

// Follows one source through five calls, four of which write, so its revision ends at 4. Goal g2
// shows the revision rules: 1 when added, 2 when its title changes, still 2 while inactive, and 3
// when it is declared again.
TEST_F(SourceProjectionTest, KeepsUnchangedRecordsAndRecordsWhatChanged) {
  const int64_t start = revision();
  auto first = project(kFp1, catalog(core::Json::array({goal("g1", "One", kFp1), goal("g2", "Two", kFp1)}),
                                     core::Json::array({edge("g2", true, kFp1)})));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->freshness, core::SourceFreshness::Fresh);
  EXPECT_EQ(first->fingerprint, kFp1);
  EXPECT_EQ(revision(), start + 1);  // a stale source needs no freshness event
  EXPECT_EQ(last_event_type(), "source.projected");
  // Two goals and one edge make three changes. The list puts the edge before the goals, so index 0
  // is the edge and index 1 a goal.
  EXPECT_EQ(raw_int("SELECT count(*) FROM events WHERE event_type='source.projected' AND "
                    "json_array_length(payload_json,'$.changes')=3 AND "
                    "json_extract(payload_json,'$.changes[0].kind')='edges' AND "
                    "json_extract(payload_json,'$.changes[1].action')='added' AND "
                    "json_extract(payload_json,'$.source_revision')=1"),
            1);
  EXPECT_EQ(goal_revision("g1"), 1);

  // The same fingerprint and review state write nothing.
  ASSERT_TRUE(project(kFp1, catalog(core::Json::array())));
  EXPECT_EQ(revision(), start + 1);

  // New snapshot: g1 only re-declared (new provenance), g2 changed, the edge's
  // `required` changed, a third goal added.
  auto second = project(kFp2, catalog(core::Json::array({goal("g1", "One", kFp2), goal("g2", "Two!", kFp2),
                                                         goal("g3", "Three", kFp2)}),
                                      core::Json::array({edge("g2", false, kFp2)})));
  ASSERT_TRUE(second) << second.error().text;
  // The first projection left the counter at start + 1. This one appends two events, the freshness
  // change and then the projection, which gives start + 3.
  EXPECT_EQ(revision(), start + 3);  // marked stale first, then projected
  EXPECT_EQ(raw_int("SELECT count(*) FROM events WHERE event_type='source.freshness_changed'"), 1);
  EXPECT_EQ(second->revision, 2u);
  EXPECT_EQ(goal_revision("g1"), 1);
  EXPECT_EQ(goal_revision("g2"), 2);
  EXPECT_EQ(raw_int("SELECT revision FROM edges"), 2);
  // A `source_revision` of 0 marks a row that follows its source instead of naming a revision
  // itself. The revision inside the payload has to equal the column too, since readers may use
  // either.
  EXPECT_EQ(raw_int("SELECT count(*) FROM goals WHERE updated_at>0 AND source_revision=0 AND "
                    "json_extract(payload_json,'$.revision')=revision"),
            3);

  // A dropped record stays, inactive, and is listed removed; declared again it comes back raised.
  ASSERT_TRUE(project(kFp3, catalog(core::Json::array({goal("g1", "One", kFp3)}))));
  // Goals g2 and g3 are left out of this snapshot, and so is the edge. Together they are the three
  // removals in the event below; g1 did not change and is not listed.
  EXPECT_EQ(raw_int("SELECT count(*) FROM goals WHERE active=0"), 2);
  EXPECT_EQ(raw_int("SELECT active FROM edges"), 0);
  EXPECT_EQ(raw_int("SELECT count(*) FROM events WHERE event_type='source.projected' AND "
                    "json_extract(payload_json,'$.source_revision')=3 AND "
                    "json_array_length(payload_json,'$.changes')=3 AND "
                    "json_extract(payload_json,'$.changes[1].action')='removed'"),
            1);
  // Going back to the first fingerprint is not a repeat, because the comparison is with the
  // fingerprint stored last, which is now the third. The title "Two!" equals the one in g2's
  // inactive row, so the step from 2 to 3 comes from the return alone, and the event lists it as
  // added.
  ASSERT_TRUE(project(kFp1, catalog(core::Json::array({goal("g1", "One", kFp1), goal("g2", "Two!", kFp1)}))));
  EXPECT_EQ(goal_revision("g2"), 3);
  EXPECT_EQ(raw_int("SELECT count(*) FROM events WHERE json_extract(payload_json,'$.source_revision')=4 AND "
                    "json_extract(payload_json,'$.changes[0].action')='added' AND "
                    "json_extract(payload_json,'$.changes[0].after_revision')=3"),
            1);

  // Two payloads, for g1 and g2: the row of g3 still exists but is inactive, and the list covers
  // active rows.
  auto payloads = list_source_payloads(store_, source_, ProjectedKind::Goal);
  ASSERT_TRUE(payloads);
  EXPECT_EQ(payloads->size(), 2u);
  auto warnings = sources::latest_source_warnings(store_, source_);
  ASSERT_TRUE(warnings);
  EXPECT_EQ(*warnings, std::vector<std::string>{"one warning"});
  // Asks for the time of source revision 4, the fourth projection that wrote. The first check is
  // that the lookup worked, the second that it found a time.
  auto when = sources::projection_time(store_, project_.id, source_.id, 4);
  ASSERT_TRUE(when);
  EXPECT_TRUE(*when);
}

// What a projection leaves is what projecting its catalog from nothing would
// store, whatever edits came before: the source's active rows are the
// catalog's records and edges, each with the catalog's content and its
// provenance as SQLite reads it from the record, following its source (so
// read back with this snapshot's), and a revision that moved only where the
// content did.
TEST_F(SourceProjectionTest, EveryEditShapeLeavesWhatTheCatalogAloneGives) {
  // A pointer with a quote, a backslash, a control character and non-ASCII
  // text: its stored form must be the one SQLite extracts from the record.
  auto provenance = [&](const std::string& fp, const std::string& key) {
    core::Json r = ref(source_, fp);
    r["pointer"] = "/goals/" + key + "/\"q\\\u0001\xc3\xa9";
    return r;
  };
  auto goal_of = [&](const std::string& key, const std::string& title, const std::string& fp) {
    core::Json g = goal(key, title, fp);
    g["source_ref"] = provenance(fp, key);
    return g;
  };
  // The fixture's edge ids depend on the target alone, but here g1>g3 and g2>g3 exist together.
  // Both ends go into the id so that the two stay separate records.
  auto edge_of = [&](const std::string& from, const std::string& to, bool required, const std::string& fp) {
    core::Json e = edge(to, required, fp);
    e["id"] = id26("0E" + from + to);
    e["from_key"] = from;
    e["source_ref"] = provenance(fp, from + "/" + to);
    return e;
  };
  // Only the summary and the snapshot vary between calls. The row's revision therefore moves
  // exactly when the summary does, from 1 to 2 over the whole run.
  auto evidence_of = [&](const std::string& summary, const std::string& fp) {
    return core::Json::object({{"id", id26("0Ve1")},
                               {"external_key", "e1"},
                               {"revision", 1},
                               {"source_ref", provenance(fp, "e1")},
                               {"project_id", project_.id},
                               {"work_item_id", nullptr},
                               {"evidence_type", "test"},
                               {"level", "implemented"},
                               {"summary", summary},
                               {"locator", "ci"},
                               {"sha256", nullptr},
                               {"source_sha", nullptr},
                               {"command", "ctest"},
                               {"scope", core::Json::array()},
                               {"branch_id", nullptr},
                               {"verified_at", 12}});
  };
  struct Goal {
    std::string key, title;
  };
  struct Edge {
    std::string from, to;
    bool required;
  };
  // One catalog of the sequence and the revisions expected after it. The maps also list rows
  // dropped in earlier shapes, because rows are never deleted; their sizes double as the expected
  // number of rows in each table.
  struct Shape {
    std::string name;
    std::vector<Goal> goals;
    std::vector<Edge> edges;
    std::string evidence;
    std::map<std::string, int64_t> goal_revisions;  // of every goal row, active or not
    std::map<std::string, int64_t> edge_revisions;  // by from>to
  };
  // The shapes run in order against one store, so the expected revisions add up over the list and
  // a shape inserted in the middle changes those after it. Edge g1>g2 is an example: 1 at first, 2
  // once it is optional, still 2 while dropped, 3 when declared again. A renamed goal (g3 to g3b)
  // or a retargeted edge counts as a new row at 1, and the old row stays inactive at its last
  // revision.
  const std::vector<Shape> shapes = {
      {"first",
       {{"g1", "One"}, {"g2", "Two"}, {"g3", "Three"}},
       {{"g1", "g2", true}, {"g2", "g3", true}},
       "passes",
       {{"g1", 1}, {"g2", 1}, {"g3", 1}},
       {{"g1>g2", 1}, {"g2>g3", 1}}},
      {"one field changed",
       {{"g1", "One"}, {"g2", "Two!"}, {"g3", "Three"}},
       {{"g1", "g2", true}, {"g2", "g3", true}},
       "passes",
       {{"g1", 1}, {"g2", 2}, {"g3", 1}},
       {{"g1>g2", 1}, {"g2>g3", 1}}},
      {"nothing changed but the snapshot",
       {{"g1", "One"}, {"g2", "Two!"}, {"g3", "Three"}},
       {{"g1", "g2", true}, {"g2", "g3", true}},
       "passes",
       {{"g1", 1}, {"g2", 2}, {"g3", 1}},
       {{"g1>g2", 1}, {"g2>g3", 1}}},
      {"edge added, edge made optional, evidence changed",
       {{"g1", "One"}, {"g2", "Two!"}, {"g3", "Three"}},
       {{"g1", "g2", false}, {"g2", "g3", true}, {"g1", "g3", true}},
       "passes again",
       {{"g1", 1}, {"g2", 2}, {"g3", 1}},
       {{"g1>g2", 2}, {"g2>g3", 1}, {"g1>g3", 1}}},
      {"edge retargeted and one removed",
       {{"g1", "One"}, {"g2", "Two!"}, {"g3", "Three"}},
       {{"g1", "g2", false}, {"g2", "g1", true}},
       "passes again",
       {{"g1", 1}, {"g2", 2}, {"g3", 1}},
       {{"g1>g2", 2}, {"g2>g3", 1}, {"g1>g3", 1}, {"g2>g1", 1}}},
      {"record added, record removed, record renamed",
       {{"g1", "One"}, {"g3b", "Three"}, {"g4", "Four"}},
       {{"g1", "g3b", true}},
       "passes again",
       {{"g1", 1}, {"g2", 2}, {"g3", 1}, {"g3b", 1}, {"g4", 1}},
       {{"g1>g2", 2}, {"g2>g3", 1}, {"g1>g3", 1}, {"g2>g1", 1}, {"g1>g3b", 1}}},
      {"a removed record and edge declared again",
       {{"g1", "One"}, {"g2", "Two!"}, {"g3b", "Three"}, {"g4", "Four"}},
       {{"g1", "g3b", true}, {"g1", "g2", false}},
       "passes again",
       {{"g1", 1}, {"g2", 3}, {"g3", 1}, {"g3b", 1}, {"g4", 1}},
       {{"g1>g2", 3}, {"g2>g3", 1}, {"g1>g3", 1}, {"g2>g1", 1}, {"g1>g3b", 1}}},
      {"file replaced whole",
       {{"x1", "Ex one"}, {"x2", "Ex two"}},
       {{"x1", "x2", true}},
       "",
       {{"g1", 1}, {"g2", 3}, {"g3", 1}, {"g3b", 1}, {"g4", 1}, {"x1", 1}, {"x2", 1}},
       {{"g1>g2", 3}, {"g2>g3", 1}, {"g1>g3", 1}, {"g2>g1", 1}, {"g1>g3b", 1}, {"x1>x2", 1}}},
  };
  // Lets SQLite take the provenance out of the record's text, so the expected string has SQLite's
  // own escaping of the odd pointer. The record is placed in a quoted SQL literal, so test data
  // passed here must not contain a single quote.
  auto extracted = [&](const core::Json& declared) {
    return raw_text("SELECT json_extract('" + core::json::compact(as_stored(declared)) + "','$.source_ref')");
  };
  int n = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // Gives each shape a new fingerprint; a repeated one would make the projection a no-op. The 63
    // zeros and one digit make 64 characters, which holds for up to nine shapes.
    const std::string fp = "sha256:" + std::string(63, '0') + std::to_string(++n);
    core::Json goals = core::Json::array(), edges = core::Json::array();
    for (const Goal& g : shape.goals) goals.push_back(goal_of(g.key, g.title, fp));
    for (const Edge& e : shape.edges) edges.push_back(edge_of(e.from, e.to, e.required, fp));
    core::Json c = catalog(goals, edges);
    // Built before the projection, while `source_` still has the old revision. Built afterwards,
    // it would name the revision after this snapshot's and would not match the row it is compared
    // with.
    const core::Json evidence = evidence_of(shape.evidence, fp);
    if (!shape.evidence.empty()) c["evidence"] = core::Json::array({evidence});
    ASSERT_TRUE(project(fp, c));
    // Read after the projection, so this is the revision just given to the source: 1 for the first
    // shape, 8 for the last.
    const auto revision = static_cast<int64_t>(source_.revision);

    EXPECT_EQ(raw_int("SELECT count(*) FROM goals WHERE active=1"), static_cast<int64_t>(goals.size()));
    for (const core::Json& g : goals) {
      const std::string key = g["external_key"];
      const std::string where = " FROM goals WHERE active=1 AND external_key='" + key + "'";
      core::Json stored = core::Json::parse(raw_text("SELECT payload_json" + where));
      core::Json declared = g;
      // The declared record says revision 1 whatever the row has reached, so the number is taken
      // from the row to compare the rest of the content. The number itself is checked against
      // `goal_revisions` below.
      declared["revision"] = stored["revision"];
      EXPECT_EQ(stored, as_stored(declared)) << key;
      EXPECT_EQ(raw_text("SELECT source_ref_json" + where), extracted(g)) << key;
      // The same facts are held both in columns and in the payload. This ties them together: the
      // provenance column to the payload's, the title column to the declared title, and the
      // revision column to the payload's revision.
      EXPECT_EQ(raw_int("SELECT count(*)" + where + " AND source_revision=0" +
                        " AND source_ref_json=json_extract(payload_json,'$.source_ref') AND title='" +
                        std::string(g["title"]) + "' AND revision=json_extract(payload_json,'$.revision')"),
                1)
          << key;
    }
    for (const auto& [key, expected] : shape.goal_revisions) EXPECT_EQ(goal_revision(key), expected) << key;
    // Counts inactive rows as well, so a row that was deleted or written twice shows up here even
    // when the active ones look right.
    EXPECT_EQ(raw_int("SELECT count(*) FROM goals"), static_cast<int64_t>(shape.goal_revisions.size()));
    // Read back, each names this snapshot, as declared.
    auto read = query_projected_objects(store_.connection, project_.id, core::EntityKind::Goal);
    ASSERT_TRUE(read) << read.error().text;
    ASSERT_EQ(read->size(), goals.size());
    // Rows are compared by position, so a shape has to list its goals in the order the query
    // returns them. The lists above all run in ascending key order.
    for (size_t i = 0; i < goals.size(); ++i)
      EXPECT_EQ((*read)[i].record["source_ref"], goals[i]["source_ref"]);
    // A goal the source no longer declares keeps naming the snapshot that declared it last.
    EXPECT_EQ(raw_int("SELECT count(*) FROM goals WHERE active=0 AND (source_revision=0 OR "
                      "source_revision>=" +
                      std::to_string(revision) + ")"),
              0);

    EXPECT_EQ(raw_int("SELECT count(*) FROM edges WHERE active=1"), static_cast<int64_t>(edges.size()));
    for (const core::Json& e : edges) {
      const std::string from = e["from_key"], to = e["to_key"];
      const std::string where =
          " FROM edges WHERE active=1 AND from_key='" + from + "' AND to_key='" + to + "'";
      EXPECT_EQ(raw_text("SELECT source_ref_json" + where), extracted(e)) << from << ">" << to;
      EXPECT_EQ(raw_int("SELECT count(*)" + where + " AND source_revision=0" + " AND required=" +
                        (e["required"].get<bool>() ? "1" : "0") + " AND id='" + std::string(e["id"]) + "'"),
                1)
          << from << ">" << to;
    }
    // The map's key is split at the first '>': "g1>g3b" gives from g1 and to g3b. The lookup does
    // not filter on `active`, so edges dropped earlier are checked as well.
    for (const auto& [name, expected] : shape.edge_revisions) {
      const std::string from = name.substr(0, name.find('>')), to = name.substr(name.find('>') + 1);
      EXPECT_EQ(raw_int("SELECT revision FROM edges WHERE from_key='" + from + "' AND to_key='" + to + "'"),
                expected)
          << name;
    }
    EXPECT_EQ(raw_int("SELECT count(*) FROM edges"), static_cast<int64_t>(shape.edge_revisions.size()));

    if (shape.evidence.empty()) {
      EXPECT_EQ(raw_int("SELECT count(*) FROM evidence WHERE active=1"), 0);
    } else {
      EXPECT_EQ(raw_text("SELECT source_ref_json FROM evidence WHERE active=1"), extracted(evidence));
      EXPECT_EQ(raw_int("SELECT count(*) FROM evidence WHERE active=1 AND summary='" + shape.evidence +
                        "' AND source_revision=0" +
                        " AND source_ref_json=json_extract(payload_json,'$.source_ref')"),
                1);
    }
  }
  // A single value is enough because evidence e1 keeps one row throughout. The last shape, without
  // evidence, deactivates it and does not raise its revision.
  EXPECT_EQ(raw_int("SELECT revision FROM evidence"), 2);  // changed once, then removed
}

// A snapshot that changes one record writes that record's row alone: every
// other row, edge and its update time stay byte for byte, and each still reads
// back with the new snapshot's revision and fingerprint, composed from the
// source's row.
TEST_F(SourceProjectionTest, AProjectionWritesOnlyTheRowsWhoseRecordsChanged) {
  // Puts all goal rows into one string, in key order and separated by '|'. The provenance, the
  // row's own source revision and its update time are included, so a row rewritten with the same
  // content can be noticed by its time.
  auto rows = [&] {
    return raw_text(
        "SELECT group_concat(external_key||':'||payload_json||source_ref_json||source_revision||':'||"
        "updated_at,'|') FROM (SELECT * FROM goals ORDER BY external_key)");
  };
  auto edges = [&] {
    return raw_text("SELECT group_concat(to_key||source_ref_json||source_revision||revision,'|') FROM edges");
  };
  ASSERT_TRUE(project(kFp1, catalog(core::Json::array({goal("g1", "One", kFp1), goal("g2", "Two", kFp1),
                                                       goal("g3", "Three", kFp1)}),
                                    core::Json::array({edge("g2", true, kFp1), edge("g3", true, kFp1)}))));
  // Taken before the second projection, as the state that the untouched rows must still have after
  // it.
  const std::string goals_before = rows(), edges_before = edges();
  const std::string g2_before = raw_text("SELECT payload_json FROM goals WHERE external_key='g2'");

  ASSERT_TRUE(project(kFp2, catalog(core::Json::array({goal("g1", "One", kFp2), goal("g2", "Two!", kFp2),
                                                       goal("g3", "Three", kFp2)}),
                                    core::Json::array({edge("g2", true, kFp2), edge("g3", true, kFp2)}))));
  // Both edges are declared again with new provenance and nothing else changed, so their rows must
  // not differ in a single character, even though the source has moved to a new fingerprint.
  EXPECT_EQ(edges(), edges_before);
  EXPECT_NE(raw_text("SELECT payload_json FROM goals WHERE external_key='g2'"), g2_before);
  // Every row but g2's as it was.
  auto without_g2 = [](const std::string& all) {
    std::string out;
    size_t at = 0;
    while (at <= all.size()) {
      const size_t end = std::min(all.find('|', at), all.size());
      if (all.compare(at, 3, "g2:") != 0) out += all.substr(at, end - at) + "|";
      at = end + 1;
    }
    return out;
  };
  EXPECT_EQ(without_g2(rows()), without_g2(goals_before));

  auto read = query_projected_goals(store_.connection, project_.id);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->size(), 3u);
  // The rows of g1 and g3 were not written, yet they have to read as revision 2 with the second
  // fingerprint. The reader can only get these from the source's row, which is what makes leaving
  // the rows alone correct.
  for (const auto& row : *read) {
    EXPECT_EQ(row.record.meta.source_ref.source_revision, 2u) << row.record.meta.external_key;
    EXPECT_EQ(row.record.meta.source_ref.source_fingerprint, kFp2) << row.record.meta.external_key;
  }
  EXPECT_EQ(read->at(1).record.meta.revision, 2u);
  // The payload texts are a second way to read the same rows and have to fill in the provenance
  // just as the typed query does.
  auto payloads = list_source_payloads(store_, source_, ProjectedKind::Goal);
  ASSERT_TRUE(payloads);
  for (const std::string& text : *payloads) {
    const core::Json payload = core::Json::parse(text);
    EXPECT_EQ(payload["source_ref"]["source_revision"], 2);
    EXPECT_EQ(payload["source_ref"]["source_fingerprint"], kFp2);
  }
}

// Rows that hold their source's revision and fingerprint themselves, as an
// earlier release wrote every row, read as they are; the next projection of
// their source makes them follow it, and they read the same again.
TEST_F(SourceProjectionTest, RowsHoldingTheirOwnProvenanceReadAsTheyAre) {
  ASSERT_TRUE(project(kFp1, catalog(core::Json::array({goal("g1", "One", kFp1), goal("g2", "Two", kFp1)}),
                                    core::Json::array({edge("g2", true, kFp1)}))));
  // Turns following rows into rows that carry their own provenance. A goal holds it in three
  // places, the column, `source_ref_json` and the payload, and an edge in the first two; all are
  // set together so that each row stays consistent.
  ASSERT_TRUE(store_.connection.exec(
      "UPDATE goals SET source_revision=1,source_ref_json=json_set(source_ref_json,'$.source_fingerprint',"
      "'" +
      kFp1 +
      "','$.source_revision',1),payload_json=json_set(payload_json,"
      "'$.source_ref.source_fingerprint','" +
      kFp1 +
      "','$.source_ref.source_revision',1);"
      "UPDATE edges SET source_revision=1,source_ref_json=json_set(source_ref_json,'$.source_fingerprint',"
      "'" +
      kFp1 + "','$.source_revision',1)"));
  auto read = query_projected_objects(store_.connection, project_.id, core::EntityKind::Goal);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->size(), 2u);
  // `ref` adds one to the revision it is given, so a Source left at revision 0 stands for
  // provenance at revision 1, the value just written into the rows.
  EXPECT_EQ(read->at(0).record["source_ref"],
            ref(Source{.id = source_.id, .locator = source_.locator}, kFp1));

  ASSERT_TRUE(project(kFp2, catalog(core::Json::array({goal("g1", "One", kFp2), goal("g2", "Two", kFp2)}),
                                    core::Json::array({edge("g2", true, kFp2)}))));
  // The records are unchanged, but their rows still have to be written once so that they follow
  // the source again. That is not a change of content, so g1 stays at revision 1 below.
  EXPECT_EQ(raw_int("SELECT count(*) FROM goals WHERE source_revision=0"), 2);
  EXPECT_EQ(raw_int("SELECT count(*) FROM edges WHERE source_revision=0"), 1);
  EXPECT_EQ(goal_revision("g1"), 1);
  read = query_projected_objects(store_.connection, project_.id, core::EntityKind::Goal);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->at(0).record["source_ref"],
            ref(Source{.id = source_.id, .locator = source_.locator, .revision = 1}, kFp2));
}

// A change that moves a source's revision without projecting it leaves each
// of its rows naming the revision and fingerprint it was projected with, as
// it does a row the source no longer declares.
TEST_F(SourceProjectionTest, ARevisionMovedWithoutAProjectionLeavesTheRowsAsProjected) {
  ASSERT_TRUE(project(kFp1, catalog(core::Json::array({goal("g1", "One", kFp1), goal("g2", "Two", kFp1)}),
                                    core::Json::array({edge("g2", true, kFp1)}))));
  // Leaves out g2 and the edge and keeps g1. That gives the two situations to compare: rows that
  // were dropped and a row that is still active.
  ASSERT_TRUE(project(kFp2, catalog(core::Json::array({goal("g1", "One", kFp2)}))));
  // Dropped by the second snapshot: it names the first.
  EXPECT_EQ(
      raw_int("SELECT count(*) FROM goals WHERE external_key='g2' AND active=0 AND source_revision=1 AND "
              "json_extract(payload_json,'$.source_ref.source_revision')=1 AND "
              "json_extract(payload_json,'$.source_ref.source_fingerprint')='" +
              kFp1 + "'"),
      1);
  EXPECT_EQ(raw_int("SELECT count(*) FROM edges WHERE active=0 AND source_revision=1 AND "
                    "json_extract(source_ref_json,'$.source_fingerprint')='" +
                    kFp1 + "'"),
            1);

  // Registered anew in another role: the source's revision moves to 3, its row stays at 2.
  auto again = sources::register_source(store_, project_.id,
                                        {"ledger", "supporting", source_.locator, "markdown", "md"});
  ASSERT_TRUE(again) << again.error().text;
  ASSERT_EQ(again->revision, 3u);
  // While it followed its source, g1 held 0 here. It has to be pinned to revision 2 and the second
  // fingerprint when the source moves on; otherwise it would read as revision 3, a revision no
  // projection ever gave it.
  EXPECT_EQ(
      raw_int("SELECT count(*) FROM goals WHERE external_key='g1' AND active=1 AND source_revision=2 AND "
              "json_extract(payload_json,'$.source_ref.source_fingerprint')='" +
              kFp2 +
              "' AND "
              "json_extract(source_ref_json,'$.source_revision')=2"),
      1);
  auto read = query_projected_goals(store_.connection, project_.id);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().record.meta.source_ref.source_revision, 2u);
  EXPECT_EQ(read->front().record.meta.source_ref.source_fingerprint, kFp2);
}

// Projects one record of each kind and checks the columns specific to each table, where a field
// bound to the wrong column would show. Lists are stored as compact JSON text, a null as SQL NULL
// and a boolean as 0 or 1.
TEST_F(SourceProjectionTest, EveryKindLandsInItsColumns) {
  const core::Json r = ref(source_, kFp1);
  // Adds the four members shared by all kinds to the kind's own. The id comes from the key, so a
  // record can refer to another by building the same id.
  auto record = [&](const std::string& key, core::Json own) {
    own["id"] = id26("0K" + key);
    own["external_key"] = key;
    own["revision"] = 1;
    own["source_ref"] = r;
    return own;
  };
  core::Json c = catalog(core::Json::array({goal("g1", "One", kFp1)}));
  c["plans"] = {
      record("p1", {{"title", "Plan"}, {"status", "active"}, {"summary", "s"}, {"scope", {"a/**"}}})};
  c["rules"] = {record("r1", {{"title", "Rule"},
                              {"text", "be kind"},
                              {"severity", "hard"},
                              {"scope", {{"type", "path"}, {"value", "src"}}},
                              {"unresolved", core::Json::array()}})};
  c["work_items"] = {record("w1", {{"title", "Work"},
                                   {"kind", nullptr},
                                   {"required", true},
                                   {"raw_status", "Ready"},
                                   {"status", "ready"},
                                   {"priority", "p1"},
                                   {"milestone", nullptr},
                                   {"score", 3},
                                   {"evidence_level", nullptr},
                                   {"summary", ""},
                                   {"next_action", "do it"},
                                   {"blocker", nullptr},
                                   {"acceptance", {"works"}},
                                   {"tags", core::Json::array()},
                                   {"paths", {"src/a.cpp"}}})};
  c["decisions"] = {record("d1", {{"title", "Decision"},
                                  {"status", "accepted"},
                                  {"decision", "yes"},
                                  {"rationale", ""},
                                  {"affected_keys", {"w1"}},
                                  {"paths", core::Json::array()}})};
  // The `work_item_id` is built the way `record` builds the id of w1, so the evidence points at
  // the work item declared above.
  core::Json evidence = record("e1", {{"project_id", project_.id},
                                      {"work_item_id", id26("0Kw1")},
                                      {"evidence_type", "test"},
                                      {"level", "implemented"},
                                      {"summary", "passes"},
                                      {"locator", "ci"},
                                      {"sha256", nullptr},
                                      {"source_sha", nullptr},
                                      {"command", "ctest"},
                                      {"scope", {"src"}},
                                      {"branch_id", nullptr},
                                      {"verified_at", 12}});
  c["evidence"] = {evidence};
  auto projected = project(kFp1, c);
  ASSERT_TRUE(projected) << projected.error().text;
  EXPECT_EQ(raw_int("SELECT count(*) FROM plans WHERE scope_json='[\"a/**\"]' AND title='Plan'"), 1);
  EXPECT_EQ(
      raw_int(
          "SELECT count(*) FROM rules WHERE severity='hard' AND json_extract(scope_json,'$.value')='src'"),
      1);
  EXPECT_EQ(raw_int("SELECT count(*) FROM work_items WHERE required=1 AND score=3 AND raw_status='Ready' AND "
                    "milestone IS NULL AND acceptance_json='[\"works\"]'"),
            1);
  EXPECT_EQ(raw_int("SELECT count(*) FROM decisions WHERE decision='yes' AND affected_keys_json='[\"w1\"]'"),
            1);
  EXPECT_EQ(raw_int("SELECT count(*) FROM evidence WHERE level='implemented' AND verified_at=12 AND "
                    "source_revision=0 AND scope_json='[\"src\"]'"),
            1);
  // One record of each kind was declared, so each list must hold exactly one payload. A kind whose
  // table is not written or not read gives another count.
  for (ProjectedKind kind : sources::kProjectedKinds) {
    auto payloads = list_source_payloads(store_, source_, kind);
    ASSERT_TRUE(payloads);
    EXPECT_EQ(payloads->size(), 1u) << sources::kind_name(kind);
  }
}

// Sends typed records in and compares the typed records read back as whole values. That works
// because they declare revision 1, which is what a first projection stores, and name the revision
// and fingerprint the source has afterwards.
TEST_F(SourceProjectionTest, TypedCatalogRecordsReadBackAsProjected) {
  const core::SourceRef provenance{source_.id, source_.locator, source_.revision + 1, kFp1};
  core::Catalog catalog;
  core::Goal goal;
  goal.meta = {id26("0G1"), "g1", 1, provenance};
  goal.title = "Ship";
  goal.status = "active";
  goal.success_criteria = {"users can log in"};
  catalog.goals.push_back(goal);
  core::WorkItem work;
  work.meta = {id26("0W1"), "w1", 1, provenance};
  work.title = "Login";
  work.raw_status = "ready";
  work.status = core::WorkStatus::Ready;
  work.required = true;
  work.acceptance = {"a test passes"};
  catalog.work_items.push_back(work);
  // The edge's `from_kind` is left at its default, which has to be stored as 'work_item'; the
  // count near the end of the test checks this. The other end is set to a goal explicitly.
  core::Edge edge;
  edge.id = id26("0E1");
  edge.project_id = project_.id;
  edge.from_key = "w1";
  edge.relation = "supports";
  edge.to_kind = core::EntityKind::Goal;
  edge.to_key = "g1";
  edge.required = true;
  edge.revision = 1;
  edge.source_ref = provenance;
  catalog.edges.push_back(edge);

  auto projected = project_source(store_, source_, kFp1, catalog);
  ASSERT_TRUE(projected) << projected.error().text;
  auto goals = query_projected_goals(store_.connection, project_.id);
  ASSERT_TRUE(goals) << goals.error().text;
  ASSERT_EQ(goals->size(), 1u);
  EXPECT_EQ(goals->front().record, goal);
  auto works = query_projected_work_items(store_.connection, project_.id);
  ASSERT_TRUE(works) << works.error().text;
  ASSERT_EQ(works->size(), 1u);
  EXPECT_EQ(works->front().record, work);
  EXPECT_EQ(
      raw_int("SELECT count(*) FROM edges WHERE from_kind='work_item' AND to_kind='goal' AND required=1"), 1);
  EXPECT_EQ(raw_int("SELECT required FROM work_items"), 1);
}

// A typed catalog is screened and written record by record, without its JSON
// form: every row it leaves must be that form's record, at the revision the
// comparison with the stored row gives.
TEST_F(SourceProjectionTest, TypedCatalogWritesWhatItsJsonFormWrites) {
  auto provenance = [&](const std::string& fp, const std::string& pointer) {
    // A pointer with a quote, a backslash, a control character and non-ASCII text.
    return core::SourceRef{source_.id, source_.locator, source_.revision + 1, fp,
                           "/" + pointer + "/\"q\\\u0001\xc3\xa9"};
  };
  // One typed catalog and the revisions expected after it, which add up from shape to shape. The
  // evidence is optional, so a shape can leave it out.
  struct Shape {
    std::string name;
    std::vector<std::pair<std::string, std::string>> items;  // key, title
    std::vector<std::tuple<std::string, std::string, bool>> edges;
    std::optional<std::string> evidence;  // its summary; declared with provenance
    std::map<std::string, int64_t> item_revisions;
    std::map<std::string, int64_t> edge_revisions;
  };
  // Work item w3 goes 1, 1, 1 while dropped, then 2 when it returns with the same title. Edge
  // w2>w3 takes the same path, while w1>w2 reaches 2 because it became optional.
  const std::vector<Shape> shapes = {
      {"first",
       {{"w1", "One"}, {"w2", "Two"}, {"w3", "Three"}},
       {{"w1", "w2", true}, {"w2", "w3", true}},
       "passes",
       {{"w1", 1}, {"w2", 1}, {"w3", 1}},
       {{"w1>w2", 1}, {"w2>w3", 1}}},
      {"one field changed",
       {{"w1", "One"}, {"w2", "Two!"}, {"w3", "Three"}},
       {{"w1", "w2", true}, {"w2", "w3", true}},
       "passes",
       {{"w1", 1}, {"w2", 2}, {"w3", 1}},
       {{"w1>w2", 1}, {"w2>w3", 1}}},
      {"edge made optional, evidence changed, record removed",
       {{"w1", "One"}, {"w2", "Two!"}},
       {{"w1", "w2", false}},
       "passes again",
       {{"w1", 1}, {"w2", 2}, {"w3", 1}},
       {{"w1>w2", 2}, {"w2>w3", 1}}},
      {"removed ones declared again, evidence gone",
       {{"w1", "One"}, {"w2", "Two!"}, {"w3", "Three"}},
       {{"w1", "w2", false}, {"w2", "w3", true}},
       std::nullopt,
       {{"w1", 1}, {"w2", 2}, {"w3", 2}},
       {{"w1>w2", 2}, {"w2>w3", 2}}},
  };
  int n = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string fp = "sha256:" + std::string(63, 'a') + std::to_string(++n);
    core::Catalog c;
    // The same goal in every shape, so one record of another kind stays unchanged while work
    // items, edges and evidence move around it.
    c.goals.push_back({.meta = {id26("0Gg1"), "g1", 1, provenance(fp, "goals/g1")}, .title = "Goal"});
    for (const auto& [key, title] : shape.items) {
      core::WorkItem w;
      w.meta = {id26("0W" + key), key, 1, provenance(fp, "work_items/" + key)};
      w.title = title;
      w.raw_status = "ready";
      w.status = core::WorkStatus::Ready;
      // A negative number, quotes and non-ASCII text are values whose written form can easily
      // differ between two encoders. The payload is compared as text below, so both have to write
      // them alike.
      w.score = -3;
      w.acceptance = {"it \"works\"", "\xe2\x9c\x93"};
      c.work_items.push_back(w);
    }
    for (const auto& [from, to, required] : shape.edges) {
      c.edges.push_back({.id = id26("0E" + from + to),
                         .project_id = project_.id,
                         .from_key = from,
                         .relation = "depends_on",
                         .to_key = to,
                         .required = required,
                         .revision = 1,
                         .source_ref = provenance(fp, "work_items/" + from + "/depends_on")});
    }
    if (shape.evidence) {
      c.evidence.push_back({.id = id26("0Ve1"),
                            .project_id = project_.id,
                            .external_key = "e1",
                            .evidence_type = "test",
                            .summary = *shape.evidence,
                            .locator = "ci",
                            .source_ref = provenance(fp, "evidence/e1"),
                            .revision = 1,
                            .verified_at = 12});
    }
    c.warnings = {"one warning"};
    auto projected = project_source(store_, source_, fp, c);
    ASSERT_TRUE(projected) << projected.error().text;
    // This test calls `project_source` directly, so the source has to be moved on by hand. Without
    // this the next shape's records would name a revision that is already taken and be refused.
    source_ = *projected;

    // Compares text, not parsed values, so the order of members and the escaping have to match the
    // record's JSON form as well. The revision is copied from the row first, since the declared
    // one is always 1; the maps check the number.
    auto expect_row = [&](const std::string& table, const std::string& key, core::Json declared) {
      const std::string where = " FROM " + table + " WHERE active=1 AND external_key='" + key + "'";
      declared["revision"] = raw_int("SELECT revision" + where);
      declared = as_stored(std::move(declared));
      EXPECT_EQ(raw_text("SELECT payload_json" + where), core::json::compact(declared)) << key;
      EXPECT_EQ(raw_text("SELECT source_ref_json" + where), core::json::compact(declared["source_ref"]))
          << key;
      EXPECT_EQ(raw_int("SELECT source_revision" + where), 0) << key;
    };
    for (const core::WorkItem& w : c.work_items)
      expect_row("work_items", w.meta.external_key, core::codec::to_json(w));
    expect_row("goals", "g1", core::codec::to_json(c.goals[0]));
    for (const auto& [key, expected] : shape.item_revisions)
      EXPECT_EQ(raw_int("SELECT revision FROM work_items WHERE external_key='" + key + "'"), expected) << key;
    EXPECT_EQ(raw_int("SELECT count(*) FROM work_items WHERE active=1"),
              static_cast<int64_t>(c.work_items.size()));
    for (const core::Edge& e : c.edges) {
      const std::string where =
          " FROM edges WHERE active=1 AND from_key='" + e.from_key + "' AND to_key='" + e.to_key + "'";
      // Edges are checked through their provenance text and columns. `stored_provenance` gives a
      // typed provenance the form that `as_stored` gives a JSON record.
      EXPECT_EQ(raw_text("SELECT source_ref_json" + where),
                core::json::compact(core::codec::to_json(records::stored_provenance(e.source_ref))));
      EXPECT_EQ(raw_int("SELECT count(*)" + where + " AND required=" + (e.required ? "1" : "0") +
                        " AND id='" + e.id + "'"),
                1);
    }
    for (const auto& [name, expected] : shape.edge_revisions) {
      const std::string from = name.substr(0, name.find('>')), to = name.substr(name.find('>') + 1);
      EXPECT_EQ(raw_int("SELECT revision FROM edges WHERE from_key='" + from + "' AND to_key='" + to + "'"),
                expected)
          << name;
    }
    EXPECT_EQ(raw_int("SELECT count(*) FROM edges WHERE active=1"), static_cast<int64_t>(c.edges.size()));
    if (shape.evidence) {
      expect_row("evidence", "e1", core::codec::to_json(c.evidence[0]));
    } else {
      EXPECT_EQ(raw_int("SELECT count(*) FROM evidence WHERE active=1"), 0);
    }
    // Takes the warnings from the newest projection event. They belong to the catalog and not to a
    // record, so no table row would show that the typed path lost them.
    EXPECT_EQ(
        raw_text(
            "SELECT json_extract(payload_json,'$.warnings') FROM events WHERE event_type='source.projected' "
            "ORDER BY project_revision DESC LIMIT 1"),
        "[\"one warning\"]");
  }
}

// A typed catalog is refused as its JSON form is, with the same error, and
// writes nothing but the stale mark: the first secret in the order the whole
// form's screen walks it (decisions before work items), text that is not
// UTF-8 anywhere before any secret.
TEST_F(SourceProjectionTest, TypedCatalogIsRefusedAsItsJsonFormIs) {
  // Gives the source a stored goal and revision 1. The identity case needs an existing row to
  // disagree with, and the remaining goal shows that a refused catalog did not deactivate
  // anything.
  ASSERT_TRUE(project(kFp1, catalog(core::Json::array({goal("g1", "One", kFp1)}))));
  const std::string fp = kFp2;
  // Names revision 2. It can be shared by all cases because a refusal leaves the source at
  // revision 1, so the next projection is still number 2.
  const core::SourceRef ref{source_.id, source_.locator, source_.revision + 1, fp};
  auto item = [&](const std::string& key, const std::string& title) {
    core::WorkItem w;
    w.meta = {id26("0W" + key), key, 1, ref};
    w.title = title;
    return w;
  };
  auto decision = [&](const std::string& key, const std::string& text) {
    core::Decision d;
    d.meta = {id26("0D" + key), key, 1, ref};
    d.decision = text;
    return d;
  };
  // Text that the screen takes for a secret. The cases place it in a decision and in a warning, to
  // show that both are looked at.
  const std::string token = "ghp_" + std::string("aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5");
  struct Case {
    const char* name;
    core::Catalog catalog;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto fill) {
    core::Catalog c;
    fill(c);
    cases.push_back({name, std::move(c)});
  };
  add("duplicate", [&](core::Catalog& c) { c.work_items = {item("w1", "a"), item("w1", "b")}; });
  add("blank key", [&](core::Catalog& c) { c.work_items = {item(" ", "a")}; });
  add("provenance", [&](core::Catalog& c) {
    c.work_items = {item("w1", "a")};
    // Names a fingerprint other than the one being projected, while the source and the revision
    // are right.
    c.work_items[0].meta.source_ref.source_fingerprint = kFp3;
  });
  add("identity", [&](core::Catalog& c) {
    // The stored g1 has an id built from its key. The same key with another id must be refused,
    // not taken over.
    c.goals.push_back({.meta = {id26("0OTHER"), "g1", 1, ref}, .title = "One"});
  });
  add("evidence without provenance", [&](core::Catalog& c) {
    c.evidence.push_back({.id = id26("0Ve1"), .project_id = project_.id, .external_key = "e1"});
  });
  add("evidence project", [&](core::Catalog& c) {
    c.evidence.push_back(
        {.id = id26("0Ve1"), .project_id = id26("0ELSE"), .external_key = "e1", .source_ref = ref});
  });
  add("edge project", [&](core::Catalog& c) {
    c.edges.push_back({.id = id26("0E1"),
                       .project_id = id26("0ELSE"),
                       .from_key = "w1",
                       .relation = "depends_on",
                       .to_key = "w2",
                       .source_ref = ref});
  });
  add("edge twice", [&](core::Catalog& c) {
    core::Edge e{.id = id26("0E1"),
                 .project_id = project_.id,
                 .from_key = "w1",
                 .relation = "depends_on",
                 .to_key = "w2",
                 .source_ref = ref};
    // The two edges differ in `required` alone. That does not make them two edges, so the second
    // one is a duplicate.
    c.edges = {e, e};
    c.edges[1].required = true;
  });
  // Two kinds each hold flagged text, so which one is met first depends on the walk. The work item
  // is filled in first here, and that must not matter.
  add("secrets of two kinds", [&](core::Catalog& c) {
    c.work_items = {item("w1", "password = hunter2x")};
    c.decisions = {decision("d1", "use " + token)};
  });
  add("a secret in a warning", [&](core::Catalog& c) { c.warnings = {"token " + token}; });
  add("not UTF-8 after a secret", [&](core::Catalog& c) {
    c.decisions = {decision("d1", "use " + token)};
    // The byte 0xff never occurs in valid UTF-8. It stands in a work item, which is walked after
    // decisions, so the text check has to cover the whole catalog before the first secret is
    // reported.
    c.work_items = {item("w1", "\xff")};
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoding has to succeed for each case, even for the text that is not UTF-8. The refusal
    // compared below therefore comes from projecting the form and not from building it.
    auto form = encode_projection_summary(c.catalog);
    ASSERT_TRUE(form);
    auto whole = project_source_inner(store_, source_, fp, *form, std::nullopt);
    ASSERT_FALSE(whole);
    // Counted after the JSON form was refused, so the comparison below is about the typed call
    // alone.
    const int64_t events = raw_int("SELECT count(*) FROM events WHERE event_type='source.projected'");
    auto typed = project_source(store_, source_, fp, c.catalog);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().display(), whole.error().display());
    EXPECT_EQ(typed.error().kind, whole.error().kind);
    EXPECT_EQ(raw_int("SELECT count(*) FROM events WHERE event_type='source.projected'"), events);
    EXPECT_EQ(raw_int("SELECT count(*) FROM goals WHERE active=1"), 1);
    EXPECT_EQ(raw_int("SELECT count(*) FROM work_items"), 0);
    // The refusals may have changed the source's freshness, so the next case starts from the
    // stored row.
    auto reloaded = sources::find_active_source(store_, project_.id, source_.id);
    ASSERT_TRUE(reloaded);
    source_ = *reloaded;
  }
}

// Each broken catalog must be refused with its own kind of error and leave the goals, the source's
// revision and the projection events as they were. The stale mark is the one thing that stays: the
// snapshot did change, and the stored records no longer show it.
TEST_F(SourceProjectionTest, RefusalsRollBackEverythingButTheStaleMark) {
  ASSERT_TRUE(project(kFp1, catalog(core::Json::array({goal("g1", "One", kFp1)}))));
  Source other = add_source("file://other.md");
  const std::string fp = kFp2;

  core::Json blank_key = goal(" ", "x", fp);
  core::Json wrong_ref = goal("g4", "x", fp);
  // The source is at revision 1, so the projection expects 2. A 7 has to be refused although the
  // source and the fingerprint are right.
  wrong_ref["source_ref"]["source_revision"] = 7;
  core::Json no_ref = goal("g4", "x", fp);
  no_ref.erase("source_ref");
  core::Json other_identity = goal("g1", "One", fp);
  other_identity["id"] = id26("0OTHER");
  core::Json missing_batch = catalog(core::Json::array());
  missing_batch.erase("plans");
  core::Json edges_not_array = catalog(core::Json::array());
  edges_not_array["edges"] = core::Json::object();
  core::Json foreign_edge = edge("g1", true, fp);
  foreign_edge["project_id"] = id26("0ELSEWHERE");
  core::Json foreign_evidence = catalog(core::Json::array());
  // This record has neither an id nor most of its other fields. It is still refused for its
  // project, so that check has to come before the fields are read.
  foreign_evidence["evidence"] = core::Json::array(
      {core::Json::object({{"external_key", "ev"}, {"project_id", "x"}, {"source_ref", ref(source_, fp)}})});

  core::Json declares_workstreams = catalog(core::Json::array());
  declares_workstreams["workstream_projection"] = core::Json::object();

  // One refused catalog. An empty `text` means that only the error's kind is compared, which suits
  // errors whose wording comes from reading the JSON.
  struct Case {
    const char* name;
    core::Json catalog;
    core::ErrorKind kind;
    std::string text;
  };
  // The catalogs are built once, before the loop, with provenance for revision 2. They stay usable
  // because no refusal raises the source's revision.
  const Case cases[] = {
      {"duplicate", catalog(core::Json::array({goal("g2", "a", fp), goal("g2", "b", fp)})),
       core::ErrorKind::SourceConflict, "duplicate goals key g2"},
      {"blank key", catalog(core::Json::array({blank_key})), core::ErrorKind::InvalidInput,
       "projection requires external_key"},
      {"provenance", catalog(core::Json::array({wrong_ref})), core::ErrorKind::SourceConflict,
       "projection provenance does not match the indexed snapshot"},
      {"no provenance", catalog(core::Json::array({no_ref})), core::ErrorKind::Json, ""},
      {"identity", catalog(core::Json::array({other_identity})), core::ErrorKind::SourceConflict,
       "goals \"g1\" already has a different source or identity"},
      {"batch", missing_batch, core::ErrorKind::InvalidInput, "missing projection batch"},
      {"edges", edges_not_array, core::ErrorKind::InvalidInput, "missing edges"},
      {"edge project", catalog(core::Json::array(), core::Json::array({foreign_edge})),
       core::ErrorKind::SourceConflict, "edge belongs to another project"},
      {"edge twice",
       catalog(core::Json::array(), core::Json::array({edge("g1", true, fp), edge("g1", false, fp)})),
       core::ErrorKind::SourceConflict, "duplicate source edge"},
      {"evidence project", foreign_evidence, core::ErrorKind::SourceConflict,
       "evidence belongs to another project"},
      {"workstreams", declares_workstreams, core::ErrorKind::Json, ""},
      {"not UTF-8", catalog(core::Json::array({goal("g2", "\xff", fp)})), core::ErrorKind::Json, ""},
  };
  for (const Case& c : cases) {
    const int64_t events = raw_int("SELECT count(*) FROM events WHERE event_type='source.projected'");
    auto r = project_source_inner(store_, source_, fp, c.catalog, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text) << c.name;
    }
    // Counts projection events alone, since marking the source stale may append an event of
    // another type.
    EXPECT_EQ(raw_int("SELECT count(*) FROM events WHERE event_type='source.projected'"), events) << c.name;
    EXPECT_EQ(raw_int("SELECT count(*) FROM goals"), 1) << c.name;
    EXPECT_EQ(raw_int("SELECT revision FROM sources WHERE id='" + source_.id + "'"), 1) << c.name;
    EXPECT_EQ(raw_text("SELECT freshness FROM sources WHERE id='" + source_.id + "'"), "stale") << c.name;
    // Picks up the stale mark, so that the next case passes the source as it is stored.
    auto reloaded = sources::find_active_source(store_, project_.id, source_.id);
    ASSERT_TRUE(reloaded);
    source_ = *reloaded;
  }

  // A key another source already projects.
  core::Json taken = goal("g1", "One", kFp2);
  taken["source_ref"] = ref(other, kFp2);
  auto r = project_source_inner(store_, other, kFp2, catalog(core::Json::array({taken})), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "goals \"g1\" already has a different source or identity");

  // An empty fingerprint is refused at once, as it could not be told from a source that has none.
  auto empty = project_source_inner(store_, source_, "", catalog(core::Json::array()), std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "invalid source fingerprint or revision overflow");
  // Stands for a caller that read the source before someone else projected it: the copy says
  // revision 0 and the row says 1. It has to be refused, or an older snapshot could replace a
  // newer one.
  Source old = source_;
  old.revision = 0;
  auto stale_copy = project_source_inner(store_, old, kFp2, catalog(core::Json::array()), std::nullopt);
  ASSERT_FALSE(stale_copy);
  EXPECT_EQ(stale_copy.error().text, fmt::format("source {} changed during indexing", source_.id));
}

// Takes one flagged snapshot through the cases in turn: no review, a review for another place or
// content, the matching review, a repeat, and a clean snapshot that follows.
TEST_F(SourceProjectionTest, FlaggedTextProjectsOnlyUnderItsContentReview) {
  const std::string text = "password = hunter2x";
  // A real digest is needed here, because the review holds the digest of the text it assessed and
  // is compared with the projected fingerprint.
  const std::string fp = "sha256:" + core::hash::sha256_hex(text);
  const core::Json flagged = catalog(core::Json::array({goal("g1", text, fp)}));

  auto unreviewed = project(fp, flagged);
  ASSERT_FALSE(unreviewed);
  EXPECT_EQ(unreviewed.error().kind, core::ErrorKind::RuleViolation);

  auto assessment = core::content_review::scan_source_content(text, source_.locator);
  ASSERT_TRUE(assessment);
  SourceContentReview review;
  review.project_root = project_.root;
  review.reviewer = "alice";
  review.reviewed_at = 9;
  review.assessment = *assessment;
  // Each finding of the assessment gets a decision with a reason, so that no finding is left open
  // in the review.
  for (const auto& f : assessment->findings) review.decisions.push_back({f.id, "public example"});

  SourceContentReview elsewhere = review;
  elsewhere.project_root = "/elsewhere";
  auto mismatch = project_source_inner(store_, source_, fp, flagged, elsewhere);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text, "content review does not match this source");
  // The catalog's provenance names the right fingerprint and the call another one, so both the
  // review and the provenance disagree with the call. The error is the review's, which shows that
  // it is checked first.
  auto wrong_digest = project_source_inner(store_, source_, kFp1, flagged, review);
  ASSERT_FALSE(wrong_digest);
  EXPECT_EQ(wrong_digest.error().text, "content review does not match this source");
  EXPECT_EQ(raw_int("SELECT count(*) FROM events WHERE event_type='source.projected'"), 0);

  auto reviewed = project_source_inner(store_, source_, fp, flagged, review);
  ASSERT_TRUE(reviewed) << reviewed.error().text;
  // The `project` helper passes no review, so this call goes around it and the source has to be
  // moved on by hand.
  source_ = *reviewed;
  EXPECT_EQ(raw_int("SELECT count(*) FROM source_content_reviews"), 1);
  EXPECT_EQ(raw_text("SELECT title FROM goals"), text);
  // Read back through the stored review's gate, the reviewed text is readable.
  auto read =
      query_projected_goals(store_.connection, project_.id, {}, content_review::require_reviewed_source);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().record.title, text);

  // The same snapshot under the same review is unchanged; without it, the
  // stored review would no longer match, so the projection runs and refuses.
  const int64_t at = revision();
  // The catalog still names revision 1, which the source already has, so it could not be applied a
  // second time. Success without a new project revision shows that the call ended at the
  // comparison of fingerprint and review.
  ASSERT_TRUE(project_source_inner(store_, source_, fp, flagged, review));
  EXPECT_EQ(revision(), at);
  EXPECT_FALSE(project(fp, flagged));

  // A clean snapshot without a review removes the stored one.
  const std::string clean_fp = kFp3;
  // The stored review belongs to the flagged text. Left in place it would be a review for content
  // the source no longer has, so projecting clean text without a review has to remove its row.
  ASSERT_TRUE(project(clean_fp, catalog(core::Json::array({goal("g1", "Clean", clean_fp)}))));
  EXPECT_EQ(raw_int("SELECT count(*) FROM source_content_reviews"), 0);
}

// Projects a ledger that also declares workstreams and reads their catalog back from the store.
// The source is registered with the workstream ledger format, unlike the fixture's own markdown
// source.
TEST_F(SourceProjectionTest, WorkstreamLedgerDeclaresTheCatalogItsProjectionKeepsCurrent) {
  auto ledger = sources::register_source(
      store_, project_.id, {"ledger", "primary", "file://work.yaml", "yaml", "yaml-workstream-ledger-v1"});
  ASSERT_TRUE(ledger) << ledger.error().text;
  // Has to come before the catalog is built: `goal` takes its provenance from `source_`, and
  // records naming the fixture's first source would be refused for this one.
  source_ = *ledger;
  const std::string alpha = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  core::Json declaring = catalog(core::Json::array({goal("g1", "One", "sha256:aa")}));
  // The workstream names goal g1, which the same catalog declares, so its goal key refers to a
  // record written by the same projection.
  declaring["workstream_projection"] = core::Json::object(
      {{"catalog",
        core::Json::object({{"version", 1},
                            {"project_id", project_.id},
                            {"legacy_default", nullptr},
                            {"workstreams", core::Json::array({core::Json::object(
                                                {{"id", alpha},
                                                 {"project_id", project_.id},
                                                 {"external_key", "alpha"},
                                                 {"title", "Alpha"},
                                                 {"state", "active"},
                                                 {"authority_version", 1},
                                                 {"goal_keys", core::Json::array({"g1"})},
                                                 {"acceptance_contracts", core::Json::array()}})})}})},
       {"ownership", core::Json::array()}});
  ASSERT_TRUE(project("sha256:aa", declaring));
  // The catalog names the revision and fingerprint the projection gave its ledger.
  auto read = workstream::read_workstream_catalog(store_, project_.id);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->workstreams.size(), 1u);
  EXPECT_EQ(read->workstreams[0].id, alpha);
  // The catalog came from a ledger, so the store has to report it as led by its source. Comparing
  // with true also fails when the lookup itself returns an error.
  EXPECT_EQ(workstream::catalog_is_source_mode(store_, project_.id), true);
}

}  // namespace
}  // namespace kiv::store::projection
