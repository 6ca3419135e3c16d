/*
 * Builds the JSON detail of one work item from several store reads and returns it with the
 * readiness it was built from. Readiness is evaluated first, because it resolves the item whose
 * key, record and dependency graph the later steps use. Decisions, evidence and progress are read
 * next, and the row builders turn the lists into JSON. A read that fails ends the call with its
 * error, so no partial detail is returned. The layout at the end sets the names under which the
 * request's members are read.
 */
#include "runtime/work_rows/work_detail.hpp"

#include <utility>
#include <vector>

#include "core/codec/record_layout.hpp"
#include "core/time.hpp"
#include "runtime/status/status_views.hpp"
#include "runtime/status/work_progress.hpp"
#include "runtime/work_rows/work_rows.hpp"
#include "store/evidence/decision_applicability.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/work/work_listing.hpp"
#include "store/work_action/work_action_gate.hpp"

namespace kiv::runtime::work_rows {

core::Result<WorkDetail> work_detail(store::opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& work, const std::optional<std::string>& branch_id,
                                     const std::optional<std::string>& source_sha) {
  using core::Json;
  KIV_TRY_ASSIGN(const int64_t now, core::now_unix_millis());
  KIV_TRY_ASSIGN(store::work::WorkReadiness readiness,
                 store::work::evaluate_work_readiness(store, project_id, work, branch_id, now));
  // The key the evaluation resolved, so that the decision and evidence reads name the same item.
  const std::string& key = readiness.item.record.meta.external_key;
  KIV_TRY_ASSIGN(const auto decisions,
                 store::evidence::decision_applicability_for_work(store.connection, project_id, key));
  KIV_TRY_ASSIGN(const auto evidence, store::evidence::evidence_currency_for_work(
                                          store.connection, project_id, key, source_sha, branch_id));
  KIV_TRY_ASSIGN(Json progress, status::evaluate_work_progress(store, project_id, readiness.item, branch_id));
  Json detail = Json::object();
  detail["work"] = status::ready_json(readiness);
  detail["acceptance"] = readiness.item.record.acceptance;
  detail["source_ref"] = core::codec::to_json(readiness.item.record.meta.source_ref);
  detail["progress"] = std::move(progress);
  // Three parts of the one graph that readiness holds: found dependencies become rows, while
  // missing and cyclic ones are shown by key alone.
  detail["required_dependencies"] = dependency_rows(readiness.graph.nodes);
  detail["missing_dependencies"] = readiness.graph.missing_keys;
  detail["dependency_cycles"] = readiness.graph.cycle_keys;
  detail["decisions"] = decision_rows(decisions);
  // The same assessments are shown twice, as a flat list and by locator, so both always agree on
  // currency.
  detail["evidence"] = evidence_rows(evidence);
  detail["evidence_groups"] = evidence_groups(evidence);
  // A draft is activated before it can be claimed: its next step names every piece it still lacks.
  if (readiness.item.record.status == core::WorkStatus::Draft) {
    KIV_TRY_ASSIGN(
        const std::vector<store::work_action::DraftNeed> needs,
        store::work_action::draft_activation_needs(store.connection, project_id, readiness.item.record));
    Json listed = Json::array();
    for (const store::work_action::DraftNeed& need : needs)
      listed.push_back(Json{{"member", need.member}, {"detail", need.detail}});
    // `listed` is moved into the object, but the next action is worked out from `needs`, which the
    // loop only read.
    detail["activation"] = Json{{"needs", std::move(listed)},
                                {"next_action", store::work_action::draft_next_action(key, needs)}};
  }
  // Repeats the branch and SHA that the evidence was judged with, so that a currency can be read
  // against its basis. Null means that the caller gave none.
  detail["evidence_currency_basis"] =
      Json{{"branch_id", branch_id ? Json(*branch_id) : Json(nullptr)},
           {"requested_source_sha", source_sha ? Json(*source_sha) : Json(nullptr)}};
  // `readiness` is moved out last: `key` refers into it, and the steps above read its record and
  // graph.
  return WorkDetail{std::move(detail), std::move(readiness)};
}

// The branch is resolved to an id first, since the detail takes an id. If that fails, the item is
// not evaluated.
core::Result<WorkDetail> show_work(const OpenedRead& read, const WorkShowInput& input) {
  KIV_TRY_ASSIGN(const std::optional<std::string> branch_id, select_branch(read, input.branch));
  return work_detail(read.store, read.project.id, input.id, branch_id, input.source_sha);
}

}  // namespace kiv::runtime::work_rows

namespace kiv::core::codec {
using runtime::work_rows::WorkShowInput;
// Keyed `work` as the tool publishes it; the command line's positional names that key.
KIV_RECORD_LAYOUT(WorkShowInput,
                  .fields = {field<&R::id>("work"), field<&R::branch>(), field<&R::source_sha>(),
                             field<&R::cached>().defaulted().command_line_only()});
}  // namespace kiv::core::codec
