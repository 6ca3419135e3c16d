/*
 * Completes one work item by turning a completion request into a bound, reviewed proposal.
 * complete_work_item loads the item and its ledger, then builds a patch in stages: a provisional
 * status change, the evidence resolved and bound by bind_evidence, the final changes to the
 * record, and the transition chosen by completion_target. Each stage returns early on a refusal,
 * so later stages can rely on what earlier ones checked. The proposal is created after the last
 * check and handed to run_proposal_actions, whose answer is returned.
 */
#include "runtime/work_action/work_completion.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/completion/acceptance.hpp"
#include "core/mutation/request.hpp"
#include "core/work_action/work_action.hpp"
#include "runtime/completion/report_verification.hpp"
#include "runtime/proposal/proposal_application.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "runtime/work_action/work_actions.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/yaml_mutation/target_record.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/mutation/proposals.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"
#include "store/work_action/completion_checks.hpp"

namespace kiv::runtime::work_action {
namespace {

// Only work in progress completes; a refusal of work that progress can start names that step.
core::Result<core::WorkStatus> completion_target(const core::WorkItem& item) {
  // An accepted transition and a refusal that progress would not help both return unchanged. For a
  // Ready item Complete is refused but Progress is allowed, so the refusal gains the command that
  // moves the item on.
  auto to = core::work_action::resulting_status(core::WorkAction::Complete, item.status);
  if (to || !core::work_action::resulting_status(core::WorkAction::Progress, item.status)) return to;
  return core::fail(core::Error::invalid_transition(fmt::format(
      "{}; move it to InProgress first with kiv work progress {} (MCP: kiv_work_transition with action "
      "progress), then complete it with the project revision that prints",
      to.error().text, item.meta.external_key)));
}

using core::completion::CompletionBinding;
using core::completion::CompletionInput;

// The binding of the input: each criterion's references replaced by the ids of
// the records they name, and each named record once, in id order.
CompletionBinding bind_evidence(const CompletionInput& input,
                                const std::map<std::string, core::Evidence, std::less<>>& by_reference) {
  // Every reference in the input's acceptance must already be a key of by_reference, because at()
  // throws on a missing one instead of returning a refusal.
  CompletionBinding binding{
      .version = input.version, .source_sha = input.source_sha, .minimum_level = input.minimum_level};
  for (const core::completion::AcceptanceEvidenceRequest& requested : input.acceptance) {
    core::completion::AcceptanceEvidenceBinding bound{.criterion = requested.criterion};
    for (const std::string& reference : requested.evidence)
      bound.evidence.push_back(by_reference.at(reference).id);
    binding.acceptance.push_back(std::move(bound));
  }
  // Two references can name one record, such as "E-1" and that record's id. emplace keeps the
  // first entry for an id, so the record enters the binding once, and the map's order makes the
  // list independent of the order of references.
  std::map<std::string, core::Evidence> by_id;
  for (const auto& [reference, evidence] : by_reference) by_id.emplace(evidence.id, evidence);
  for (auto& [id, evidence] : by_id) binding.evidence.push_back(std::move(evidence));
  return binding;
}

}  // namespace

core::Result<proposal::ProposalApplyResponse> complete_work_item(store::opening::StoreHandle& store,
                                                                 const std::filesystem::path& root,
                                                                 const CompletionRequest& request) {
  // Loading with the expected revision comes first, so a stale caller gets the revision conflict
  // even when the work key or the evidence is unknown too. The references below point into this
  // local, which must live as long as they do.
  KIV_TRY_ASSIGN(WorkTarget work,
                 work_action::load_work_target(store, root, request.expected_revision, request.work));
  const std::filesystem::path& project_root = work.opened.root;
  const std::string& project_id = work.opened.project.id;
  const store::records::Source& ledger = work.target.source;
  const core::WorkItem& item = work.item;
  KIV_TRY_ASSIGN(store::sessions::SessionRecord session,
                 store::sessions::load_session(store, project_id, request.session_id));

  // The changes are provisional: the source check and the record read need a patch that names the
  // target, and the full changes replace these once the evidence is bound.
  core::mutation::MutationPatch patch{.version = 1,
                                      .target = {.kind = core::EntityKind::WorkItem, .meta = item.meta},
                                      .source_config = ledger.config,
                                      .intent = request.reason,
                                      .changes = core::Json{{"status", "completed"}}};
  KIV_TRY(source::proposals::check_proposal_source_current(project_root, ledger, patch));
  const std::string& key = item.meta.external_key;
  KIV_TRY(store::work_action::check_work_action_fresh(store, project_id, key, session.branch_id));
  KIV_TRY(completion::verify_dependency_sources(store, project_root, project_id, key,
                                                item.meta.source_ref.source_id));

  const CompletionInput& input = request.input;
  // Limits on the input are checked before any lookup, so 101 references are refused for their
  // number and not because one of them is unknown.
  KIV_TRY(core::completion::validate_completion_evidence(input, item));
  std::map<std::string, core::Evidence, std::less<>> by_reference;
  // The first reference that finds no record ends the completion with its error; the map is
  // complete when the loop ends, as bind_evidence needs.
  for (const std::string& reference : core::completion::collect_evidence_refs(input)) {
    KIV_TRY_ASSIGN(store::evidence::VisibleEvidence found,
                   store::evidence::find_visible_evidence(store.connection, project_id, reference));
    by_reference.emplace(reference, std::move(found.evidence));
  }
  CompletionBinding binding = bind_evidence(input, by_reference);

  // The record must read as indexed; the completion writes its status with the
  // bound evidence appended and the verification level, keeping the rest.
  KIV_TRY_ASSIGN(core::Json record, source::yaml_mutation::read_target_record(project_root, ledger, patch));
  // This reads the binding, so it must stay ahead of the move into the work action below.
  KIV_TRY_ASSIGN(patch.changes, core::completion::build_completion_patch(record, binding));

  // The status is judged after the evidence, so an item that is not in progress and has bad
  // references is refused for the references first.
  KIV_TRY_ASSIGN(core::WorkStatus to, completion_target(item));
  patch.work_action = core::work_action::WorkActionBinding{
      .action = core::WorkAction::Complete, .from = item.status, .to = to, .completion = std::move(binding)};
  KIV_TRY(core::mutation::validate_request(patch));
  // The patch is whole from here on: changes, binding and both statuses are set, so the report
  // check sees what will be proposed.
  KIV_TRY(completion::verify_completion_report(store, project_root, project_id, patch, request.session_id));
  KIV_TRY(
      proposal::check_proposal_writable(store, project_root, project_id, ledger, patch, request.session_id));

  // The patch is moved away here, so any further check on it belongs above this call.
  KIV_TRY_ASSIGN(auto created, proposal::create_bound_proposal(store, project_id, request.expected_revision,
                                                               ledger, std::move(patch), request.session_id));
  return work_action::run_proposal_actions(store, project_root, std::move(created.proposal),
                                           std::move(created.event), session.agent_id, request.reason);
}

}  // namespace kiv::runtime::work_action
