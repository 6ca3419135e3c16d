/*
 * Exercises delta_since_revision against a real store: each test writes event rows straight into
 * the events table, asks for the delta after a baseline, and compares the result with counts or
 * lists worked out by hand or by a plain SQL query. The fixture class holds the row writer, two
 * builders of source payloads, and the default request that tests then alter. The project's stored
 * revision must equal the request's expected_revision, so tests that need later revisions first
 * raise it to 200. Between them the tests cover refused requests, the folding of source events
 * into sources and entities, the forms a payload may take, re-reads that change nothing, ordering
 * and limits, and the event counts.
 */
#include "store/delta/project_delta.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/testing/store_fixture.hpp"

namespace kiv::store::delta {
namespace {

// Events are inserted as raw rows, so a test controls every column the delta reads, including
// payloads in unusual or faulty forms. The helpers rely on one convention: a short tag goes
// through tid to become an id, and the same tag gives the same id wherever the test names it
// again.
class ProjectDeltaTest : public testing::ProjectStoreTest {
 protected:
  // The arguments are spliced into the SQL text and not bound, so none may hold a single quote.
  // `id` must already be a full id, while `work_item` is a tag that goes through tid here, and an
  // empty one writes NULL, making the event project-wide. `branch` is a piece of SQL: either NULL
  // or an id with its own quotes around it.
  void add_event(std::string_view id, std::string_view type, int revision, std::string_view payload = "{}",
                 std::string_view importance = "normal", std::string_view summary = "s",
                 std::string_view branch = "NULL", std::string_view work_item = "W1") {
    // created_at is 0 for each row, so the order a test expects has to come from project_revision
    // and not from time.
    raw_exec(fmt::format(
        "INSERT INTO events(id,project_id,work_item_id,branch_id,event_type,importance,summary,payload_json,"
        "project_revision,created_at) VALUES('{}','{}',{},{},'{}','{}','{}','{}',{},0)",
        id, p_, work_item.empty() ? std::string("NULL") : "'" + tid(work_item) + "'", branch, type,
        importance, summary, payload, revision));
  }
  // The id in this state is that of SRC whichever source the event names. The doubled braces are
  // fmt's escape for literal ones, and only the id and the revision vary between calls.
  std::string state(int revision) const {
    return fmt::format(
        R"({{"id":"{}","domain":"work","role":"primary","locator":"SRC.md","format":"markdown","adapter":"a",)"
        R"("revision":{},"fingerprint":"f","freshness":"fresh","active":true}})",
        tid("SRC"), revision);
  }
  // A detailed source event changing `entity` of SRC.
  void source_event(std::string_view tag, int revision, std::string_view action,
                    std::string_view entity = "G1") {
    // The event at revision 11 has a null before state, as for a source seen for the first time;
    // later ones go from revision - 1 to revision. The external key carries the revision too, so
    // three events on G1 give the keys G-11, G-12 and G-13, and a test can tell which change a
    // folded entity took its key from.
    add_event(tid(tag), "source.refreshed", revision,
              fmt::format(R"({{"source_id":"{}","change_schema":1,"before":{},"after":{},"changes":[)"
                          R"({{"kind":"goals","id":"{}","external_key":"G-{}","action":"{}",)"
                          R"("before_revision":{},"after_revision":{}}}]}})",
                          tid("SRC"), revision == 11 ? "null" : state(revision - 1), state(revision),
                          tid(entity), revision, action, revision - 1, revision));
  }
  // With baseline 10 and the project at 20, an event at revision 11 is the first one inside the
  // delta. The limits keep their defaults of 100 and 200, and the unset branch_id asks for events
  // that belong to no branch.
  DeltaRequest request(uint64_t baseline = 10) {
    return {.expected_revision = 20, .work_item_id = tid("W1"), .baseline_revision = baseline};
  }
  core::Result<ProjectDelta> run(const DeltaRequest& r,
                                 const std::optional<DeltaScope>& scope = std::nullopt) {
    return delta_since_revision(store_.connection, p_, r, scope);
  }
};

// Each refusal is matched by its text or its kind, so a request turned down for some other reason
// fails the test.
TEST_F(ProjectDeltaTest, RefusesBadRequests) {
  const std::string limits = "delta limits: events 1..100, entities per source 1..200";
  // Each pair breaks one limit by a single step and keeps the other at a valid 1, so both ends of
  // both ranges are tried: 0 and 101 events, 0 and 201 entities.
  for (auto [events, entities] : {std::pair{0, 1}, std::pair{101, 1}, std::pair{1, 0}, std::pair{1, 201}}) {
    DeltaRequest r = request();
    r.events_limit = events;
    r.entities_per_source_limit = entities;
    EXPECT_EQ(run(r).error().text, limits);
  }
  // The project stands at 20, so a baseline of 21 is refused, while a baseline of 20 is allowed
  // and gives an empty delta, as the next test shows.
  EXPECT_EQ(run(request(21)).error().text, "delta baseline is newer than the project");
  DeltaRequest stale = request();
  stale.expected_revision = 19;
  EXPECT_EQ(run(stale).error().kind, core::ErrorKind::RevisionConflict);
  DeltaRequest missing = request();
  missing.work_item_id = tid("W9");
  EXPECT_EQ(run(missing).error().text, "work item " + tid("W9"));
}

// Three events change G1 at revisions 11 to 13, one adds G2 at 14, and the last, at 15, carries no
// change details. All five belong to one source and must fold into one source change.
TEST_F(ProjectDeltaTest, FoldsSourceEventsPerEntity) {
  source_event("E1", 11, "added");
  source_event("E2", 12, "updated");
  source_event("E3", 13, "updated");
  source_event("E4", 14, "added", "G2");
  // A change_schema other than 1 makes this a legacy event: it counts toward the source's events
  // and becomes its last event, but it brings no states and no entities.
  add_event(tid("E5"), "source.refreshed", 15,
            fmt::format(R"({{"source_id":"{}","change_schema":2}})", tid("SRC")));

  DeltaRequest r = request();
  // Room for one entity out of two: G2 changed last at revision 14 and G1 at 13, so G2 stays and
  // G1 is only counted as omitted.
  r.entities_per_source_limit = 1;
  auto delta = run(r);
  ASSERT_TRUE(delta) << delta.error().display();
  ASSERT_EQ(delta->source_changes.size(), 1u);
  const DeltaSourceChange& source = delta->source_changes[0];
  EXPECT_EQ(source.event_count, 5u);
  EXPECT_EQ(source.legacy_events, 1u);
  // before_known separates two kinds of empty before state. Here the first event has details and
  // says the source had no earlier state, so it is true with `before` empty; had the first event
  // been a legacy one, it would be false.
  EXPECT_TRUE(source.before_known);
  EXPECT_FALSE(source.before);  // the first event's before state was null
  EXPECT_FALSE(source.after);   // the last event is a legacy one
  EXPECT_EQ(source.last_event.id, tid("E5"));
  EXPECT_EQ(source.changed_entity_count, 2u);
  EXPECT_EQ(source.omitted_entities, 1u);
  ASSERT_EQ(source.changed_entities.size(), 1u);
  EXPECT_EQ(source.changed_entities[0].id, tid("G2"));  // the newest change first

  auto all = run(request());
  ASSERT_TRUE(all);
  // G1 stands at index 1 because G2 changed later. Its three changes, 10 to 11, 11 to 12 and 12 to
  // 13, fold into one from 10 to 13: the before revision and the key come from the first, the
  // after revision and the action from the last.
  const DeltaEntityChange& g1 = all->source_changes[0].changed_entities[1];
  EXPECT_EQ(g1.occurrences, 3u);
  EXPECT_EQ(g1.before_revision, 10u);
  EXPECT_EQ(g1.after_revision, 13u);
  EXPECT_EQ(g1.latest_action, "updated");
  EXPECT_EQ(g1.external_key, "G-11");
  EXPECT_EQ(g1.first_event.id, tid("E1"));

  auto none = run(request(20));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->source_changes.empty());

  // A scope skips legacy events (noting it once) and events whose changes it hides.
  add_event(tid("E6"), "source.refreshed", 16, fmt::format(R"({{"source_id":"{}"}})", tid("SRC")));
  // A scoped read needs these two temporary tables on its connection. They stay empty, since what
  // is hidden here is decided by the callback below.
  ASSERT_TRUE(
      store_.connection.exec("CREATE TEMP TABLE kiv_read_visibility(kind TEXT,id TEXT);"
                             "CREATE TEMP TABLE kiv_read_moves(work_item_id TEXT,at_revision INTEGER)"));
  // Refusing each change leaves the four detailed events with nothing to show, so they drop out,
  // and the two legacy events are skipped because they cannot be checked against a scope. The
  // source therefore vanishes from the delta, and one gap note stands for both legacy events.
  DeltaScope hide_all{[](EntityChange&, uint64_t) -> core::Result<bool> { return false; }};
  auto scoped = run(request(), hide_all);
  ASSERT_TRUE(scoped) << scoped.error().display();
  EXPECT_TRUE(scoped->source_changes.empty());
  ASSERT_EQ(scoped->scope_gaps.size(), 1u);
  EXPECT_NE(scoped->scope_gaps[0].find("Legacy source history"), std::string::npos);
}

// A payload is read where it stands in the writer's plain form; any other form of the same members reads
// as SQLite's JSON functions read it (escapes, members it does not know, another order, a member given
// twice, true for 1, a record inside a string), and so does every payload whose members are faulty.
TEST_F(ProjectDeltaTest, PayloadsInAnyFormReadAsSQLiteReadsThem) {
  // The events below run from revision 11 to 28, past the 20 the project starts with.
  raw_exec("UPDATE projects SET project_revision=200");
  const auto since = [&](uint64_t baseline) {
    DeltaRequest r = request(baseline);
    r.expected_revision = 200;
    return run(r);
  };
  // `extra` is put in after the last member, so a caller has to begin it with a comma.
  const auto change = [&](std::string_view key, std::string_view extra = "") {
    return fmt::format(
        R"({{"kind":"goals","id":"{}","external_key":"{}","action":"updated","before_revision":1,)"
        R"("after_revision":2{}}})",
        tid("G1"), key, extra);
  };
  // Turns a record into a JSON string holding that record's text. Escaping the quotes is enough,
  // because the states passed in contain no backslash.
  const auto quoted = [](const std::string& json) {
    std::string out = "\"";
    for (char c : json) out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out + "\"";
  };
  // Tags are ULID text: no I, L, O or U.
  struct Case {
    std::string_view tag;
    std::string_view payload;  // {S}: the source id, {B} {A}: its states before and after, {C}: a change
    bool detailed;
  };
  // The flag tells whether the payload counts as one with details. For change_schema, true is
  // taken as 1, and of two values the first wins, so TW with 1 and then 2 is detailed; 1.0 is not
  // taken as 1, so RE is a legacy event. GA shows that under another schema, members of the wrong
  // shape do no harm here.
  const Case cases[] = {
      {"PA", R"({"source_id":"{S}","change_schema":1,"before":{B},"after":{A},"changes":[{C}]})", true},
      {"SP",
       "{ \"source_id\" : \"{S}\",\n \"change_schema\":1 ,\"before\":{B},\t\"after\":{A},\r\n"
       "\"changes\": [ {C} ] }\n",
       true},
      {"ES", R"({"source_id":"{S}","change_schema":1,"before":{B},"after":{A},"changes":[{E}]})", true},
      {"TH",
       R"({"warnings":null,"changes":[{C}],"after":{A},"z":{"a":[1,{"b":"\"}\u00e9"}]},"before":{B},)"
       R"("change_schema":1,"source_id":"{S}","w":-0.5e3})",
       true},
      {"KN", R"({"source_id":"{S}","change_schema":1,"before":{B},"after":{A},"changes":[{X}]})", true},
      {"TR", R"({"source_id":"{S}","change_schema":true,"before":{B},"after":{A},"changes":[{C}]})", true},
      {"TW",
       R"({"source_id":"{S}","change_schema":1,"change_schema":2,"before":{B},"after":{A},)"
       R"("changes":[{C}]})",
       true},
      {"QS", R"({"source_id":"{S}","change_schema":1,"before":{Q},"after":{A},"changes":[{C}]})", true},
      {"RE", R"({"source_id":"{S}","change_schema":1.0,"before":{B},"after":{A},"changes":[{C}]})", false},
      {"GA", R"({"source_id":"{S}","change_schema":2,"before":"x","after":[3],"changes":{}})", false},
      {"N0", R"({"source_id":"{S}"})", false},
  };
  // Builds the payload for one case by filling the holes with records that belong to `source`, so
  // that each case can have a source of its own.
  const auto fill = [&](std::string_view form, const std::string& source) {
    const auto at = [&](int r) {
      return fmt::format(
          R"({{"id":"{}","domain":"work","role":"primary","locator":"SRC.md","format":"markdown",)"
          R"("adapter":"a","revision":{},"fingerprint":"f","freshness":"fresh","active":true}})",
          source, r);
    };
    std::string payload(form);
    const std::pair<std::string_view, std::string> holes[] = {
        {"{S}", source},
        {"{B}", at(4)},
        {"{A}", at(5)},
        {"{Q}", quoted(at(4))},
        {"{C}", change("G-1")},
        {"{E}", change("G\\u002d1")},
        {"{X}", change("G-1", R"(,"extra":[1])")},
    };
    // Searching starts over after each replacement until the hole is gone, so a text must not
    // contain the hole it fills, or the loop would not end.
    for (const auto& [hole, text] : holes)
      for (size_t at_hole; (at_hole = payload.find(hole)) != std::string::npos;)
        payload.replace(at_hole, hole.size(), text);
    return payload;
  };
  // Each case takes the next revision and a source named after its tag, so the eleven cases fill
  // revisions 11 to 21 and one delta returns them as eleven separate sources.
  int revision = 11;
  for (const Case& c : cases)
    add_event(tid("E" + std::string(c.tag)), "source.projected", revision++,
              fill(c.payload, tid("S" + std::string(c.tag))));
  auto delta = since(10);
  ASSERT_TRUE(delta) << delta.error().display();
  ASSERT_EQ(delta->source_changes.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const auto found = std::find_if(
        delta->source_changes.begin(), delta->source_changes.end(),
        [&](const DeltaSourceChange& s) { return s.source_id == tid("S" + std::string(c.tag)); });
    ASSERT_NE(found, delta->source_changes.end());
    EXPECT_EQ(found->before_known, c.detailed);
    EXPECT_EQ(found->legacy_events, c.detailed ? 0u : 1u);
    // Legacy cases stop here: with no states or changes read from them, there is nothing further
    // to compare.
    if (!c.detailed) {
      EXPECT_FALSE(found->after);
      EXPECT_EQ(found->changed_entity_count, 0u);
      continue;
    }
    // All detailed forms must give the same values, whatever their spelling: states at revisions 4
    // and 5, and one change whose key reads G-1.
    ASSERT_TRUE(found->before && found->after);
    EXPECT_EQ(found->before->revision, 4u);
    EXPECT_EQ(found->after->revision, 5u);
    EXPECT_EQ(found->after->freshness, core::SourceFreshness::Fresh);
    ASSERT_EQ(found->changed_entities.size(), 1u);
    EXPECT_EQ(found->changed_entities[0].external_key, "G-1");
    EXPECT_EQ(found->changed_entities[0].after_revision, 2u);
  }

  // A faulty payload fails the delta as SQLite's reading of it fails, each alone after its baseline.
  const std::pair<std::string_view, std::string_view> faults[] = {
      {R"({"source_id":"{S}","change_schema":1,"before":null,"changes":[]})",
       "source receipt missing after state"},
      {R"({"source_id":"{S}","change_schema":1,"before":null,"after":null,"changes":[]})",
       "source receipt missing after state"},
      {R"({"source_id":"{S}","change_schema":1,"before":null,"after":{A},"changes":null})",
       "source receipt missing changes"},
      {R"({"source_id":"{S}","change_schema":1,"before":null,"after":{A},"changes":[{"kind":1}]})",
       "expected a string"},
      {R"({"change_schema":1,"before":null,"after":{A},"changes":[]})",
       "column 4: expected TEXT, found NULL"},
      // A member SQLite gives as a number where a text is read, also of an event without details.
      {R"({"source_id":"{S}","change_schema":2,"after":3})", "column 7: expected TEXT, found INTEGER"},
      {R"({"source_id":"{S}x","change_schema":1,"before":null,"after":{A},"changes":[]})",
       "column 4: invalid ULID"},
  };
  for (const auto& [form, fault] : faults) {
    SCOPED_TRACE(form);
    add_event(tid(fmt::format("F{}", revision)), "source.projected", revision, fill(form, tid("SF")));
    // The baseline is the revision just before this event, so it alone lies in the delta. The
    // faulty events of earlier rounds are at or before the baseline and do not fail the run, which
    // ties the error to this payload.
    auto failed = since(static_cast<uint64_t>(revision - 1));
    ++revision;
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text.find(fault), std::string::npos) << failed.error().text;
  }
}

// A source read again and found as it was (its fingerprint kept, no entity changed, fresh again; as after
// the rebinds of a moved project, which leave every source stale and move its locator) is no change of the
// source; any other difference keeps the source in the delta.
TEST_F(ProjectDeltaTest, AReReadThatFindsTheSameBytesIsNoChange) {
  // Each case is a source of its own.
  auto at = [&](std::string_view source, int revision, std::string_view freshness,
                std::string_view fingerprint, std::string_view locator = "SRC.md") {
    return fmt::format(
        R"({{"id":"{}","domain":"work","role":"primary","locator":"{}","format":"markdown","adapter":"a",)"
        R"("revision":{},"fingerprint":"{}","freshness":"{}","active":true}})",
        tid(source), locator, revision, fingerprint, freshness);
  };
  int revision = 11;
  // Each call adds one event at the next revision. By default it lists no changed entities, which
  // is one of the conditions for a re-read to count as no change.
  auto reread = [&](std::string_view source, const std::string& before, const std::string& after,
                    std::string_view changes = "[]") {
    add_event(tid(std::string(source) + "E" + std::to_string(revision)), "source.projected", revision,
              fmt::format(R"({{"source_id":"{}","change_schema":1,"before":{},"after":{},"changes":{}}})",
                          tid(source), before, after, changes));
    ++revision;
  };
  const std::string changed_goal = fmt::format(
      R"([{{"kind":"goals","id":"{}","external_key":"G-1","action":"updated","before_revision":1,)"
      R"("after_revision":2}}])",
      tid("G1"));
  // RB and AG must drop out: same fingerprint, same locator, fresh at the end. Each of the next
  // four differs in one way and must stay: NEW has a new fingerprint, ST ends stale, PX has
  // another locator with no rebind to explain it, and EN changes an entity.
  reread("RB", at("RB", 4, "stale", "f"), at("RB", 5, "fresh", "f"));
  reread("AG", at("AG", 4, "fresh", "f"), at("AG", 5, "fresh", "f"));
  reread("NEW", at("NEW", 4, "stale", "f"), at("NEW", 5, "fresh", "g"));
  reread("ST", at("ST", 4, "fresh", "f"), at("ST", 5, "stale", "f"));
  reread("PX", at("PX", 4, "stale", "f"), at("PX", 5, "fresh", "f", "OTHER.md"));
  reread("EN", at("EN", 4, "stale", "f"), at("EN", 5, "fresh", "f"), changed_goal);
  // Over several events the first state and the last are compared: new bytes, then the old ones back.
  reread("BACK", at("BACK", 4, "fresh", "f"), at("BACK", 5, "fresh", "g"));
  // Taken alone, each of the two BACK events changes the fingerprint, f to g and then g to f. From
  // the first before state to the last after state it is f to f, so the source is left out.
  reread("BACK", at("BACK", 5, "fresh", "g"), at("BACK", 6, "fresh", "f"));
  // A project moved twice: each rebind moves the locators without a source event, so the first re-read's
  // before state names the first folder and the last after state the second; the rebind between them
  // accounts for that, and for nothing else (EX ends in a folder no rebind names).
  const auto file = [&](std::string_view source, int r, std::string_view freshness, std::string_view url) {
    return at(source, r, freshness, "f", url);
  };
  reread("TW", file("TW", 4, "stale", "file:///a/p%20q/SRC.md"),
         file("TW", 5, "fresh", "file:///a/p%20q/SRC.md"));
  reread("EX", file("EX", 4, "stale", "file:///a/p%20q/X.md"),
         file("EX", 5, "fresh", "file:///a/p%20q/X.md"));
  add_event(tid("MV"), "project.root_rebound", revision++,
            R"({"from_root":"/a/p q","to_root":"/b/p","rebound_sources":2,"reason":"folder moved"})");
  reread("TW", file("TW", 6, "stale", "file:///b/p/SRC.md"), file("TW", 7, "fresh", "file:///b/p/SRC.md"));
  reread("EX", file("EX", 6, "stale", "file:///c/q/X.md"), file("EX", 7, "fresh", "file:///c/q/X.md"));
  auto delta = run(request());
  ASSERT_TRUE(delta) << delta.error().display();
  std::vector<std::string> changed;
  for (const DeltaSourceChange& source : delta->source_changes) changed.push_back(source.source_id);
  std::vector<std::string> expected = {tid("NEW"), tid("ST"), tid("PX"), tid("EN"), tid("EX")};
  // Both lists are sorted, so this test checks which sources remain and not the order they come
  // in.
  std::sort(expected.begin(), expected.end());
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, expected);
}

// Of many changed entities only the newest are kept, in the delta's order: the newest change first,
// then by kind, key and id; the count still holds every entity.
TEST_F(ProjectDeltaTest, KeepsTheNewestOfManyChangedEntitiesInOrder) {
  // Lists entities `from` up to but not including `to`. Ids rise with i while keys fall, from
  // K-299 down to K-000, so sorting by id instead of by key would give a visibly different order.
  // Every third entity is of kind rules, the others are goals.
  auto changes = [&](int from, int to, int revision, std::string_view action) {
    std::string out;
    for (int i = from; i < to; ++i)
      out +=
          fmt::format(R"({}{{"kind":"{}","id":"{}","external_key":"K-{:03}","action":"{}",)"
                      R"("before_revision":{},"after_revision":{}}})",
                      out.empty() ? "" : ",", i % 3 ? "goals" : "rules",
                      fmt::format("01ARZ3NDEKTSV4RRFFQ69{:05}", i), 299 - i, action, revision - 1, revision);
    return out;
  };
  auto event = [&](std::string_view tag, int revision, const std::string& list) {
    add_event(tid(tag), "source.refreshed", revision,
              fmt::format(R"({{"source_id":"{}","change_schema":1,"before":{},"after":{},"changes":[{}]}})",
                          tid("SRC"), state(revision - 1), state(revision), list));
  };
  // The first event adds 300 entities and the second updates only 150 and 151. Those two are
  // rules/K-149 and goals/K-148, and they must come first although their keys lie in the middle.
  event("E1", 11, changes(0, 300, 11, "added"));
  event("E2", 12, changes(150, 152, 12, "updated"));
  DeltaRequest r = request();
  r.entities_per_source_limit = 200;
  auto delta = run(r);
  ASSERT_TRUE(delta) << delta.error().display();
  ASSERT_EQ(delta->source_changes.size(), 1u);
  const DeltaSourceChange& source = delta->source_changes[0];
  EXPECT_EQ(source.changed_entity_count, 300u);
  EXPECT_EQ(source.omitted_entities, 100u);
  ASSERT_EQ(source.changed_entities.size(), 200u);
  // The two updated at revision 12 first, then the rest by kind and key.
  std::vector<std::string> rest;
  // Works out the order apart from the code under test. Three-digit keys make text order equal
  // number order, and goals sort before rules; 199 goals remain, so the 198 places left hold goals
  // only.
  for (int i = 0; i < 300; ++i)
    if (i != 150 && i != 151) rest.push_back(fmt::format("{}/K-{:03}", i % 3 ? "goals" : "rules", 299 - i));
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> expected = {"goals/K-148", "rules/K-149"};
  expected.insert(expected.end(), rest.begin(), rest.begin() + 198);
  std::vector<std::string> got;
  for (const DeltaEntityChange& e : source.changed_entities) got.push_back(e.kind + "/" + e.external_key);
  EXPECT_EQ(got, expected);
  // Entity 151 comes first because goals precede rules at equal revision. Added by E1 and updated
  // by E2, it counts two occurrences and still names E1 as its first event.
  EXPECT_EQ(source.changed_entities[0].occurrences, 2u);
  EXPECT_EQ(source.changed_entities[0].latest_action, "updated");
  EXPECT_EQ(source.changed_entities[0].first_event.id, tid("E1"));
}

// Entities are told apart by kind and id: one id under two kinds is two entities. Each source folds only
// its own events, however they interleave, and an entity keeps the key of its first change, which orders it.
TEST_F(ProjectDeltaTest, EntitiesAreKeptApartByKindIdAndSource) {
  auto change = [&](std::string_view kind, std::string_view entity, std::string_view key, int revision) {
    return fmt::format(R"({{"kind":"{}","id":"{}","external_key":"{}","action":"updated",)"
                       R"("before_revision":{},"after_revision":{}}})",
                       kind, tid(entity), key, revision - 1, revision);
  };
  auto event = [&](std::string_view tag, std::string_view source, int revision, const std::string& list) {
    add_event(tid(tag), "source.refreshed", revision,
              fmt::format(R"({{"source_id":"{}","change_schema":1,"before":{},"after":{},"changes":[{}]}})",
                          tid(source), state(revision - 1), state(revision), list));
  };
  // X appears under two kinds in SRC and once more in SRC2, whose event falls between the two of
  // SRC. Folding by id alone, or across sources, would merge changes that must stay apart.
  event("E1", "SRC", 11, change("goals", "X", "G-X", 11) + "," + change("rules", "X", "R-X", 11));
  event("E2", "SRC2", 12, change("goals", "X", "G-O", 12));
  event("E3", "SRC", 13, change("rules", "X", "R-Y", 13) + "," + change("goals", "Z", "A-Z", 13));
  auto delta = run(request());
  ASSERT_TRUE(delta) << delta.error().display();
  ASSERT_EQ(delta->source_changes.size(), 2u);
  // The changes are ordered by source id, so the test looks up which of the two is SRC and does
  // not depend on how the tags sort.
  const DeltaSourceChange& src =
      delta->source_changes[delta->source_changes[0].source_id == tid("SRC") ? 0 : 1];
  const DeltaSourceChange& other = delta->source_changes[&src == &delta->source_changes[0] ? 1 : 0];
  EXPECT_EQ(src.event_count, 2u);
  EXPECT_EQ(src.changed_entity_count, 3u);
  std::vector<std::string> got;
  for (const DeltaEntityChange& e : src.changed_entities)
    got.push_back(fmt::format("{}/{} x{} r{} {}", e.kind, e.external_key, e.occurrences,
                              e.last_event.project_revision, e.first_event.id == tid("E1") ? "E1" : "E3"));
  // A-Z and R-X both last changed at 13, and goals come before rules; G-X, last changed at 11,
  // follows. The rules entity keeps R-X from its first change although the second called it R-Y.
  EXPECT_EQ(got,
            (std::vector<std::string>{"goals/A-Z x1 r13 E3", "rules/R-X x2 r13 E1", "goals/G-X x1 r11 E1"}));
  ASSERT_EQ(other.changed_entities.size(), 1u);
  EXPECT_EQ(other.changed_entities[0].external_key, "G-O");
  EXPECT_EQ(other.changed_entities[0].occurrences, 1u);
}

// Checks three things at once: which events count as important for this work item and branch, how
// the list is ordered and cut, and that the totals still cover what was cut.
TEST_F(ProjectDeltaTest, ImportantEventsAreBoundedAndCounted) {
  raw_exec("UPDATE projects SET project_revision=200");
  raw_exec(
      fmt::format("INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) "
                  "VALUES('{}','{}','b',0,'active',1)",
                  tid("B1"), p_));
  // Writes 150 events at revisions 11 to 160. The only critical one is the oldest, so it can come
  // first only by its importance. The two newest have summaries of 241 and 240 characters, one on
  // each side of the length at which a summary is cut.
  for (int i = 0; i < 150; ++i)
    add_event(fmt::format("{}{:04}", tid("H").substr(0, 22), i), "work.noted", 11 + i, "{}",
              i == 0 ? "critical" : "high",
              i == 149   ? std::string(241, 'x')
              : i == 148 ? std::string(240, 'y')
                         : "s");
  add_event(tid("N1"), "work.noted", 5);
  add_event(tid("N2"), "work.noted", 50, "{}", "high", "s", "'" + tid("B1") + "'");  // another branch
  add_event(tid("N3"), "work.noted", 50, "{}", "high", "s", "NULL", "");             // project-wide

  DeltaRequest r = request();
  r.expected_revision = 200;
  auto delta = run(r);
  ASSERT_TRUE(delta) << delta.error().display();
  // The 150 events of the loop and the project-wide N3 make 151; N2 is on a branch the request did
  // not ask for. The limit of 100 leaves 51 omitted.
  EXPECT_EQ(delta->important_event_count, 151u);
  EXPECT_EQ(delta->important_events.size(), 100u);
  EXPECT_EQ(delta->omitted_important_events, 51u);
  EXPECT_EQ(delta->important_events[0].importance, "critical");
  EXPECT_EQ(delta->important_events[1].event.project_revision, 160u);  // then newest first
  EXPECT_EQ(delta->important_events[1].summary, std::string(240, 'x') + "\u2026");
  EXPECT_EQ(delta->important_events[2].summary, std::string(240, 'y'));
  // One row for each importance of work.noted, in the order critical, high, normal. The 150 high
  // events are 149 from the loop plus N3, and the normal one is N1 at revision 5, before the
  // baseline.
  ASSERT_EQ(delta->process_history.size(), 3u);
  EXPECT_EQ(delta->process_history[1].importance, "high");
  EXPECT_EQ(delta->process_history[1].after_baseline, 150u);
  EXPECT_EQ(delta->process_history[2].importance, "normal");
  EXPECT_EQ(delta->process_history[2].before_or_at_baseline, 1u);
  EXPECT_EQ(delta->process_history[2].after_baseline, 0u);
}

TEST_F(ProjectDeltaTest, RunningCountsGiveTheSameDeltaAsTheLog) {
  raw_exec(
      fmt::format("INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) "
                  "VALUES('{}','{}','b',0,'active',1)",
                  tid("B1"), p_));
  const std::string legacy_source = fmt::format(R"({{"source_id":"{}"}})", tid("SRC"));
  const std::string b1 = "'" + tid("B1") + "'";
  // The different divisors mix type, importance, branch and work item. Event 12, for example, is a
  // high task.done on B1 with no work item, and event 15 is a source event, which the history
  // leaves out.
  for (int i = 1; i <= 20; ++i) {
    const bool source = i % 5 == 0;
    add_event(tid(fmt::format("V{:02}", i)),
              source  ? "source.refreshed"
              : i % 2 ? "work.noted"
                      : "task.done",
              i, source ? legacy_source : "{}",
              i % 3 == 0   ? "high"
              : i % 7 == 0 ? "critical"
                           : "normal",
              "s", i % 4 == 0 ? b1 : "NULL", i % 6 == 0 ? "" : "W1");
  }
  // Each delta's history, as the running counts give it, against the events
  // counted one by one.
  static constexpr std::string_view kFromLog =
      "SELECT coalesce(group_concat(k,' '),'') FROM (SELECT event_type||','||importance||','||"
      "sum(project_revision<=?4)||','||sum(project_revision>?4) AS k FROM events WHERE project_id=?1 AND "
      "(work_item_id IS NULL OR work_item_id=?2) AND branch_id IS ?3 AND event_type NOT LIKE 'source.%' "
      "GROUP BY event_type,importance ORDER BY event_type,importance)";
  bool before_baseline_seen = false;
  for (std::optional<std::string> branch :
       {std::optional<std::string>(), std::optional<std::string>(tid("B1"))})
    for (uint64_t baseline : {0, 7, 12, 20}) {
      // Baseline 0 puts all events after it and 20 puts none after it; 7 and 12 split them. For
      // baseline 7 outside any branch, work.noted at normal importance has event 1 before and 11,
      // 13, 17 and 19 after, which gives "work.noted,normal,1,4".
      SCOPED_TRACE(fmt::format("{} {}", branch.value_or("main"), baseline));
      DeltaRequest r = request(baseline);
      r.branch_id = branch;
      auto delta = run(r);
      ASSERT_TRUE(delta) << delta.error().display();
      std::vector<std::string> counted;
      for (const DeltaEventCount& c : delta->process_history) {
        counted.push_back(fmt::format("{},{},{},{}", c.event_type, c.importance, c.before_or_at_baseline,
                                      c.after_baseline));
        before_baseline_seen = before_baseline_seen || c.before_or_at_baseline != 0;
      }
      // An unset branch is bound as NULL, and the query compares with IS because = would match no
      // row against NULL. When no event qualifies, coalesce turns the NULL of group_concat into an
      // empty text, equal to joining no counts.
      auto expected = store_.connection.query_value<std::string>(kFromLog, p_, tid("W1"), branch,
                                                                 static_cast<int64_t>(baseline));
      ASSERT_TRUE(expected) << expected.error().text;
      EXPECT_EQ(fmt::format("{}", fmt::join(counted, " ")), *expected);
    }
  // Guards the test data: if no delta had counted anything at or before its baseline, the
  // comparisons above would say nothing about that column.
  EXPECT_TRUE(before_baseline_seen);
}

}  // namespace
}  // namespace kiv::store::delta
