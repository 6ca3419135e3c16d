#include "store/work/readiness_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/sessions/testing/session_fixture.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::store::work {
namespace {

using store::testing::exec_ok;
using store::testing::id26;

std::shared_ptr<const std::vector<projection::ProjectedWorkItem>> shared(
    std::vector<projection::ProjectedWorkItem> items) {
  return std::make_shared<const std::vector<projection::ProjectedWorkItem>>(std::move(items));
}

void expect_same_item(const projection::ProjectedWorkItem& a, const projection::ProjectedWorkItem& b,
                      const std::string& where) {
  EXPECT_EQ(a.record, b.record) << where;
  EXPECT_EQ(*a.source, *b.source) << where;
  EXPECT_EQ(a.project_revision, b.project_revision) << where;
}

void expect_same(const WorkReadiness& batched, const WorkReadiness& single) {
  const std::string& key = single.item.record.meta.external_key;
  EXPECT_EQ(batched.branch_id, single.branch_id) << key;
  expect_same_item(batched.item, single.item, key);
  const DependencyGraph& a = batched.graph;
  const DependencyGraph& b = single.graph;
  EXPECT_EQ(a.root_key, b.root_key) << key;
  ASSERT_EQ(a.nodes.size(), b.nodes.size()) << key;
  for (size_t i = 0; i < a.nodes.size(); ++i) expect_same_item(a.nodes[i], b.nodes[i], key);
  ASSERT_EQ(a.edges.size(), b.edges.size()) << key;
  for (size_t i = 0; i < a.edges.size(); ++i) {
    EXPECT_EQ(a.edges[i].edge, b.edges[i].edge) << key;
    EXPECT_EQ(*a.edges[i].source, *b.edges[i].source) << key;
    EXPECT_EQ(*a.edges[i].source_ref, *b.edges[i].source_ref) << key;
  }
  EXPECT_EQ(a.missing_keys, b.missing_keys) << key;
  EXPECT_EQ(a.cycle_keys, b.cycle_keys) << key;
  EXPECT_EQ(a.read_revision, b.read_revision) << key;
  EXPECT_EQ(a.required_only, b.required_only) << key;
  EXPECT_EQ(batched.active_claims, single.active_claims) << key;
  EXPECT_EQ(batched.blockers, single.blockers) << key;
  EXPECT_EQ(batched.evaluated_at, single.evaluated_at) << key;
  EXPECT_EQ(batched.ready, single.ready) << key;
}

// A listing entry's whole readiness; a failure to build it fails the test.
WorkReadiness whole_of(const ListedReadiness& listed) {
  core::Result<WorkReadiness> whole = listed.readiness();
  if (!whole) {
    ADD_FAILURE() << listed.item().record.meta.external_key << ": " << whole.error().display();
    return {};
  }
  return std::move(*whole);
}

// A listing's entry: its whole readiness as the single evaluation gives it, and
// its counts and blockers as that readiness holds them.
void expect_same(const ListedReadiness& listed, const WorkReadiness& single) {
  const WorkReadiness whole = whole_of(listed);
  expect_same(whole, single);
  const std::string& key = single.item.record.meta.external_key;
  BlockerCounts counted;
  for (const WorkBlocker& blocker : single.blockers) counted.add(blocker.code);
  EXPECT_EQ(listed.blocker_counts, counted) << key;
  EXPECT_EQ(listed.blockers(), single.blockers) << key;
  EXPECT_EQ(listed.ready, single.ready) << key;
  EXPECT_EQ(listed.active_claims, single.active_claims) << key;
}

class ReadinessBatchTest : public sessions::testing::SessionStore {
 protected:
  // An edge declared by the second work source rather than the ledger.
  void depends_in(const std::string& source, const std::string& from, const std::string& to) {
    exec_ok(c(),
            "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
            "source_ref_json,source_revision,revision) "
            "VALUES(?1,?2,'work_item',?3,'depends_on','work_item',?4,1,?5,?6,1,1)",
            id26(fmt::format("0E{:03}", ++edges)), P, from, to, source,
            std::string(R"({"source_id":")") + source +
                R"(","locator":"w.md","source_revision":1,"source_fingerprint":"f"})");
  }
  void set_payload(const std::string& key, const std::string& path, const std::string& json) {
    exec_ok(c(),
            "UPDATE work_items SET payload_json=json_set(payload_json,?1,json(?2)) WHERE external_key=?3",
            path, json, key);
  }
  void claim(const std::string& key, const std::string& claim_id, const std::string& session_id,
             int64_t expires_at) {
    add_session(session_id, item_id(key));
    exec_ok(c(),
            "INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,status,acquired_at,"
            "expires_at,revision) VALUES(?1,?2,?3,?4,'agent','active',0,?5,1)",
            claim_id, P, item_id(key), session_id, expires_at);
  }

  // A snapshot of the store at `now`, once it has judged every active item as
  // the single evaluation judges it; nothing when it has not.
  std::optional<ReadinessSnapshot> judged_as_single(int64_t now, uint64_t revision) {
    auto items = projection::query_projected_work_items(c(), P);
    if (!items) {
      ADD_FAILURE() << items.error().display();
      return std::nullopt;
    }
    auto snapshot = ReadinessSnapshot::load(c(), P, shared(*items), now);
    if (!snapshot) {
      ADD_FAILURE() << snapshot.error().display();
      return std::nullopt;
    }
    for (const auto& item : *items) {
      const std::string& key = item.record.meta.external_key;
      auto single = collect_work_blockers(c(), P, key, std::nullopt, now, revision);
      auto batched = snapshot->evaluate(key, std::nullopt, revision);
      if (!single || !batched) {
        ADD_FAILURE() << key << " was not judged";
        return std::nullopt;
      }
      expect_same(*batched, *single);
    }
    return std::move(*snapshot);
  }

  // Chains, a two-cycle and a self-loop with keys that reach them, a diamond,
  // missing and inactive targets, optional edges, an edge of an inactive
  // source, items and edges of a second, stale source, archived and blocked
  // work, and live and expired claims.
  void build_graph() {
    for (const char* key : {"A", "B", "C", "D", "E", "F", "G", "H", "P", "J", "K", "Q", "M", "N"}) item(key);
    item("DN", "completed");
    item("GN", "ready", 0);  // inactive: a missing target
    item("XN", "unknown");
    item("CM", "claimed");
    depends("A", "B");
    depends("B", "C");
    depends("C", "DN");
    depends("C", "NOWHERE");  // in no source
    depends("D", "E");
    depends("E", "D");  // D <-> E
    depends("F", "D");  // reaches the cycle without being on it
    depends("G", "G");  // a self-loop
    depends("H", "P");
    depends("H", "J");
    depends("P", "K");
    depends("J", "K");     // a diamond
    depends("H", "K");     // and a shortcut
    depends("A", "F", 0);  // optional: ignored
    depends("Q", "GN");    // inactive target
    depends("Q", "XN");
    depends("M", "CM");
    depends("N", "DN");
    set_payload("DN", "$.archived", "true");
    set_payload("B", "$.blocker", "\"waiting on review\"");
    set_payload("K", "$.blocker", "\"  \"");

    work_source(item_id("P"), "stale");
    depends_in(S2, "N", "A");  // cross-source edge from a stale source
    depends_in(S2, "H", "P");  // a pair both sources declare

    const std::string retired = id26("0SR");
    exec_ok(c(),
            "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,revision,fingerprint,"
            "freshness,active) VALUES(?1,?2,'work','supporting','old.md','markdown','a',1,'f','fresh',0)",
            retired, P);
    depends_in(retired, "J", "NOWHERE-OLD");  // ignored with its source

    claim("M", id26("0C1"), id26("0SA"), 5000);
    claim("CM", id26("0C2"), id26("0SB"), 900);  // expired at the evaluation time
    claim("A", id26("0C3"), id26("0SC"), 2000);
  }
};

TEST_F(ReadinessBatchTest, EveryItemJudgedAsTheSingleEvaluationJudgesIt) {
  build_graph();
  const int64_t now = 1000;
  const uint64_t revision = rev();
  auto items = projection::query_projected_work_items(c(), P);
  ASSERT_TRUE(items) << items.error().display();
  auto snapshot = ReadinessSnapshot::load(c(), P, shared(*items), now);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  size_t blocked = 0;
  for (const auto& item : *items) {
    const std::string& key = item.record.meta.external_key;
    auto single = collect_work_blockers(c(), P, key, id26("0BR"), now, revision);
    ASSERT_TRUE(single) << single.error().display();
    auto batched = snapshot->evaluate(key, id26("0BR"), revision);
    ASSERT_TRUE(batched) << batched.error().display();
    expect_same(*batched, *single);
    blocked += !single->ready;
  }
  EXPECT_GT(blocked, 10u) << "the fixture should exercise most blocker kinds";

  auto missing = snapshot->evaluate("NOWHERE", std::nullopt, revision);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text,
            collect_work_blockers(c(), P, "NOWHERE", std::nullopt, now, 0).error().text);
}

TEST_F(ReadinessBatchTest, ListingMatchesPerItemEvaluation) {
  build_graph();
  auto listing = list_work_items_with_readiness(store, P, std::nullopt, 1000);
  ASSERT_TRUE(listing) << listing.error().display();
  size_t listed = 0;
  for (const auto* list : {&listing->ready, &listing->blocked}) {
    for (const auto& entry : *list) {
      auto single =
          evaluate_work_readiness(store, P, entry.item().record.meta.external_key, std::nullopt, 1000);
      ASSERT_TRUE(single) << single.error().display();
      expect_same(entry, *single);
      ++listed;
    }
  }
  // Every active item but the completed one; the cycle and chain items are all blocked.
  EXPECT_EQ(listed, 2 + 14 + 2u);
  std::string ready;
  for (const auto& entry : listing->ready) ready += entry.item().record.meta.external_key + " ";
  EXPECT_EQ(ready, "K w1 w2 ");
}

// A listing over the caller's items holds no copy of them: every entry refers to its item in the
// caller's list, which the entries keep when the caller lets it go, and judges as a fresh read does.
TEST_F(ReadinessBatchTest, ListingEntriesReferToTheCallersItems) {
  build_graph();
  auto items = projection::query_projected_work_items(c(), P);
  ASSERT_TRUE(items) << items.error().display();
  auto given = shared(std::move(*items));
  const projection::ProjectedWorkItem* first = given->data();
  const projection::ProjectedWorkItem* last = first + given->size();
  auto listing = list_work_items_with_readiness(store, P, std::nullopt, 1000, std::move(given));
  ASSERT_TRUE(listing) << listing.error().display();
  auto fresh = list_work_items_with_readiness(store, P, std::nullopt, 1000);
  ASSERT_TRUE(fresh) << fresh.error().display();
  ASSERT_EQ(listing->ready.size(), fresh->ready.size());
  ASSERT_EQ(listing->blocked.size(), fresh->blocked.size());
  for (const auto& [list, twin] :
       {std::pair{&listing->ready, &fresh->ready}, {&listing->blocked, &fresh->blocked}}) {
    for (size_t i = 0; i < list->size(); ++i) {
      const ListedReadiness& entry = (*list)[i];
      EXPECT_TRUE(&entry.item() >= first && &entry.item() < last) << entry.item().record.meta.external_key;
      expect_same(whole_of(entry), whole_of((*twin)[i]));
      EXPECT_EQ(entry.blockers(), (*twin)[i].blockers());
    }
  }
}

// Room for the edges is bounded by the table's largest row id; one set by hand far beyond any count
// reserves nothing, and the listing is the same.
TEST_F(ReadinessBatchTest, AnEdgeRowIdFarBeyondTheCountChangesNothing) {
  build_graph();
  auto before = list_work_items_with_readiness(store, P, std::nullopt, 1000);
  ASSERT_TRUE(before) << before.error().display();
  exec_ok(c(), "UPDATE edges SET rowid=1099511627776 WHERE rowid=(SELECT max(rowid) FROM edges)");
  auto after = list_work_items_with_readiness(store, P, std::nullopt, 1000);
  ASSERT_TRUE(after) << after.error().display();
  ASSERT_EQ(after->ready.size(), before->ready.size());
  ASSERT_EQ(after->blocked.size(), before->blocked.size());
  for (size_t i = 0; i < after->ready.size(); ++i) expect_same(after->ready[i], whole_of(before->ready[i]));
  for (size_t i = 0; i < after->blocked.size(); ++i)
    expect_same(after->blocked[i], whole_of(before->blocked[i]));
}

// Edges mostly repeat one source reference text; one that differs is read
// for itself, and a broken one fails the listing as it fails a single read.
TEST_F(ReadinessBatchTest, EdgeSourceReferencesAreReadPerText) {
  for (const char* key : {"A", "B", "C", "D"}) item(key);
  depends("A", "B");
  depends("B", "C");
  depends("C", "D");
  exec_ok(c(),
          "UPDATE edges SET source_ref_json=json_set(source_ref_json,'$.pointer','/b') WHERE from_key='B'");
  auto listing = list_work_items_with_readiness(store, P, std::nullopt, 1000);
  ASSERT_TRUE(listing) << listing.error().display();
  for (const auto* list : {&listing->ready, &listing->blocked})
    for (const auto& entry : *list) {
      auto single =
          evaluate_work_readiness(store, P, entry.item().record.meta.external_key, std::nullopt, 1000);
      ASSERT_TRUE(single) << single.error().display();
      expect_same(entry, *single);
    }
  auto edges = list_dependency_edges(store, P);
  ASSERT_TRUE(edges) << edges.error().display();
  ASSERT_EQ(edges->size(), 3u);
  EXPECT_EQ((*edges)[1].source_ref.pointer, "/b");
  EXPECT_EQ((*edges)[2].source_ref, (*edges)[0].source_ref);

  // A reference that cannot be read fails what shows it, the graph of each item that reaches its
  // edge, as the single evaluation and the listing of edges fail; the verdicts do not show it, and
  // the graph of an item that reaches other edges only is built.
  item("E");
  depends("E", "D");
  exec_ok(c(), "UPDATE edges SET source_ref_json='{\"locator\":\"w.md\"}' WHERE from_key='C'");
  auto broken = list_work_items_with_readiness(store, P, std::nullopt, 1000);
  ASSERT_TRUE(broken) << broken.error().display();
  auto read = list_dependency_edges(store, P);
  ASSERT_FALSE(read);
  for (const auto* list : {&broken->ready, &broken->blocked})
    for (const auto& entry : *list) {
      const std::string& key = entry.item().record.meta.external_key;
      auto single = evaluate_work_readiness(store, P, key, std::nullopt, 1000);
      auto whole = entry.readiness();
      if (key != "A" && key != "B" && key != "C") {
        ASSERT_TRUE(single) << key << ": " << single.error().display();
        expect_same(entry, *single);
        continue;
      }
      ASSERT_FALSE(whole) << key;
      ASSERT_FALSE(single) << key;
      EXPECT_EQ(whole.error().kind, read.error().kind) << key;
      EXPECT_EQ(single.error().kind, read.error().kind) << key;
      EXPECT_NE(whole.error().text.find("source_id"), std::string::npos) << whole.error().text;
    }
}

// A long chain of open work (each item's graph holds every item after it)
// and sub-graphs that several roots share: a diamond, a cycle below it and a
// way into the middle of the chain. The listing and the batched evaluation
// must still give each item what the single evaluation gives.
TEST_F(ReadinessBatchTest, LongChainsAndSharedSubgraphsMatchTheSingleEvaluation) {
  constexpr int kChain = 120;
  auto chain_key = [](int i) { return fmt::format("R{:03}", i); };
  for (int i = 0; i < kChain; ++i) {
    item(chain_key(i), i % 7 == 3 ? "completed" : (i % 5 == 0 ? "planned" : "ready"));
    if (i > 0) depends(chain_key(i - 1), chain_key(i));
  }
  depends(chain_key(kChain - 1), "NOWHERE");
  for (const char* key : {"T0", "T1", "V0", "V1", "V2", "V3", "V4"}) item(key);
  item("V5", "completed");
  depends("T0", "V0");
  depends("T1", "V0");
  depends("T1", "V2");
  depends("V0", "V1");
  depends("V0", "V2");
  depends("V1", "V3");
  depends("V2", "V3");  // a diamond under V0
  depends("V3", "V4");
  depends("V4", "V3");  // a cycle under the diamond
  depends("V4", chain_key(60));
  depends("V2", "V5");
  work_source(item_id(chain_key(90)), "stale");
  claim(chain_key(30), id26("0C4"), id26("0SD"), 5000);

  const int64_t now = 1000;
  const uint64_t revision = rev();
  std::optional<ReadinessSnapshot> snapshot = judged_as_single(now, revision);
  ASSERT_TRUE(snapshot);
  auto head = snapshot->evaluate(chain_key(0), std::nullopt, revision);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->graph.nodes.size(), kChain - 1u);

  auto listing = list_work_items_with_readiness(store, P, std::nullopt, now);
  ASSERT_TRUE(listing) << listing.error().display();
  size_t listed = 0;
  for (const auto* list : {&listing->ready, &listing->blocked}) {
    for (const auto& entry : *list) {
      auto single =
          evaluate_work_readiness(store, P, entry.item().record.meta.external_key, std::nullopt, now);
      ASSERT_TRUE(single) << single.error().display();
      expect_same(entry, *single);
      ++listed;
    }
  }
  auto items = projection::query_projected_work_items(c(), P);
  ASSERT_TRUE(items) << items.error().display();
  EXPECT_EQ(listed, items->size() - 1 - (kChain + 3) / 7);  // all but the completed ones
}

// The listing orders each list by priority text, score (the higher first, down
// to the two lowest scores) and key; equal priorities and scores leave the
// order to the key.
TEST_F(ReadinessBatchTest, ListsFollowTheReadinessOrder) {
  struct Case {
    const char* key;
    const char* priority;  // JSON, or null for none
    const char* score;     // JSON, or null for none
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"Q1", "\"P1\"", "5", false},
      {"Q2", "\"P0\"", nullptr, false},
      {"Q3", nullptr, "7", false},
      {"Q4", "\"P10\"", "-9223372036854775808", false},
      {"Q5", "\"P10\"", "-9223372036854775807", false},
      {"Q6", "\"P1\"", "5", true},
      {"Q7", "\"P0\"", "9223372036854775807", true},
      {"Q8", "\"~\"", nullptr, false},
      {"Q9", "\"P1\"", "6", false},
      {"QA", nullptr, nullptr, true},
      {"QB", "\"P1\"", "5", false},
  };
  item("Z9", "planned");
  for (const Case& c : cases) {
    item(c.key);
    if (c.priority) set_payload(c.key, "$.priority", c.priority);
    if (c.score) set_payload(c.key, "$.score", c.score);
    if (c.blocked) depends(c.key, "Z9");
  }
  auto listing = list_work_items_with_readiness(store, P, std::nullopt, 1000);
  ASSERT_TRUE(listing) << listing.error().display();
  auto keys = [](const std::vector<ListedReadiness>& list) {
    std::string out;
    for (const auto& entry : list) out += entry.item().record.meta.external_key + " ";
    return out;
  };
  EXPECT_EQ(keys(listing->ready), "Q2 Q9 Q1 QB Q5 Q4 Q3 Q8 Z9 w1 w2 ");
  EXPECT_EQ(keys(listing->blocked), "Q7 Q6 QA ");
  for (const auto* list : {&listing->ready, &listing->blocked})
    EXPECT_TRUE(
        std::is_sorted(list->begin(), list->end(), [](const ListedReadiness& a, const ListedReadiness& b) {
          return readiness_sort_key(a.item().record) < readiness_sort_key(b.item().record);
        }));
}

// Items given in another order than by key judge the same, and list the same.
TEST_F(ReadinessBatchTest, ItemsInAnyOrderGiveTheSameJudgement) {
  build_graph();
  const uint64_t revision = rev();
  auto items = projection::query_projected_work_items(c(), P);
  ASSERT_TRUE(items) << items.error().display();
  std::vector<projection::ProjectedWorkItem> reversed(items->rbegin(), items->rend());
  auto by_key = ReadinessSnapshot::load(c(), P, shared(*items), 1000);
  auto shuffled = ReadinessSnapshot::load(c(), P, shared(reversed), 1000);
  ASSERT_TRUE(by_key) << by_key.error().display();
  ASSERT_TRUE(shuffled) << shuffled.error().display();
  for (const auto& item : *items) {
    const std::string& key = item.record.meta.external_key;
    auto a = by_key->evaluate(key, std::nullopt, revision);
    auto b = shuffled->evaluate(key, std::nullopt, revision);
    ASSERT_TRUE(a && b) << key;
    expect_same(*b, *a);
  }
  auto first = std::move(*by_key).evaluate_open(std::nullopt, revision);
  auto second = std::move(*shuffled).evaluate_open(std::nullopt, revision);
  for (auto [a, b] : {std::pair{&first.ready, &second.ready}, std::pair{&first.blocked, &second.blocked}}) {
    ASSERT_EQ(a->size(), b->size());
    for (size_t i = 0; i < a->size(); ++i) expect_same((*b)[i], whole_of((*a)[i]));
  }
}

// Edge ids are read as the checked row reader reads them: either case is kept
// as stored, and text that is not a ULID fails the listing naming the column.
TEST_F(ReadinessBatchTest, EdgeIdsAreCheckedAsTheRowReaderChecksThem) {
  item("A");
  item("B");
  depends("A", "B");
  struct Case {
    std::string id;
    std::string problem;  // empty when the listing succeeds
  };
  const std::vector<Case> cases = {
      {"01arz3ndektsv4rrffq69g5fav", ""},
      {"81ARZ3NDEKTSV4RRFFQ69G5FAV", "column 1: invalid ULID: value out of range"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", "column 1: invalid ULID: invalid character"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA-", "column 1: invalid ULID: invalid character"},
  };
  for (const Case& c : cases) {
    exec_ok(this->c(), "UPDATE edges SET id=?1 WHERE from_key='A'", c.id);
    auto listing = list_work_items_with_readiness(store, P, std::nullopt, 1000);
    if (c.problem.empty()) {
      ASSERT_TRUE(listing) << c.id << ": " << listing.error().display();
      ASSERT_EQ(listing->blocked.size(), 1u) << c.id;
      const WorkReadiness whole = whole_of(listing->blocked[0]);
      ASSERT_EQ(whole.graph.edges.size(), 1u) << c.id;
      EXPECT_EQ(whole.graph.edges[0].edge.id, c.id);
      auto single = evaluate_work_readiness(store, P, "A", std::nullopt, 1000);
      ASSERT_TRUE(single) << single.error().display();
      expect_same(listing->blocked[0], *single);
    } else {
      ASSERT_FALSE(listing) << c.id;
      EXPECT_NE(listing.error().text.find(c.problem), std::string::npos) << listing.error().text;
    }
  }
}

// When several edge rows are broken, the listing fails on the first of them in
// from_key order, whatever order the rows were stored in.
TEST_F(ReadinessBatchTest, OfSeveralBrokenEdgesTheFirstByKeyNamesTheFailure) {
  struct Case {
    const char* bad_id_from;   // its edge gets an id that is not a ULID
    const char* bad_ref_from;  // its edge gets a source reference without a source id
    const char* problem;       // what the failure names
  };
  const std::vector<Case> cases = {
      {"B", "A", "source_id"},
      {"A", "B", "invalid ULID"},
  };
  for (const Case& c : cases) {
    exec_ok(this->c(), "DELETE FROM edges");
    for (const char* key : {"A", "B", "C"}) item(key);
    depends("B", "C");  // stored first
    depends("A", "B");
    exec_ok(this->c(), "UPDATE edges SET id='81ARZ3NDEKTSV4RRFFQ69G5FAV' WHERE from_key=?1", c.bad_id_from);
    exec_ok(this->c(), "UPDATE edges SET source_ref_json='{\"locator\":\"w.md\"}' WHERE from_key=?1",
            c.bad_ref_from);
    auto listing = list_work_items_with_readiness(store, P, std::nullopt, 1000);
    ASSERT_FALSE(listing) << c.problem;
    EXPECT_NE(listing.error().text.find(c.problem), std::string::npos) << listing.error().text;
    auto read = list_dependency_edges(store, P);
    ASSERT_FALSE(read) << c.problem;
    EXPECT_EQ(listing.error().kind, read.error().kind);
    EXPECT_NE(read.error().text.find(c.problem), std::string::npos) << read.error().text;
  }
}

// Keys that only edges name, two for each edge and far more of them than
// items: each is numbered once, and every item still judges as the single
// evaluation judges it.
TEST_F(ReadinessBatchTest, KeysNamedOnlyByEdgesJudgeAsTheSingleEvaluation) {
  item("A");
  item("B", "completed");
  depends("A", "X000");
  depends("A", "B");
  for (int i = 0; i < 150; ++i) depends(fmt::format("X{:03}", i), fmt::format("Y{:03}", i));
  depends("Y000", "X000");  // a cycle among keys no item holds
  const int64_t now = 1000;
  const uint64_t revision = rev();
  std::optional<ReadinessSnapshot> snapshot = judged_as_single(now, revision);
  ASSERT_TRUE(snapshot);
  auto a = snapshot->evaluate("A", std::nullopt, revision);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->graph.nodes.size(), 1u);
  EXPECT_EQ(a->graph.missing_keys, (std::vector<std::string>{"X000", "Y000"}));
  EXPECT_EQ(a->graph.cycle_keys, (std::vector<std::string>{"X000", "Y000"}));
  EXPECT_FALSE(snapshot->evaluate("X000", std::nullopt, revision));
}

}  // namespace
}  // namespace kiv::store::work

namespace kiv::store::work {
namespace {

// Small graphs of every shape, each under its own key prefix: every entry of
// the listing gives what the single evaluation gives, its blocker counts and
// built blockers included.
TEST_F(ReadinessBatchTest, ListedCountsAndBlockersMatchTheSingleEvaluationOnEveryShape) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> items;  // key, status
    std::vector<std::pair<const char*, const char*>> edges;  // from, to
    const char* stale = nullptr;                             // an item moved to a stale source
    const char* claimed = nullptr;                           // an item with a live claim
    std::pair<const char*, const char*> stale_edge{};        // declared by the stale source
  };
  const std::vector<Case> cases = {
      {"chain", {{"CA", "ready"}, {"CB", "ready"}, {"CC", "planned"}}, {{"CA", "CB"}, {"CB", "CC"}}},
      {"diamond",
       {{"DA", "ready"}, {"DB", "ready"}, {"DC", "completed"}, {"DD", "ready"}},
       {{"DA", "DB"}, {"DA", "DC"}, {"DB", "DD"}, {"DC", "DD"}}},
      {"cycle",
       {{"YA", "ready"}, {"YB", "ready"}, {"YC", "ready"}, {"YD", "ready"}},
       {{"YA", "YB"}, {"YB", "YC"}, {"YC", "YB"}, {"YD", "YD"}, {"YC", "YD"}}},
      {"missing key",
       {{"MA", "ready"}, {"MB", "ready"}},
       {{"MA", "MB"}, {"MB", "MNOWHERE"}, {"MA", "MNOWHERE"}}},
      {"stale edge",
       {{"SA", "ready"}, {"SB", "completed"}, {"SC", "ready"}},
       {{"SA", "SB"}, {"SC", "SA"}},
       "SB",
       nullptr,
       {"SC", "SB"}},
      {"claimed dependency",
       {{"QA", "ready"}, {"QB", "ready"}, {"QC", "claimed"}},
       {{"QA", "QB"}, {"QB", "QC"}, {"QA", "QC"}},
       nullptr,
       "QB"},
  };
  int claims = 0;
  for (const Case& c : cases) {
    for (const auto& [key, status] : c.items) item(key, status);
    for (const auto& [from, to] : c.edges) depends(from, to);
    if (c.stale) work_source(item_id(c.stale), "stale");
    if (c.stale_edge.first) depends_in(S2, c.stale_edge.first, c.stale_edge.second);
    if (c.claimed) {
      ++claims;
      claim(c.claimed, id26(fmt::format("0CQ{}", claims)), id26(fmt::format("0SQ{}", claims)), 5000);
    }
    auto listing = list_work_items_with_readiness(store, P, std::nullopt, 1000);
    ASSERT_TRUE(listing) << c.name << ": " << listing.error().display();
    for (const auto* list : {&listing->ready, &listing->blocked}) {
      for (const auto& entry : *list) {
        auto single =
            evaluate_work_readiness(store, P, entry.item().record.meta.external_key, std::nullopt, 1000);
        ASSERT_TRUE(single) << c.name << ": " << single.error().display();
        expect_same(entry, *single);
      }
    }
  }
}

// Long open graphs where every item's readiness reaches every item after it:
// a chain, a chain whose items all also need one shared item, and a chain
// where each item needs the two after it. The counts come from one pass over
// the components, walking no union of reaches, and still equal what the
// built blockers hold.
TEST_F(ReadinessBatchTest, LongChainsAreCountedInOnePass) {
  constexpr int kLength = 20000;
  struct Shape {
    const char* prefix;
    bool shared = false;  // every item also needs <prefix>X
    bool skip = false;    // every item also needs the one two after it
  };
  const std::vector<Shape> shapes = {{"C"}, {"H", true}, {"S", false, true}};
  edges = 100000;  // edge ids of one width, so that none repeats
  exec_ok(c(), "BEGIN");
  for (const Shape& shape : shapes) {
    auto key = [&](int i) { return fmt::format("{}{:05}", shape.prefix, i); };
    if (shape.shared) item(std::string(shape.prefix) + "X");
    for (int i = 0; i < kLength; ++i) {
      item(key(i));
      if (i + 1 < kLength) depends(key(i), key(i + 1));
      if (shape.skip && i + 2 < kLength) depends(key(i), key(i + 2));
      if (shape.shared) depends(key(i), std::string(shape.prefix) + "X");
    }
  }
  exec_ok(c(), "COMMIT");
  const uint64_t revision = rev();
  auto items = projection::query_projected_work_items(c(), P);
  ASSERT_TRUE(items) << items.error().display();
  auto snapshot = ReadinessSnapshot::load(c(), P, shared(std::move(*items)), 1000);
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  const ReadinessSnapshot::OpenReadiness open = std::move(*snapshot).evaluate_open(std::nullopt, revision);
  EXPECT_EQ(open.closure_steps, 0u);

  for (const Shape& shape : shapes) {
    const std::string last = fmt::format("{}{:05}", shape.prefix, kLength - 1);
    const std::string hub = std::string(shape.prefix) + "X";
    uint64_t total = 0;
    const ListedReadiness* head = nullptr;
    const ListedReadiness* near_end = nullptr;
    for (const ListedReadiness& entry : open.blocked) {
      const std::string& key = entry.item().record.meta.external_key;
      if (!key.starts_with(shape.prefix) || key == hub) continue;
      total += entry.blocker_counts.total();
      EXPECT_EQ(entry.blocker_counts.total(), entry.blocker_counts.of("dependency_not_completed")) << key;
      if (key == fmt::format("{}{:05}", shape.prefix, 0)) head = &entry;
      if (key == fmt::format("{}{:05}", shape.prefix, kLength - 4)) near_end = &entry;
    }
    // Item i needs the kLength - 1 - i items after it, and the shared one.
    const uint64_t chain = uint64_t{kLength} * (kLength - 1) / 2;
    EXPECT_EQ(total, shape.shared ? chain + kLength : chain) << shape.prefix;
    ASSERT_NE(head, nullptr) << shape.prefix;
    EXPECT_EQ(head->blocker_counts.total(), shape.shared ? uint64_t{kLength} : uint64_t{kLength - 1});
    ASSERT_NE(near_end, nullptr) << shape.prefix;
    auto single = collect_work_blockers(c(), P, near_end->item().record.meta.external_key, std::nullopt, 1000,
                                        revision);
    ASSERT_TRUE(single) << single.error().display();
    expect_same(*near_end, *single);
    EXPECT_EQ(head->blockers().size(), head->blocker_counts.total()) << shape.prefix;
    EXPECT_TRUE(std::ranges::any_of(open.ready, [&](const ListedReadiness& entry) {
      return entry.item().record.meta.external_key == (shape.shared ? hub : last);
    })) << shape.prefix;
  }
}

}  // namespace
}  // namespace kiv::store::work
