// The store's one search entry: a bounded full-text search over a project's
// goals, plans, rules, work items, decisions, evidence and events, ranked by
// bm25 over the index of search_index.hpp, with exact filters by kind, status
// and work item, at most `limit` hits and a flag telling whether more matched.
//
// A search refreshes the index first, so it runs in a BEGIN IMMEDIATE
// transaction: it waits for (and excludes) writers for the busy timeout, while
// readers on other connections go on seeing the last committed index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "store/opening/store_handle.hpp"
#include "store/search/review_checks.hpp"

namespace kiv::store::search {

inline constexpr uint64_t kMaxSearchLimit = 100;
inline constexpr std::string_view kSearchLimitRule = "search limit must be 1..100";
// The refusal of a kind no search takes: it names kDocumentKinds in their order.
inline constexpr std::string_view kSearchKindRule =
    "search type must be one of goal, plan, rule, work_item, decision, evidence, event";

struct SearchQuery {
  std::optional<std::string> text;
  std::optional<std::string> kind;
  std::optional<std::string> status;
  std::optional<std::string> work_item_key;
  uint64_t limit = 0;
  bool operator==(const SearchQuery&) const = default;
};

struct SearchHit {
  std::string id;
  std::string kind;
  std::string external_key;
  std::string title;
  std::string summary;
  std::optional<std::string> status;
  std::optional<std::string> work_item_key;
  std::optional<core::SourceRef> source_ref;
  std::optional<core::SourceFreshness> source_freshness;
  std::string origin;  // "source" with a source reference, "runtime" without
  uint64_t revision = 0;
  double rank = 0.0;  // lower is better; 0.0 without query text
  bool operator==(const SearchHit&) const = default;
};

struct SearchResult {
  std::vector<SearchHit> hits;
  uint64_t project_revision = 0;
  uint64_t index_policy_version = 0;
  bool truncated = false;
  bool operator==(const SearchResult&) const = default;
};

// The checks a search makes of its query before it reads or writes anything:
// the texts UTF-8 and free of secrets, the limit 1..100, a known kind, a
// text that makes a match expression (which is returned). A caller that
// refreshes or copies the store first runs them before it does.
core::Result<std::optional<std::string>> validate_search_query(const SearchQuery& query);

// The search; `scoped` only inside a workstream-scoped read (the connection
// then carries its visibility table).
core::Result<SearchResult> search_documents(opening::StoreHandle& store, const std::string& project_id,
                                            const SearchQuery& query, bool scoped,
                                            const ReviewChecks& checks = default_review_checks());

// Brings the project's index up to date in a write transaction of its own and
// commits it: the index tables change, the project revision does not. A copy
// of the store taken afterwards searches without rebuilding the index.
core::Status update_search_index(opening::StoreHandle& store, const std::string& project_id);

// The ordinary, unscoped search.
core::Result<SearchResult> search_entry(opening::StoreHandle& store, const std::string& project_id,
                                        const SearchQuery& query);

}  // namespace kiv::store::search

namespace kiv::core::codec {

KIV_RECORD(store::search::SearchQuery);
KIV_RECORD(store::search::SearchHit);
KIV_RECORD(store::search::SearchResult);

}  // namespace kiv::core::codec
