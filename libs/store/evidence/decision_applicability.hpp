// Which accepted decisions apply to one work item (by association edge,
// affected key or path), and resolving a decision by key or id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/query/scope_paths.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::evidence {

inline constexpr std::string_view kUndeclaredApplicabilityPrefix = "decision applicability is not declared";
inline constexpr std::string_view kUnknownWorkPathsPrefix = "work paths are unknown or describe a broad area";
// How a reason of a work item's unknown paths names the decision it was judged against; a view that lists
// the reason under the work item names the decisions in its place.
inline constexpr std::string_view kReasonsDecision = "the affected_keys of this decision";

struct DecisionApplicability {
  projection::ProjectedRow<core::Decision> decision;
  std::vector<std::string> reasons;
  // Never not_applicable in a listing: decisions that do not apply are left out.
  core::query::RuleApplicability applicability = core::query::RuleApplicability::Unknown;
};

// The reason an accepted decision that names no work and no paths leaves every work context incomplete, with
// the repair in the forms the decisions adapter reads: the paths form only while it can be compared with
// every open work item, else naming the work items whose paths it cannot be compared with.
std::string undeclared_applicability(const std::vector<std::string>& uncomparable_keys);

// The open work items of the project whose own paths a decision's paths cannot be compared with, by key;
// `scoped`: only those the connection's scoped read can see.
core::Result<std::vector<std::string>> work_with_unknown_paths(sqlite::Connection& connection,
                                                               const std::string& project_id, bool scoped);

// The verdict on one accepted decision for one work item.
struct DecisionVerdict {
  std::vector<std::string> reasons;
  core::query::RuleApplicability applicability = core::query::RuleApplicability::Unknown;
};

// `work_paths` replaces the work item's own paths when given (an empty list
// counts as given). Reads one consistent state in a deferred transaction.
core::Result<std::vector<DecisionApplicability>> check_decision_applicability(
    sqlite::Connection& connection, const std::string& project_id, const std::string& work_item_key,
    const std::optional<std::vector<std::string>>& work_paths, bool scoped);

inline core::Result<std::vector<DecisionApplicability>> decision_applicability_for_work(
    sqlite::Connection& connection, const std::string& project_id, const std::string& work_item_key) {
  return check_decision_applicability(connection, project_id, work_item_key, std::nullopt, false);
}

// The verdicts on the project's accepted decisions for each of many work items, each judged by its own paths
// as decision_applicability_for_work judges one, the decisions and their edges read once: `decisions` the
// accepted ones by key, `verdicts[i]` those of `items[i]`, each with its index into `decisions`.
struct ItemsApplicability {
  std::vector<projection::ProjectedRow<core::Decision>> decisions;
  std::vector<std::vector<std::pair<size_t, DecisionVerdict>>> verdicts;
};
core::Result<ItemsApplicability> decision_applicability_for_items(
    sqlite::Connection& connection, const std::string& project_id,
    const std::vector<const projection::ProjectedWorkItem*>& items);

// NotFound "decision <reference>"; InvalidInput when a key and an id name two decisions.
core::Result<projection::ProjectedRow<core::Decision>> find_decision_key(sqlite::Connection& connection,
                                                                         const std::string& project_id,
                                                                         const std::string& reference);

}  // namespace kiv::store::evidence
