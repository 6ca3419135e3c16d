/*
 * Decides whether a work item's recorded ordinary completion still holds, by comparing it with the
 * item, its source's policy, the stored proposal and the files it names. check_ordinary_assertion
 * runs the checks in turn and returns the first failure; tests on the item itself come before
 * store lookups, and the artifact files come last. check_ordinary_artifacts can also be called
 * alone, for a completion that has no work item at hand.
 */
#include "runtime/organization/ordinary_assertion.hpp"

#include <optional>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/mutation/bound_proposal.hpp"
#include "core/ordinary/ordinary_policy.hpp"
#include "runtime/artifact/registered_file.hpp"
#include "store/mutation/proposals.hpp"
#include "store/records/proposal_record.hpp"
#include "store/work_action/completion_checks.hpp"

namespace kiv::runtime::organization {
namespace {

// Shared by the status, freshness and policy checks: the situation has moved on, which is a
// conflict and not missing evidence.
core::Error no_longer_matches() {
  return core::Error::source_conflict("ordinary confirmation no longer matches current work or policy");
}

// The applied host confirmation wrote exactly this completion into exactly this item.
bool matches_receipt(const store::records::ProposalRecord& proposal,
                     const core::mutation::MutationPatch& patch,
                     const store::projection::ProjectedWorkItem& item) {
  // A proposal that exists but was not applied proves nothing.
  if (proposal.status != core::mutation::ProposalStatus::Applied) return false;
  if (proposal.work_item_id != item.record.meta.id || proposal.source_id != item.source->id) return false;
  if (!patch.host_edit || patch.host_edit->action != core::mutation::HostEditAction::ConfirmOrdinary)
    return false;
  // Stays null when the patch has no ordinary_completion, and then does not equal the item's
  // completion.
  core::Json written(nullptr);
  if (patch.changes.is_object()) {
    const auto found = patch.changes.find("ordinary_completion");
    if (found != patch.changes.end()) written = *found;
  }
  // The caller has already made sure that ordinary_completion is set; it is dereferenced here
  // without a test.
  return core::json::json_equal(written, core::codec::to_json(*item.record.ordinary_completion));
}

}  // namespace

core::Status check_ordinary_artifacts(store::opening::StoreHandle& store, const std::string& project_id,
                                      const core::OrdinaryCompletion& completion) {
  // An empty list passes, and the first file that fails ends the loop with its error.
  for (const core::OrdinaryArtifact& artifact : completion.artifacts) {
    KIV_TRY(artifact::verify_registered_file(store, project_id, artifact.locator, std::nullopt,
                                             artifact.sha256, kConfirmationArtifactReadLimit));
  }
  return {};
}

core::Status check_ordinary_assertion(store::opening::StoreHandle& store, const std::string& project_id,
                                      const store::projection::ProjectedWorkItem& item) {
  const core::WorkItem& work = item.record;
  if (!work.ordinary_completion)
    return core::fail(core::Error::evidence_missing("no ordinary completion receipt"));
  const core::OrdinaryCompletion& completion = *work.ordinary_completion;
  KIV_TRY(core::ordinary::validate_ordinary_completion(completion, work.meta.external_key, work.acceptance));
  // The item's source must be set, since it is read here and below without a test.
  if (work.status != core::WorkStatus::Completed || item.source->freshness != core::SourceFreshness::Fresh)
    return core::fail(no_longer_matches());
  KIV_TRY_ASSIGN(const std::optional<core::OrdinaryWorkPolicy> policy,
                 core::ordinary::ordinary_work_policy_from_options(item.source->config));
  // A source that no longer has a policy fails just like one whose policy was changed after the
  // confirmation.
  if (!policy || *policy != completion.policy) return core::fail(no_longer_matches());

  // The completion's request key is the link to the proposal that wrote it.
  KIV_TRY_ASSIGN(const std::optional<store::records::ProposalRecord> proposal,
                 store::mutation::find_proposal_by_request_key(store, project_id, completion.request_key));
  if (!proposal)
    return core::fail(core::Error::evidence_missing("source assertion has no applied host confirmation"));
  KIV_TRY_ASSIGN(const core::mutation::MutationPatch patch,
                 core::mutation::decode_bound_proposal(store::records::core_proposal(*proposal)));
  // Finding a proposal by key is not enough: it must also have written this same completion into
  // this same item.
  if (!matches_receipt(*proposal, patch, item))
    return core::fail(
        core::Error::evidence_missing("source confirmation differs from its applied runtime receipt"));

  KIV_TRY(
      store::work_action::check_work_action_fresh(store, project_id, work.meta.external_key, std::nullopt));
  return check_ordinary_artifacts(store, project_id, completion);
}

}  // namespace kiv::runtime::organization
