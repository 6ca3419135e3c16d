// Whether a work item can be taken now, and if not, why not: the item as
// projected, its required dependency graph, its live claims and the ordered
// set of blockers standing in the way. Reads only, inside the caller's
// transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "store/projection/projected_query.hpp"
#include "store/records/claim_record.hpp"
#include "store/sqlite/connection.hpp"
#include "store/work/dependency_graph.hpp"
#include "store/work/work_blocker.hpp"

namespace kiv::store::work {

// Blockers ordered by code, work key, then message, as byte strings.
struct BlockerOrder {
  bool operator()(const WorkBlocker& a, const WorkBlocker& b) const {
    return std::tie(a.code, a.work_item_key, a.detail) < std::tie(b.code, b.work_item_key, b.detail);
  }
};
using BlockerSet = std::set<WorkBlocker, BlockerOrder>;

struct WorkReadiness {
  std::optional<std::string> branch_id;
  projection::ProjectedWorkItem item;
  DependencyGraph graph;
  std::vector<records::ClaimRecord> active_claims;  // by id
  std::vector<WorkBlocker> blockers;                // in set order
  int64_t evaluated_at = 0;
  bool ready = false;
};

// The project's current revision, once the evaluation time is not negative,
// the project exists and a given branch is active.
core::Result<uint64_t> validate_readiness_request(sqlite::Connection& connection,
                                                  const std::string& project_id,
                                                  const std::optional<std::string>& branch_id, int64_t now);

// The freshness as messages write it: "Fresh", "Stale" or "Unavailable".
std::string_view freshness_word(core::SourceFreshness freshness);

// Adds one blocker; an exact duplicate is dropped.
void blocker_message(BlockerSet& set, std::string code, std::string work_item_key, std::string detail);

// Evaluates the active work item with that key at `now`. NotFound "WorkItem <key>" when absent;
// a missing dependency is a blocker, not a failure.
core::Result<WorkReadiness> collect_work_blockers(sqlite::Connection& connection,
                                                  const std::string& project_id, const std::string& key,
                                                  const std::optional<std::string>& branch_id, int64_t now,
                                                  uint64_t read_revision);

// The blockers each part of an evaluation raises, in the words of the
// blocker table; the single and the batched evaluation both build their sets
// from these. A work item about itself: status, archive, blocker text and its
// source's freshness.
void own_work_blockers(std::vector<WorkBlocker>& out, const projection::ProjectedWorkItem& item);
// The item's source is not fresh (the item itself or a dependency node).
std::optional<WorkBlocker> stale_item_blocker(const projection::ProjectedWorkItem& item);
// The source that declared a dependency edge from `from_key` is not fresh.
std::optional<WorkBlocker> stale_edge_blocker(const records::Source& source, const std::string& from_key);
WorkBlocker missing_dependency_blocker(const std::string& key);
WorkBlocker dependency_cycle_blocker(const std::string& key);
// A dependency node that is not completed, or is archived.
std::optional<WorkBlocker> unfinished_dependency_blocker(const projection::ProjectedWorkItem& node);
// A live claim on the item keyed `key`.
WorkBlocker claim_blocker(const std::string& key, const records::ClaimRecord& claim);

// The readiness of `item` given its required dependency graph and its live
// claims at `now`: the one judgement both the single and the batched
// evaluation make.
WorkReadiness judge_work_readiness(const std::optional<std::string>& branch_id,
                                   projection::ProjectedWorkItem item, DependencyGraph graph,
                                   std::vector<records::ClaimRecord> claims, int64_t now);

// Readiness lists order by priority text (none as "~"), then scored before
// unscored with the higher score first, then external key.
using ReadinessSortKey = std::tuple<std::string, bool, int64_t, std::string>;
// The score part of that order: ascending puts the higher score first.
int64_t readiness_score_order(const core::WorkItem& item);
ReadinessSortKey readiness_sort_key(const WorkReadiness& readiness);
ReadinessSortKey readiness_sort_key(const core::WorkItem& item);

}  // namespace kiv::store::work

namespace kiv::core::codec {
KIV_RECORD(store::work::WorkBlocker);
}  // namespace kiv::core::codec
