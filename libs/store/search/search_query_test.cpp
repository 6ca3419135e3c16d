#include "store/search/search_query.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/secrets/rejection.hpp"
#include "store/opening/store_open.hpp"
#include "store/testing/search_fixture.hpp"

namespace kiv::store::search {
namespace {

SearchQuery text_query(std::string text, uint64_t limit = 10) {
  return SearchQuery{.text = std::move(text), .limit = limit};
}

class SearchQueryTest : public testing::SearchStoreTest {
 protected:
  core::Result<SearchResult> search(const SearchQuery& query) { return search_entry(store_, p_, query); }
  SearchResult search_ok(const SearchQuery& query) {
    auto result = search(query);
    EXPECT_TRUE(result) << result.error().text;
    return result ? std::move(*result) : SearchResult{};
  }
  static std::vector<std::string> keys(const SearchResult& result) {
    std::vector<std::string> out;
    for (const SearchHit& hit : result.hits) out.push_back(hit.external_key);
    return out;
  }
};

TEST_F(SearchQueryTest, RefusesBadQueriesInOrderBeforeTouchingTheStore) {
  struct Case {
    SearchQuery query;
    core::ErrorKind kind;
    std::string message;
  };
  const std::string secret = "ghp_abcdefghijklmnopqrstuvwxyz0123";
  const Case cases[] = {
      {SearchQuery{.status = secret, .limit = 0}, core::ErrorKind::RuleViolation,
       std::string(core::secrets::kRejectionMessagePrefix) + "; category=credential"},
      {SearchQuery{.text = "", .limit = 0}, core::ErrorKind::InvalidInput, "search limit must be 1..100"},
      {text_query("x", 101), core::ErrorKind::InvalidInput, "search limit must be 1..100"},
      {SearchQuery{.text = "x", .kind = "workitem", .limit = 5}, core::ErrorKind::InvalidInput,
       "search type must be one of goal, plan, rule, work_item, decision, evidence, event"},
      {text_query("   "), core::ErrorKind::InvalidInput, "search text must contain 1..500 characters"},
      {text_query(std::string(501, 'x')), core::ErrorKind::InvalidInput,
       "search text must contain 1..500 characters"},
      {text_query("?!"), core::ErrorKind::InvalidInput, "search text requires letters or digits"},
      {text_query("x\xff"), core::ErrorKind::InvalidInput, "search query must be UTF-8 text"},
      {SearchQuery{.work_item_key = "W\xff", .limit = 5}, core::ErrorKind::InvalidInput,
       "search query must be UTF-8 text"},
  };
  for (const Case& c : cases) {
    auto result = search(c.query);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().text, c.message);
    auto checked = validate_search_query(c.query);
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().text, c.message);
  }
  EXPECT_EQ(store_int("SELECT count(*) FROM search_state"), 0);
}

TEST_F(SearchQueryTest, WithoutTextListsByKindThenKeyAndFlagsTruncation) {
  add_projected("goals", "G2", "G-2", "Second");
  add_projected("goals", "G1", "G-1", "First");
  add_projected("rules", "R1", "R-1", "A rule", "text");
  auto all = search_ok(SearchQuery{.limit = 10});
  EXPECT_EQ(keys(all), (std::vector<std::string>{"G-1", "G-2", "R-1", "W1"}));
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(all.project_revision, 20u);
  EXPECT_EQ(all.index_policy_version, 8u);
  for (const SearchHit& hit : all.hits) EXPECT_EQ(hit.rank, 0.0);

  auto exact = search_ok(SearchQuery{.limit = 4});
  EXPECT_EQ(exact.hits.size(), 4u);
  EXPECT_FALSE(exact.truncated);
  auto cut = search_ok(SearchQuery{.limit = 3});
  EXPECT_EQ(keys(cut), (std::vector<std::string>{"G-1", "G-2", "R-1"}));
  EXPECT_TRUE(cut.truncated);
}

TEST_F(SearchQueryTest, RanksKeyOverTitleOverSummaryAndFilters) {
  add_projected("goals", "G1", "zephyr", "unrelated");
  add_projected("goals", "G2", "G-2", "zephyr in the title");
  add_projected("rules", "R1", "R-1", "A rule", "mentions zephyr in its text");
  add_projected("work_items", "W2", "W2", "Other item", "nothing to see");
  auto ranked = search_ok(text_query("ZEPHYR"));
  EXPECT_EQ(keys(ranked), (std::vector<std::string>{"zephyr", "G-2", "R-1"}));
  ASSERT_EQ(ranked.hits.size(), 3u);
  EXPECT_LT(ranked.hits[0].rank, ranked.hits[1].rank);
  EXPECT_LT(ranked.hits[1].rank, ranked.hits[2].rank);
  EXPECT_LT(ranked.hits[2].rank, 0.0);

  EXPECT_EQ(keys(search_ok(SearchQuery{.text = "zephyr", .kind = "rule", .limit = 10})),
            (std::vector<std::string>{"R-1"}));
  EXPECT_EQ(keys(search_ok(SearchQuery{.status = "hard", .limit = 10})), (std::vector<std::string>{"R-1"}));
  EXPECT_EQ(keys(search_ok(SearchQuery{.kind = "work_item", .work_item_key = "W2", .limit = 10})),
            (std::vector<std::string>{"W2"}));
  // Every term is required, and operators in the text are only words.
  EXPECT_TRUE(search_ok(text_query("zephyr OR nothing")).hits.empty());
  EXPECT_EQ(keys(search_ok(text_query("zephyr title"))), (std::vector<std::string>{"G-2"}));
}

TEST_F(SearchQueryTest, HanTextFindsDocumentsThroughTheirPairs) {
  add_projected("goals", "G1", "G-1", "一二三四五");
  add_projected("goals", "G2", "G-2", "五六");
  EXPECT_EQ(keys(search_ok(text_query("三四"))), (std::vector<std::string>{"G-1"}));
  EXPECT_EQ(search_ok(text_query("五")).hits.size(), 2u);
  EXPECT_TRUE(search_ok(text_query("四六")).hits.empty());
}

TEST_F(SearchQueryTest, HitsTellTheirOriginAndTheFreshnessOfTheirSource) {
  add_evidence("V1", "EV-1", "test_run", "runtime evidence kiwi");
  add_projected("work_items", "W2", "W2", "kiwi item");
  raw_exec(fmt::format("UPDATE sources SET freshness='stale' WHERE id='{}'", tid("SRC")));
  auto result = search_ok(text_query("kiwi"));
  ASSERT_EQ(result.hits.size(), 2u);
  const SearchHit& evidence = result.hits[0].kind == "evidence" ? result.hits[0] : result.hits[1];
  const SearchHit& work = result.hits[0].kind == "evidence" ? result.hits[1] : result.hits[0];
  EXPECT_EQ(evidence.origin, "runtime");
  EXPECT_FALSE(evidence.source_ref);
  EXPECT_FALSE(evidence.source_freshness);
  EXPECT_EQ(evidence.work_item_key, "W1");
  EXPECT_EQ(work.origin, "source");
  ASSERT_TRUE(work.source_ref);
  EXPECT_EQ(work.source_ref->source_id, tid("SRC"));
  EXPECT_EQ(work.source_freshness, core::SourceFreshness::Stale);

  const core::Json json = core::codec::to_json(evidence);
  EXPECT_EQ(json.size(), 12u);
  EXPECT_TRUE(json.at("source_ref").is_null());
  EXPECT_TRUE(json.at("source_freshness").is_null());
  EXPECT_EQ(json.at("origin"), "runtime");
  EXPECT_EQ(core::json::compact(core::codec::to_json(SearchQuery{.text = "a", .limit = 2})),
            R"({"kind":null,"limit":2,"status":null,"text":"a","work_item_key":null})");
}

TEST_F(SearchQueryTest, AMissingProjectFailsAfterBeginningAndLeavesNothing) {
  auto result = search_entry(store_, tid("P9"), SearchQuery{.limit = 5});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(result.error().text, "project " + tid("P9"));
  EXPECT_TRUE(store_.connection.autocommit());
}

TEST_F(SearchQueryTest, AFailedOutputCheckRollsTheRebuildBack) {
  ReviewChecks checks = unreviewed_checks();
  checks.verify_output = [](sqlite::Connection&, const core::Json&) -> core::Status {
    return core::fail(
        core::Error::source_conflict("reviewed output field differs from the selected persisted field"));
  };
  auto result = search_documents(store_, p_, SearchQuery{.limit = 5}, false, checks);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, core::ErrorKind::SourceConflict);
  EXPECT_EQ(store_int("SELECT count(*) FROM search_state"), 0);
  EXPECT_EQ(store_int("SELECT count(*) FROM search_documents"), 0);
}

// A read in place searches the store's index as it is when it is current,
// and otherwise builds an index of its own beside it, with the hits a
// rebuilt store index gives; the store's index is never written.
TEST_F(SearchQueryTest, AReadInPlaceBuildsAStaleIndexBesideTheStore) {
  add_projected("goals", "G1", "G-1", "Ship the fence");
  add_projected("rules", "R1", "R-1", "Paint the fence", "text");
  const SearchResult current = search_ok(text_query("fence"));
  ASSERT_EQ(keys(current), (std::vector<std::string>{"G-1", "R-1"}));
  const auto private_tables = [](opening::StoreHandle& read) {
    return *read.connection.query_value<int64_t>(
        "SELECT count(*) FROM sqlite_temp_schema WHERE type='table'");
  };
  {
    auto read = opening::open_read_in_place(db_);
    ASSERT_TRUE(read) << read.error().text;
    auto found = search_entry(*read, p_, text_query("fence"));
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(core::codec::to_text(*found), core::codec::to_text(current));
    EXPECT_EQ(private_tables(*read), 0);
  }

  add_projected("goals", "G2", "G-2", "Mend the fence");
  add_event("P1", "source.projected", "Source projection committed", "{}", 21);
  store_exec("UPDATE projects SET project_revision=21");
  const std::string state = store_text("SELECT project_revision||'/'||policy_version FROM search_state");
  SearchResult in_place;
  {
    auto read = opening::open_read_in_place(db_);
    ASSERT_TRUE(read) << read.error().text;
    for (int twice = 0; twice < 2; ++twice) {
      auto found = search_entry(*read, p_, text_query("fence"));
      ASSERT_TRUE(found) << found.error().text;
      in_place = *found;
    }
    EXPECT_GT(private_tables(*read), 0);
    EXPECT_EQ(*read->connection.query_value<int64_t>("PRAGMA query_only"), 1);
    EXPECT_EQ(read->connection.refused_writes(), 0u);
  }
  EXPECT_EQ(keys(in_place), (std::vector<std::string>{"G-1", "G-2", "R-1"}));
  EXPECT_EQ(store_text("SELECT project_revision||'/'||policy_version FROM search_state"), state);
  EXPECT_EQ(core::codec::to_text(search_ok(text_query("fence"))), core::codec::to_text(in_place));
}

// Searches after writes rebuild the index while other connections read it
// and search it; none of them may fail.
TEST_F(SearchQueryTest, ARebuildDoesNotFailConcurrentReadersOrSearches) {
  for (int i = 0; i < 200; ++i)
    add_projected("goals", fmt::format("G{:03d}", i), fmt::format("G-{}", i),
                  fmt::format("goal number {}", i));
  std::atomic<bool> stop = false;
  std::mutex mutex;
  std::vector<std::string> failures;
  auto note = [&](const auto& result, std::string_view what) {
    if (result) return;
    std::lock_guard lock(mutex);
    failures.push_back(fmt::format("{}: {}", what, result.error().text));
  };
  auto reader = [&] {
    auto handle = opening::open_for_write(db_);
    note(handle, "open");
    while (handle && !stop) {
      note(search_entry(*handle, p_, text_query("goal", 5)), "search");
      note(handle->connection.query_value<int64_t>("SELECT count(*) FROM search_documents"), "read");
      // Leaves the lock free now and then: three searchers in tight loops could starve one
      // another past the busy timeout, which would test SQLite's scheduling, not the rebuild.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread first(reader);
  std::thread second(reader);
  for (int round = 0; round < 10; ++round) {
    store_exec("UPDATE projects SET project_revision=project_revision+1");
    note(search(text_query("goal", 5)), "rebuild");
  }
  stop = true;
  first.join();
  second.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace kiv::store::search
