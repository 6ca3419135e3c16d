/*
 * Runs the source transitions against a real store and checks the returned row, the stored row and
 * the event payload, since a transition has to leave all three in agreement. Each test starts from
 * one registered source and passes the copy it holds; a successful change makes that copy old, so
 * later calls pass the row returned by the previous one. Projected rows and projection events are
 * inserted with plain SQL, because no projection runs here. Refusals are checked by their exact
 * text, which makes those messages part of the contract.
 */
#include "store/sources/source_transitions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/codec/record.hpp"
#include "core/json/reader.hpp"
#include "store/records/source_record.hpp"
#include "store/sources/project_registration.hpp"
#include "store/testing/schema_fixtures.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::sources {
namespace {

using testing::id26;

// Holds an open store with one project and one registered source. A new source starts stale with
// an empty object as its configuration, and several tests rely on that starting state.
class SourceTransitionTest : public testing::StoreFileTest {
 protected:
  // The order matters: the base fixture prepares the directory, the project folder must exist
  // before it is registered, and add_source needs project_ to be set. A failed ASSERT here keeps
  // the test body from running.
  void SetUp() override {
    StoreFileTest::SetUp();
    std::filesystem::create_directory(dir_.path() / "project");
    store_ = open_write();
    auto project = init_project(store_, dir_.path() / "project", "kiv", "Kiv");
    ASSERT_TRUE(project);
    project_ = *project;
    source_ = add_source("file://work.md");
  }
  // A refused registration is a non-fatal failure and yields a default Source, because ASSERT
  // cannot be used in a function that returns a value. The error text is read only when the check
  // fails, so error() is never called on a success.
  Source add_source(const std::string& locator) {
    auto source = register_source(store_, project_.id, {"work", "primary", locator, "markdown", "md"});
    EXPECT_TRUE(source) << source.error().text;
    return source ? *source : Source{};
  }
  // Projected rows of the source, as a projection would have left them.
  void add_goal(const std::string& key, bool active = true) {
    // The row id is built from the key, so one test must not add the same key twice. Doubled
    // braces are fmt escapes: '{{}}' reaches SQL as '{}', an empty JSON object.
    raw_exec(fmt::format(
        "INSERT INTO goals(id,project_id,external_key,source_id,source_ref_json,source_revision,"
        "revision,active,payload_json,updated_at,status) VALUES('{}','{}','{}','{}','{{}}',1,1,{},"
        "'{{}}',0,'active')",
        id26("0G" + key), project_.id, key, source_.id, active ? 1 : 0));
  }
  // The edge always starts at work item W1 and has relation depends_on, so `to` alone tells two
  // edges apart. The table has no external key column filled here; the retirement event names an
  // edge by its five parts instead.
  void add_edge(const std::string& to) {
    raw_exec(fmt::format(
        "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,source_id,"
        "source_ref_json,source_revision,revision) VALUES('{}','{}','work_item','W1','depends_on',"
        "'work_item','{}','{}','{{}}',1,1)",
        id26("0E" + to), project_.id, to, source_.id));
  }
  // The condition is pasted into the SQL as it stands, so it must be a complete expression with
  // its own quoting.
  int64_t count(const std::string& where) { return raw_int("SELECT count(*) FROM events WHERE " + where); }
  // Reads the row back from the store for comparison with what a transition returned. The lookup
  // ignores the active state, and the state itself is dropped from the result.
  Source stored() {
    auto s = find_source_any_state(store_, project_.id, source_.id);
    EXPECT_TRUE(s);
    return s ? s->source : Source{};
  }

  opening::StoreHandle store_;
  ProjectRecord project_;
  // The caller's copy, not a live view: it keeps the values from registration until a test changes
  // it by hand.
  Source source_;
};

TEST_F(SourceTransitionTest, ConfigurationChangesOnlyWhenItDiffers) {
  // Equal to the configuration set at registration, so the call succeeds and no event is written.
  auto same = configure_source(store_, source_, core::Json::object());
  ASSERT_TRUE(same) << same.error().text;
  EXPECT_EQ(count("event_type='source.configured'"), 0);

  // Registration leaves the source stale, which would hide the drop to stale. Row and copy are
  // both set to fresh so that they agree and the event can show fresh before and stale after.
  raw_exec("UPDATE sources SET freshness='fresh'");
  source_.freshness = SourceFreshness::Fresh;
  auto changed = configure_source(store_, source_, core::Json::parse(R"({"b":1,"a":[2]})"));
  ASSERT_TRUE(changed) << changed.error().text;
  // A new configuration does not count as a new source revision; the change shows in the freshness
  // and the configuration alone.
  EXPECT_EQ(changed->revision, source_.revision);
  EXPECT_EQ(changed->freshness, SourceFreshness::Stale);
  EXPECT_EQ(*changed, stored());
  EXPECT_EQ(
      count("event_type='source.configured' AND json_extract(payload_json,'$.before.freshness')='fresh' AND "
            "json_extract(payload_json,'$.after.freshness')='stale' AND "
            "json_array_length(payload_json,'$.changes')=0"),
      1);
  // The same members in another order are the same configuration.
  ASSERT_TRUE(configure_source(store_, *changed, core::Json::parse(R"({"a":[2],"b":1})")));
  // Still the one event from the first change: the reordered object compared equal and wrote
  // nothing.
  EXPECT_EQ(count("event_type='source.configured'"), 1);

  auto not_object = configure_source(store_, *changed, core::Json::array());
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().text, "source configuration must be an object");
  // The byte 0xff never occurs in valid UTF-8, so the value can be built in memory but not written
  // as JSON text. The failure must come back as a Json error, not as an exception.
  core::Json bad_text = core::Json::object();
  bad_text["a"] = std::string("\xff");
  auto unreadable = configure_source(store_, *changed, bad_text);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, core::ErrorKind::Json);
  // A copy older than the stored row is refused; one differing only in freshness or domain is not.
  auto old = configure_source(store_, source_, core::Json::parse(R"({"c":1})"));
  // The revision of source_ still equals the stored one, because configuring keeps it. The
  // configuration is what differs: source_ holds the empty object while the row holds a and b.
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text, fmt::format("source {} changed during indexing", source_.id));
  Source loose = *changed;
  loose.domain = "other";
  loose.freshness = SourceFreshness::Unavailable;
  EXPECT_TRUE(load_active_source_row(store_.connection, loose));
}

TEST_F(SourceTransitionTest, RelocationNeedsADistinctFileLocatorAFreeTargetAndThisStoresLock) {
  auto guard = acquire_source_lock(store_);
  ASSERT_TRUE(guard);
  const core::Json config = core::Json::object();
  // Each case breaks one condition and keeps the rest valid: the locator the source already has, a
  // scheme other than file, and a configuration that is an array. All three share one message.
  for (auto [locator, cfg] :
       {std::pair{std::string("file://work.md"), config}, std::pair{std::string("https://x/y.md"), config},
        std::pair{std::string("file://new.md"), core::Json::array()}}) {
    auto r = relocate_source(store_, source_, locator, cfg, *guard);
    ASSERT_FALSE(r) << locator;
    EXPECT_EQ(r.error().text, "relocation requires a distinct file locator and source configuration");
  }
  // A retired source still owns its locator. Its row and history are kept, so moving another
  // source there would give two sources the same place.
  Source retired = add_source("file://old.md");
  ASSERT_TRUE(retire_source(store_, retired));
  auto taken = relocate_source(store_, source_, "file://old.md", config, *guard);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text, "relocation target is already owned by a retained source");

  auto moved = relocate_source(store_, source_, "file://new.md", core::Json::parse(R"({"k":1})"), *guard);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved->id, source_.id);
  // Unlike a new configuration, a move raises the source revision, while the id stays so that
  // projected rows remain attached.
  EXPECT_EQ(moved->revision, source_.revision + 1);
  EXPECT_EQ(*moved, stored());
  EXPECT_EQ(
      count("event_type='source.relocated' AND json_extract(payload_json,'$.after.locator')='file://new.md'"),
      1);

  // A second store gives a guard that is validly held but belongs to another database. The call
  // passes the current copy and an unused locator, so the lock is the one thing left to refuse.
  opening::StoreHandle memory(testing::memory_connection());
  auto foreign = acquire_source_lock(memory);
  ASSERT_TRUE(foreign);
  auto wrong_lock = relocate_source(store_, *moved, "file://third.md", config, *foreign);
  ASSERT_FALSE(wrong_lock);
  EXPECT_EQ(wrong_lock.error().text, "source lock belongs to another database");
}

TEST_F(SourceTransitionTest, RetirementDeactivatesEverythingAndListsItRemoved) {
  // Three active goals and two edges make the five changes expected below. The inactive g0 is not
  // among them, since it has nothing left to remove.
  for (const char* key : {"g1", "g2", "g3"}) add_goal(key);
  add_goal("g0", false);
  add_edge("W2");
  add_edge("W3");
  const int64_t revision = raw_int("SELECT project_revision FROM projects");
  auto retired = retire_source(store_, source_);
  ASSERT_TRUE(retired) << retired.error().text;
  // However many rows are deactivated, the project revision rises by one, as the whole retirement
  // is one transaction with one event.
  EXPECT_EQ(raw_int("SELECT project_revision FROM projects"), revision + 1);
  EXPECT_EQ(raw_int("SELECT count(*) FROM goals WHERE active=1") +
                raw_int("SELECT count(*) FROM edges WHERE active=1"),
            0);
  // Edges come before goals in the change list, so index 0 is the edge to W2 and index 4 is the
  // last goal. A removed row has no revision afterwards, hence the JSON null; json_type is used
  // because json_extract would give SQL NULL, which never equals anything.
  EXPECT_EQ(count("event_type='source.retired' AND json_array_length(payload_json,'$.changes')=5 AND "
                  "json_extract(payload_json,'$.after.active')=0 AND "
                  "json_extract(payload_json,'$.changes[0].kind')='edges' AND "
                  "json_extract(payload_json,'$.changes[0].external_key')="
                  "'[\"work_item\",\"W1\",\"depends_on\",\"work_item\",\"W2\"]' AND "
                  "json_extract(payload_json,'$.changes[4].action')='removed' AND "
                  "json_type(payload_json,'$.changes[4].after_revision')='null'"),
            1);
  // The copy is out of date as well, but with no active row there is nothing to compare it with,
  // so the answer is NotFound and not a conflict.
  auto again = retire_source(store_, source_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(again.error().text, "source " + source_.id);

  // Inactive rows keep their ids for a key that comes back.
  auto keys = list_source_object_keys(store_, source_);
  ASSERT_TRUE(keys);
  // The four goals, inactive g0 included; the two edges are not part of this map.
  EXPECT_EQ(keys->size(), 4u);
  EXPECT_EQ(keys->at({ProjectedKind::Goal, "g0"}), id26("0Gg0"));
}

TEST_F(SourceTransitionTest, FreshnessOnlyGoesDownHere) {
  // The source is already stale, so this succeeds without an event.
  auto same = set_source_freshness(store_, source_, SourceFreshness::Stale);
  ASSERT_TRUE(same);
  EXPECT_EQ(count("event_type='source.freshness_changed'"), 0);
  // Refused even though the copy matches the row: freshness can be claimed only by a projection.
  auto fresh = set_source_freshness(store_, source_, SourceFreshness::Fresh);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().text, "only a successful projection can mark a source fresh");

  auto down = set_source_freshness(store_, source_, SourceFreshness::Unavailable);
  ASSERT_TRUE(down) << down.error().text;
  EXPECT_EQ(down->freshness, SourceFreshness::Unavailable);
  EXPECT_EQ(
      count(
          "event_type='source.freshness_changed' AND json_extract(payload_json,'$.freshness')='unavailable' "
          "AND json_extract(payload_json,'$.before.freshness')='stale' AND "
          "json_extract(payload_json,'$.after.freshness')='unavailable' AND "
          "json_extract(payload_json,'$.before.revision')=json_extract(payload_json,'$.after.revision')"),
      1);
}

// Each transition stores its change byte for byte: the source's state before
// (null for a new registration) and after, its change list and, for a
// freshness change, the new freshness.
TEST_F(SourceTransitionTest, EachTransitionStoresItsChangeExactly) {
  // Takes the newest event of the type by project revision. The result is dereferenced unchecked,
  // so an event of that type must already exist.
  auto latest = [&](const std::string& type) {
    return *store_.connection.query_value<std::string>(
        "SELECT payload_json FROM events WHERE event_type=?1 ORDER BY project_revision DESC LIMIT 1", type);
  };
  // Builds the expected payload from the same state records the store uses. `active` applies to
  // the after state only; a before state is always active, because transitions start from an
  // active row.
  auto change = [&](const std::optional<Source>& before, const Source& after, bool active) {
    return core::Json{
        {"source_id", source_.id},
        {"change_schema", 1},
        {"before", before ? core::codec::to_json(records::source_state(*before, true)) : core::Json(nullptr)},
        {"after", core::codec::to_json(records::source_state(after, active))},
        {"changes", core::Json::array()}};
  };
  EXPECT_EQ(latest("source.registered"), core::json::compact(change(std::nullopt, source_, true)));

  auto configured = configure_source(store_, source_, core::Json::parse(R"({"a":1})"));
  ASSERT_TRUE(configured) << configured.error().text;
  EXPECT_EQ(latest("source.configured"), core::json::compact(change(source_, *configured, true)));

  auto down = set_source_freshness(store_, *configured, SourceFreshness::Unavailable);
  ASSERT_TRUE(down) << down.error().text;
  // The common shape plus one extra member, which the other transitions do not have.
  core::Json freshness = change(*configured, *down, true);
  freshness["freshness"] = "unavailable";
  EXPECT_EQ(latest("source.freshness_changed"), core::json::compact(freshness));

  ASSERT_TRUE(retire_source(store_, *down));
  // Retirement returns a status and no row, so the expected state is worked out by hand: the
  // revision rises by one and the freshness becomes stale, even though it was unavailable before.
  Source retired = *down;
  retired.revision += 1;
  retired.freshness = SourceFreshness::Stale;
  EXPECT_EQ(latest("source.retired"), core::json::compact(change(*down, retired, false)));
}

TEST_F(SourceTransitionTest, ProjectionReadsOfANeverProjectedSource) {
  auto warnings = latest_source_warnings(store_, source_);
  ASSERT_TRUE(warnings);
  EXPECT_TRUE(warnings->empty());
  auto time = projection_time(store_, project_.id, source_.id, 1);
  ASSERT_TRUE(time);
  // Two layers: the read itself succeeded, and the optional inside it is empty because revision 1
  // was never projected.
  EXPECT_FALSE(*time);
  // 2^63 is one more than the largest signed 64-bit integer, 9223372036854775807, which is the
  // most an SQLite integer can hold. It must be refused, since a wrapped value would look like a
  // negative revision.
  auto overflow = projection_time(store_, project_.id, source_.id, uint64_t{1} << 63);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().text, "revision exceeds SQLite integer range");
}

TEST_F(SourceTransitionTest, ProjectionTimesReadEachPayloadsRevisionWhateverItsLength) {
  const std::string other = id26("0SOTHER");
  // Long enough to push a payload past the part that is read first, so that the short and long
  // reading paths are both taken.
  const std::string filler(20000, 'x');
  const auto row = [&](const std::string& source, uint64_t revision) {
    return fmt::format(
        R"({{"active":true,"adapter":"md","domain":"work","fingerprint":"sha256:f","format":"markdown",)"
        R"("freshness":"fresh","id":"{}","locator":"file://work.md","revision":{},"role":"primary"}})",
        source, revision);
  };
  // The payload as the store writes it: the source's rows, then a long change list.
  const auto written = [&](const std::string& source, uint64_t revision) {
    // The before row carries revision - 1, so a reader that picked up the wrong row would be
    // noticed: for revision 2 it would report 1.
    return fmt::format(
        R"({{"after":{},"before":{},"change_schema":1,"changes":[{{"kind":"{}"}}],"fingerprint":"sha256:f",)"
        R"("source_id":"{}","source_revision":{},"warnings":[]}})",
        row(source, revision), row(source, revision - 1), filler, source, revision);
  };
  struct Event {
    std::string source;
    int64_t project_revision;
    int64_t created_at;
    std::string payload;
  };
  // Project revisions differ between events because the ids are built from them. The last event
  // gives another source the same source revision 2 as an earlier one, which shows whether the
  // source id is respected.
  const Event events[] = {
      // Short: read whole.
      {source_.id, 3, 100, fmt::format(R"({{"source_id":"{}","source_revision":1}})", source_.id)},
      {source_.id, 5, 200, written(source_.id, 2)},
      // Long, in another shape: no rows before the change list.
      {source_.id, 7, 300,
       fmt::format(R"({{"changes":["{}"],"source_id":"{}","source_revision":3}})", filler, source_.id)},
      // Long, its rows longer than the part read first.
      {source_.id, 9, 500,
       fmt::format(R"({{"after":{{"locator":"{}","revision":4}},"change_schema":1,"changes":[],)"
                   R"("source_id":"{}","source_revision":4}})",
                   filler, source_.id)},
      // Long, its revision not an integer.
      {source_.id, 10, 600,
       fmt::format(R"({{"after":{{"revision":"6"}},"change_schema":1,"changes":["{}"],"source_id":"{}",)"
                   R"("source_revision":"6"}})",
                   filler, source_.id)},
      {other, 8, 400, written(other, 2)},
  };
  for (const Event& e : events) {
    raw_exec(fmt::format(
        "INSERT INTO events(id,project_id,event_type,importance,payload_json,project_revision,created_at) "
        "VALUES('{}','{}','source.projected','normal','{}',{},{})",
        id26(fmt::format("0V{}", e.project_revision)), project_.id, e.payload, e.project_revision,
        e.created_at));
  }
  // Revision 5 has no event at all. Revision 6 appears only as the string "6", which does not
  // count as a revision, so it also reads as not projected.
  const std::pair<uint64_t, std::optional<int64_t>> expected[] = {
      {1, 100}, {2, 200}, {3, 300}, {4, 500}, {5, std::nullopt}, {6, std::nullopt}};
  for (const auto& [revision, time] : expected) {
    auto read = projection_time(store_, project_.id, source_.id, revision);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, time) << revision;
  }
  // The single read must agree with the separate ones. Revision 2 appears twice, at 200 and 400,
  // because the key includes the source id, and the event with the string revision is left out
  // without failing the read.
  auto all = projection_times(store_, project_.id);
  ASSERT_TRUE(all) << all.error().text;
  EXPECT_EQ(*all, (ProjectionTimes{{{source_.id, 1}, 100},
                                   {{source_.id, 2}, 200},
                                   {{source_.id, 3}, 300},
                                   {{source_.id, 4}, 500},
                                   {{other, 2}, 400}}));
}

}  // namespace
}  // namespace kiv::store::sources
