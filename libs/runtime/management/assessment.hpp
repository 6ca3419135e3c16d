// The management assessment of one work item on one branch: how much
// management overhead the work needs (undetermined, lightweight or
// continuous) and why, which context gaps block its execution, and whether the
// assessment must be recorded before the agent goes on. It only classifies:
// readiness, goals, rules, authorization and completion stay with their own
// operations. Reads only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/management/management_records.hpp"
#include "store/opening/store_handle.hpp"
#include "store/work/work_edges.hpp"

namespace kiv::runtime::management {

inline constexpr std::string_view kRecordEventType = "management.assessed";
inline constexpr std::string_view kFollowWorkflow = "follow_required_actions_and_existing_workflow";

// The part of a work item whose change invalidates observations recorded
// about it: its identity, texts, criteria, paths, tags, the goals it supports
// and the work it depends on (`supports` and `depends_on` edges leaving it, in
// the store's order), and the ordinary-work policy of the source that projects
// it (`adapter_options.ordinary_work_policy` of `source_config`, null when absent).
core::Json work_contract(const core::WorkItem& item, const core::Json& source_config,
                         const std::vector<store::work::WorkEdge>& goal_edges,
                         const std::vector<store::work::WorkEdge>& dependency_edges);

// "sha256:" and the lower-case hex digest of the contract's compact JSON text
// (keys sorted at every level), so that any change to the contract changes it.
std::string contract_fingerprint(const core::Json& contract);

// The assessment of the work item keyed `work_key`, read from the history of
// `branch_id` (none: records and events without a branch). `observation` is
// what the host asserts now; without one, the observation recorded with the
// newest management record still serves while the contract is unchanged.
// `observer` names who observed; without one, the recorded observer serves.
core::Result<core::Json> compute_assessment(
    store::opening::StoreHandle& store, const std::string& project_id, const std::string& work_key,
    const std::optional<std::string>& branch_id,
    const std::optional<core::management::ManagementObservation>& observation,
    const std::optional<std::string>& observer);

}  // namespace kiv::runtime::management
