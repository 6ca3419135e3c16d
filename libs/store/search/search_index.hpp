// The search index: a revision-bound cache of one bounded, screened document
// per goal, plan, rule, work item, decision, evidence record and event of a
// project (tables search_documents, search_fts and search_state). No writer of
// those records maintains it; a search brings it up to date first, inside its
// own write transaction, whenever the project revision or the index policy
// moved since the last build: an index of the same policy built at an earlier
// revision keeps its events' documents (events never change) and gains those
// of the later events, and of every other kind indexes again only the rows
// whose revision, provenance or view moved (an event-only write re-indexes
// none); anything else is rebuilt from nothing. Either way the documents are
// those a rebuild makes, which a cross-checked build compares on every
// extension.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"
#include "store/search/review_checks.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::search {

// The index policy a build is stored with; a state row of any other policy is stale.
inline constexpr uint64_t kIndexPolicyVersion = 8;
inline constexpr size_t kTitleLimit = 160;
inline constexpr size_t kSummaryLimit = 280;

// The document kinds, in the order of a rebuild.
inline constexpr std::array<std::string_view, 7> kDocumentKinds = {
    "goal", "plan", "rule", "work_item", "decision", "evidence", "event"};

// One record as read for indexing.
struct IndexRow {
  std::string id;
  std::string external_key;
  std::string title;
  std::string summary;
  std::optional<std::string> status;
  std::optional<std::string> work_item_key;
  std::optional<std::string> source_ref_json;
  std::optional<std::string> source_id;
  int64_t revision = 0;
  bool status_from_payload = false;
};
const sqlite::RowLayout<IndexRow>& index_row();

// Whether the project's index was built for `project_revision` under the current policy.
core::Result<bool> search_index_current(sqlite::Connection& connection, const std::string& project_id,
                                        uint64_t project_revision);

// Gives the connection an empty index of its own: the three tables made again
// as temporary tables, which unqualified names find before the store's. A
// read that cannot write its store (a read in place) or must not (a scoped
// read, whose index holds only what its workstream sees) builds and queries
// its index there, leaving the store's as it is. Made once per connection;
// the caller lets the connection write its temporary tables.
core::Status make_private_search_index(sqlite::Connection& connection);

// Brings the project's index up to date for `project_revision`, the revision
// the caller read inside its open write transaction; writes nothing when the
// index is already fresh. `scoped` is set only when the connection carries the
// visibility table of a workstream-scoped read. Opens no transaction.
core::Status refresh_search_index(opening::StoreHandle& store, const std::string& project_id,
                                  uint64_t project_revision, bool scoped,
                                  const ReviewChecks& checks = default_review_checks());

// The curated form of one title or summary of `row`: the excerpt when its
// source's review covers it, else the plain redaction. Never fails.
std::string curate_search_text(opening::StoreHandle& store, const std::string& project_id,
                               std::string_view kind, const IndexRow& row, std::string_view text,
                               size_t limit, const ReviewChecks& checks = default_review_checks());

}  // namespace kiv::store::search
