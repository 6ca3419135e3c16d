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

// An accepted decision that names no work and no paths leaves every work context incomplete; the reason
// says what its header needs, in the form the decisions adapter reads.
inline constexpr std::string_view kUndeclaredApplicability =
    "decision applicability is not declared; add affected_keys: [\"*\"] (every work item) or the keys of "
    "the work it governs, or paths: [\"src/**\"] (the files it governs), to the decision's front matter";

struct DecisionApplicability {
  projection::ProjectedRow<core::Decision> decision;
  std::vector<std::string> reasons;
  // Never not_applicable in a listing: decisions that do not apply are left out.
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

// NotFound "decision <reference>"; InvalidInput when a key and an id name two decisions.
core::Result<projection::ProjectedRow<core::Decision>> find_decision_key(sqlite::Connection& connection,
                                                                         const std::string& project_id,
                                                                         const std::string& reference);

}  // namespace kiv::store::evidence
