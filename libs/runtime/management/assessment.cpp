/*
 * Computes the management assessment of one work item as a JSON document, from its readiness, its
 * edges, its event history and its executions. The item's contract is hashed first, because the
 * fingerprint decides whether the newest management record still applies. Only a matching record
 * lends its observation and observer; these, the runtime reasons and the earlier mode then lead to
 * a decision. The functions here only look things up and build the result, which says through
 * record_required whether a new record is due.
 */
#include "runtime/management/assessment.hpp"

#include <utility>

#include "core/codec/record.hpp"
#include "core/completion/acceptance.hpp"
#include "core/hash.hpp"
#include "core/management/assessment.hpp"
#include "core/management/recorded_assessment.hpp"
#include "core/time.hpp"
#include "store/catalog/object_catalog.hpp"
#include "store/events/event_lookup.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::management {
namespace {

using core::Json;
using core::management::ManagementDecision;
using core::management::ManagementMode;
using core::management::ManagementObservation;
using core::management::ManagementReason;

constexpr std::string_view kScope =
    "Management requirements only. Readiness, required goals/rules, authorization and completion remain "
    "enforced by their existing operations.";

// The member `key` of `value` when `value` is an object holding it.
const Json* member(const Json* value, const char* key) {
  // A null `value` is accepted so that lookups can be nested: a missing outer member gives null
  // all the way out. A member that is present but holds JSON null still gives a pointer, which
  // recorded_observation relies on.
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// Keeps the edges in the order given. The array becomes part of the hashed contract, so the order
// counts there too.
Json edge_list(const std::vector<store::work::WorkEdge>& edges) {
  Json out = Json::array();
  for (const store::work::WorkEdge& edge : edges)
    out.push_back({{"key", edge.to_key}, {"required", edge.required}});
  return out;
}

// The newest management record of the work item on the branch, as far as the
// assessment needs it. A record of another shape is history, not input to
// refuse: it matches no contract, is not continuous and names no mode.
struct PreviousRecord {
  std::optional<store::events::EventRecord> event;
  bool matching = false;
  bool continuous = false;
  std::optional<Json> mode;  // decision.mode of its assessment, when present
};

PreviousRecord previous_record(std::optional<store::events::EventRecord> event,
                               const std::string& fingerprint) {
  // The event is moved in first and read only through `previous` from here on, since the parameter
  // no longer holds it. Without an event the defaults stand: not matching, not continuous, no
  // mode.
  PreviousRecord previous{.event = std::move(event)};
  if (!previous.event) return previous;
  const Json* assessment = member(&previous.event->payload, "assessment");
  previous.matching = core::management::assessment_matches_contract(previous.event->payload, fingerprint);
  if (const Json* mode = member(member(assessment, "decision"), "mode")) previous.mode = *mode;
  // The type is checked before get_ref, which throws when the value is not a string. A mode that
  // is, say, a number is still kept in `mode` for the later comparison, but never counts as
  // continuous.
  previous.continuous = previous.mode && previous.mode->is_string() &&
                        previous.mode->get_ref<const std::string&>() == "continuous";
  return previous;
}

// The observation recorded with a matching record; null there means none was
// recorded. The store admits only readable observations, so anything else is a
// damaged receipt.
core::Result<std::optional<ManagementObservation>> recorded_observation(const Json& payload) {
  const Json* observation = member(member(&payload, "input"), "observation");
  // Explicit null and a missing member part ways here: null returns an empty optional as a
  // success, while a missing `input` or `observation` falls through to the storage error, as does
  // one the codec cannot read.
  if (observation && observation->is_null()) return std::nullopt;
  if (observation) {
    core::Result<ManagementObservation> read = core::codec::read<ManagementObservation>(*observation);
    if (read) return std::optional<ManagementObservation>(std::move(*read));
  }
  return core::fail(core::Error::storage("invalid management observation receipt"));
}

// Missing and cyclic keys count as unresolved by themselves, whatever the nodes say. Otherwise a
// single node short of Completed is enough, and a graph with no nodes and no such keys is
// resolved.
bool dependencies_unresolved(const store::work::DependencyGraph& graph) {
  if (!graph.missing_keys.empty() || !graph.cycle_keys.empty()) return true;
  for (const auto& node : graph.nodes)
    if (node.record.status != core::WorkStatus::Completed) return true;
  return false;
}

bool execution_in_flight(const store::executions::Execution& execution) {
  using core::execution::ExecutionState;
  const bool unfinished = execution.state == ExecutionState::Registered ||
                          execution.state == ExecutionState::Starting ||
                          execution.state == ExecutionState::Running;
  // The start time is required as well as the state: an execution that is Registered but has no
  // started_at is not in flight.
  return unfinished && execution.started_at.has_value();
}

// Facts of the runtime that call for continuous management, in a fixed order.
core::Result<std::vector<ManagementReason>> runtime_reasons(
    store::opening::StoreHandle& store, const std::string& project_id, const std::string& work_key,
    const std::optional<std::string>& branch_id, const store::work::WorkReadiness& readiness,
    const PreviousRecord& previous, const std::string& fingerprint) {
  std::vector<ManagementReason> reasons;
  const std::string& work_id = readiness.item.record.meta.id;
  if (dependencies_unresolved(readiness.graph))
    reasons.push_back({"unresolved_dependencies", "source_projection", work_key});
  // A work item with no record yet gives no such reason, as there is no earlier contract it could
  // have changed from.
  if (previous.event && !previous.matching)
    reasons.push_back({"work_contract_changed", "source_projection", fingerprint});
  // Each event type is paired with the reason code it yields. At most one reason comes from each
  // pair, carrying the id of the event found, and the order of the table is the order of the
  // reasons.
  static constexpr std::pair<std::string_view, std::string_view> kHistory[] = {
      {"mcp.wait_created", "persistent_wait"},
      {"work.handoff", "work_handoff"},
      {"session.resumed", "cross_session_resume"},
  };
  for (const auto& [event_type, code] : kHistory) {
    KIV_TRY_ASSIGN(std::optional<store::events::EventRecord> event,
                   store::events::find_work_event(store.connection, project_id, work_id, branch_id,
                                                  std::string(event_type)));
    if (event) reasons.push_back({std::string(code), "runtime_history", event->id});
  }
  KIV_TRY_ASSIGN(std::vector<store::executions::Execution> executions,
                 store::executions::list_registered_executions(store.connection, project_id, work_id));
  for (const store::executions::Execution& execution : executions) {
    // The listing is asked for by project and work item only, so the branch is compared here. Two
    // empty branch ids compare equal, so without a branch only executions recorded without one
    // count.
    if (execution.branch_id == branch_id && execution_in_flight(execution))
      reasons.push_back({"execution_result_requires_query", "runtime_recorded_state", execution.id});
  }
  return reasons;
}

core::Result<Json> admission_gaps(store::opening::StoreHandle& store, const std::string& project_id,
                                  const core::WorkItem& item) {
  Json gaps = Json::array();
  // The check's own error is not the assessment's: it only names the gap.
  if (!core::completion::validate_acceptance_criteria(item.acceptance))
    gaps.push_back("source_acceptance_missing_or_ambiguous");
  KIV_TRY_ASSIGN(auto goals, store::catalog::list_goals(store, project_id));
  if (goals.empty()) gaps.push_back("goal_context_missing");
  return gaps;
}

}  // namespace

// Collects the fields whose change makes an earlier record stop matching, so adding or dropping
// one here alters the fingerprint of existing work items. The revision and the status are not
// among them: a new revision with the same fields keeps its fingerprint.
Json work_contract(const core::WorkItem& item, const Json& source_config,
                   const std::vector<store::work::WorkEdge>& goal_edges,
                   const std::vector<store::work::WorkEdge>& dependency_edges) {
  // An absent policy and one set to null both end up as null, and so give the same contract.
  const Json* policy = member(member(&source_config, "adapter_options"), "ordinary_work_policy");
  return Json{{"id", item.meta.id},
              {"title", item.title},
              {"summary", item.summary},
              {"kind", item.kind ? Json(*item.kind) : Json(nullptr)},
              {"acceptance", item.acceptance},
              {"paths", item.paths},
              {"tags", item.tags},
              {"goals", edge_list(goal_edges)},
              {"dependencies", edge_list(dependency_edges)},
              {"ordinary_work_policy", policy ? *policy : Json(nullptr)}};
}

// Hashes the compact text of the contract, so equal texts give equal fingerprints. Recorded
// fingerprints are compared with this one, which ties them to how the JSON is written out.
std::string contract_fingerprint(const Json& contract) {
  return core::hash::sha256_fingerprint(core::json::compact(contract));
}

core::Result<Json> compute_assessment(store::opening::StoreHandle& store, const std::string& project_id,
                                      const std::string& work_key,
                                      const std::optional<std::string>& branch_id,
                                      const std::optional<ManagementObservation>& observation,
                                      const std::optional<std::string>& observer) {
  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(store::work::WorkReadiness readiness,
                 store::work::evaluate_work_readiness(store, project_id, work_key, branch_id, now));
  const core::WorkItem& item = readiness.item.record;

  KIV_TRY_ASSIGN(auto dependency_edges, store::work::list_dependency_edges_from(store, project_id, work_key));
  KIV_TRY_ASSIGN(auto goal_edges, store::work::list_goal_support_edges_from(store, project_id, work_key));
  const std::string fingerprint =
      contract_fingerprint(work_contract(item, readiness.item.source->config, goal_edges, dependency_edges));

  KIV_TRY_ASSIGN(std::optional<store::events::EventRecord> newest,
                 store::events::find_work_event(store.connection, project_id, item.meta.id, branch_id,
                                                std::string(kRecordEventType)));
  const PreviousRecord previous = previous_record(std::move(newest), fingerprint);

  std::optional<ManagementObservation> recorded;
  // Only a matching record is read for its observation. One made for an older contract is passed
  // over, so a damaged observation in it cannot fail the assessment.
  if (previous.matching) {
    KIV_TRY_ASSIGN(recorded, recorded_observation(previous.event->payload));
  }
  // The caller's observation replaces the recorded one as a whole; the two are not merged. This is
  // a reference to one of them, so `recorded` has to outlive it.
  const std::optional<ManagementObservation>& in_use = observation ? observation : recorded;
  const std::optional<std::string> observed_by =
      core::management::observer_of_record(observer, previous.matching ? &previous.event->payload : nullptr);

  KIV_TRY_ASSIGN(std::vector<ManagementReason> reasons,
                 runtime_reasons(store, project_id, work_key, branch_id, readiness, previous, fingerprint));
  // The earlier continuity is handed over even when the record no longer matches the contract,
  // since previous_record sets it from the mode alone.
  const ManagementDecision decision =
      core::management::assess_mode(in_use, std::move(reasons), previous.continuous);
  KIV_TRY_ASSIGN(Json gaps, admission_gaps(store, project_id, item));

  const Json mode = core::codec::to_json(decision.mode);
  // A new record is due unless the newest one matches the contract and holds the same mode. With a
  // matching record whose mode is "continuous", a decision for "continuous" again needs none,
  // while any other mode does.
  const bool record_required = !previous.event || !previous.matching || !previous.mode ||
                               !core::json::json_equal(*previous.mode, mode);
  // Gaps take precedence: with no goals listed and a record due as well, the answer is to repair
  // the context, and record_required still reports the other need.
  std::string next_action = std::string(kFollowWorkflow);
  if (!gaps.empty())
    next_action = "repair_required_context_before_execution";
  else if (record_required)
    next_action = "record_current_assessment_with_explicit_host_observations";

  // After a contract change, previous_record still names the newest event while observation_event
  // is null, as nothing was taken from it.
  return Json{
      {"admission_gaps", std::move(gaps)},
      {"branch_id", branch_id ? Json(*branch_id) : Json(nullptr)},
      {"contract_fingerprint", fingerprint},
      {"decision", core::codec::to_json(decision)},
      {"next_action", std::move(next_action)},
      {"observation", in_use ? core::codec::to_json(*in_use) : Json(nullptr)},
      {"observation_basis", "host_assertion_not_independently_verified"},
      {"observation_event", previous.matching ? Json(previous.event->id) : Json(nullptr)},
      {"observer", observed_by ? Json(*observed_by) : Json(nullptr)},
      {"previous_record", previous.event ? Json(previous.event->id) : Json(nullptr)},
      {"record_required", record_required},
      {"scope", std::string(kScope)},
      {"source_ref", core::codec::to_json(item.meta.source_ref)},
      {"version", 1},
      {"work", work_key},
      {"work_id", item.meta.id},
      {"work_revision", item.meta.revision},
  };
}

}  // namespace kiv::runtime::management
