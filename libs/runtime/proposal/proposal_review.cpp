/*
 * Creates draft proposals for field updates and moves existing ones through submit, approve and
 * reject, while apply and recover are handed on. In the usual path the project is opened by its
 * canonical root and must match the caller's revision before work goes on. Review then checks
 * transition, reason and source in that order, and a failed source check becomes a recorded
 * transition instead of an early return. The functions keep no state between calls, so a review
 * reloads the project and proposal it works on.
 */
#include "runtime/proposal/proposal_review.hpp"

#include <utility>

#include "core/codec/record.hpp"
#include "core/mutation/bound_proposal.hpp"
#include "core/mutation/proposal_transition.hpp"
#include "core/mutation/request.hpp"
#include "core/text.hpp"
#include "runtime/completion/report_verification.hpp"
#include "runtime/proposal/proposal_application.hpp"
#include "source/project/project_lookup.hpp"
#include "source/proposals/proposal_source.hpp"
#include "store/mutation/proposals.hpp"
#include "store/records/proposal_record.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::proposal {
namespace {

using core::mutation::ProposalAction;

ProposalAction store_action(ReviewAction action) {
  switch (action) {
    case ReviewAction::Approve:
      return ProposalAction::Approve;
    case ReviewAction::Reject:
      return ProposalAction::Reject;
    // Submit lands here, and so would Apply or Recover; review_proposal returns for those two
    // before it calls this function, so a new action needs its own case.
    default:
      return ProposalAction::Submit;
  }
}

// A stale, conflicting or mutation-conflicting source puts the proposal in
// conflict; anything else that stops the check fails it.
ProposalAction action_after_failed_check(const core::Error& error) {
  switch (error.kind) {
    case core::ErrorKind::SourceStale:
    case core::ErrorKind::SourceConflict:
    case core::ErrorKind::MutationConflict:
      return ProposalAction::Conflict;
    default:
      return ProposalAction::Fail;
  }
}

// Length is counted in bytes, not characters, and on the caller's text alone: 4096 bytes pass,
// 4097 do not. A blank reason is refused whatever its length.
core::Status check_review_reason(std::string_view reason) {
  if (core::text::is_blank(reason) || reason.size() > kMaxReviewReasonBytes)
    return core::fail(core::Error::invalid_input("proposal review needs a reason of 1..4096 bytes"));
  return {};
}

}  // namespace

core::Result<OpenedProject> open_project(store::opening::StoreHandle& store,
                                         const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(std::string canonical, store::sources::canonical_root(root));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord by_root,
                 source::project::find_project_by_root(store, canonical));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, by_root.id));
  return OpenedProject{std::filesystem::path(std::move(canonical)), std::move(project)};
}

core::Result<OpenedProject> open_at_revision(store::opening::StoreHandle& store,
                                             const std::filesystem::path& root, uint64_t expected_revision) {
  KIV_TRY_ASSIGN(OpenedProject opened, open_project(store, root));
  // The test is for equality, so a revision ahead of the stored one is refused as well as one
  // behind it: with the project at 7, both 6 and 8 conflict.
  if (opened.project.project_revision != expected_revision)
    return core::fail(core::Error::revision_conflict(expected_revision, opened.project.project_revision));
  return opened;
}

core::Result<store::mutation::ProposalWrite<store::mutation::MutationProposal>> create_bound_proposal(
    store::opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const store::records::Source& source, core::mutation::MutationPatch patch,
    const std::optional<std::string>& session) {
  // Fields are initialised in the order written, so the operation name is taken from patch before
  // patch is moved into the draft. The fingerprint ties the draft to the source as the caller
  // resolved it.
  store::mutation::ProposalDraft draft{.source_id = source.id,
                                       .base_fingerprint = source.fingerprint,
                                       .mutation_type = std::string(core::mutation::operation_name(patch)),
                                       .patch = std::move(patch),
                                       .created_by_session = session};
  return store::mutation::create_proposal(store, project_id, expected_revision, draft);
}

core::Result<ProposalApplyResponse> propose_field_update(store::opening::StoreHandle& store,
                                                         const std::filesystem::path& root,
                                                         const FieldUpdateRequest& request) {
  KIV_TRY_ASSIGN(OpenedProject opened, open_at_revision(store, root, request.expected_revision));
  const std::string& project_id = opened.project.id;
  KIV_TRY_ASSIGN(store::mutation::MutationTargetRow target,
                 store::mutation::resolve_target(store, project_id, request.kind, request.key));
  KIV_TRY_ASSIGN(core::ProjectionMeta meta, core::codec::read<core::ProjectionMeta>(target.payload));
  core::mutation::MutationPatch patch{.version = 1,
                                      .target = {.kind = request.kind, .meta = std::move(meta)},
                                      .source_config = target.source.config,
                                      .intent = request.intent,
                                      .changes = request.changes};
  // Validation comes before the source check and before anything is stored, so empty changes or a
  // reserved key such as id return an error without leaving a proposal.
  KIV_TRY(core::mutation::validate_request(patch));
  KIV_TRY_ASSIGN(core::records::SourceCheck check,
                 source::proposals::check_proposal_source_current(opened.root, target.source, patch));
  // patch is moved away here, so the source check above has to come first. The revision goes to
  // the store again along with the write.
  KIV_TRY_ASSIGN(auto created, create_bound_proposal(store, project_id, request.expected_revision,
                                                     target.source, std::move(patch), request.session));
  return outcome_from_result(std::move(created.proposal), std::move(created.event), false, std::move(check),
                             {});
}

core::Result<core::records::SourceCheck> check_review_source(
    const store::mutation::MutationProposal& proposal, store::opening::StoreHandle& store,
    const std::string& project_id, const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(core::mutation::MutationPatch patch,
                 core::mutation::decode_bound_proposal(store::records::core_proposal(proposal)));
  // Looking the source up in any state lets a retired one be told apart from a missing one; the
  // retired case gives a source conflict, which review_proposal records as Conflict.
  KIV_TRY_ASSIGN(store::sources::SourceWithState source,
                 store::sources::find_source_any_state(store, project_id, proposal.source_id));
  if (!source.active) return core::fail(core::Error::source_conflict("proposal source is retired"));
  KIV_TRY_ASSIGN(core::records::SourceCheck check,
                 source::proposals::check_proposal_source_current(root, source.source, patch));
  // The session stored with the proposal is passed on, not the actor of the current review.
  KIV_TRY(completion::verify_completion_report(store, root, project_id, patch, proposal.created_by_session));
  return check;
}

core::Result<ProposalApplyResponse> review_proposal(store::opening::StoreHandle& store,
                                                    const std::filesystem::path& root,
                                                    const ProposalReviewRequest& request,
                                                    source::yaml::DocumentReads* reads) {
  // A recover of a proposal not yet applied falls through to the revision comparison below, which
  // opens the project again. An unknown proposal id is reported from this block, before the
  // revision is looked at.
  if (request.action == ReviewAction::Recover) {
    // A finished application answers as it stands whatever revision the caller last saw, as
    // every writer's recover answers a request that already finished.
    KIV_TRY_ASSIGN(OpenedProject current, open_project(store, root));
    KIV_TRY_ASSIGN(store::mutation::MutationProposal proposal,
                   store::mutation::load_proposal(store, current.project.id, request.proposal_id));
    if (proposal.status == core::mutation::ProposalStatus::Applied)
      return apply_or_recover_proposal(store, current.root, current.project.id, request, reads);
  }
  KIV_TRY_ASSIGN(OpenedProject opened, open_at_revision(store, root, request.expected_revision));
  const std::string& project_id = opened.project.id;
  if (request.action == ReviewAction::Apply || request.action == ReviewAction::Recover)
    return apply_or_recover_proposal(store, opened.root, project_id, request, reads);

  KIV_TRY_ASSIGN(store::mutation::MutationProposal proposal,
                 store::mutation::load_proposal(store, project_id, request.proposal_id));
  ProposalAction action = store_action(request.action);
  // This judges the action the caller asked for, before a failed check can replace it, so an
  // illegal step such as approving a draft ends here with nothing recorded.
  KIV_TRY(core::mutation::proposal_transition(action, proposal.status));
  // The reason is checked before the source so that a refused review reads nothing;
  // the source check only reads, so the order changes no outcome.
  KIV_TRY(check_review_reason(request.reason));

  std::optional<core::records::SourceCheck> check;
  core::Status checked;
  std::string reason = request.reason;
  // Reject skips the check so that a proposal can still be turned down when its source has
  // changed; check then stays empty and checked stays a success.
  if (request.action != ReviewAction::Reject) {
    auto verified = check_review_source(proposal, store, project_id, opened.root);
    if (verified) {
      check = std::move(*verified);
    } else {
      // The error is not returned: it goes into the response, while the requested action gives way
      // to Conflict or Fail. A reason "Ship it" is stored as "Ship it; source is stale: ..." and
      // so keeps the reviewer's words beside the cause.
      checked = core::fail(verified.error());
      action = action_after_failed_check(verified.error());
      reason += "; " + verified.error().display();
    }
  }
  // Both outcomes are written by this one call. It can succeed after a failed check, so callers
  // must read ok in the response and not just test the result.
  KIV_TRY_ASSIGN(auto reviewed,
                 store::mutation::review_proposal(store, project_id, request.proposal_id,
                                                  request.expected_revision, action, request.actor, reason));
  return outcome_from_result(std::move(reviewed.proposal), std::move(reviewed.event), false, std::move(check),
                             checked);
}

core::Result<ProposalApplyResponse> apply_or_recover_proposal(store::opening::StoreHandle& store,
                                                              const std::filesystem::path& root,
                                                              const std::string& project_id,
                                                              const ProposalReviewRequest& request,
                                                              source::yaml::DocumentReads* reads) {
  // The recover flag is all that separates the two operations here; an action other than Recover
  // is treated as apply, so callers filter the action first.
  return apply_or_recover_application(store, root, project_id,
                                      {.proposal_id = request.proposal_id,
                                       .actor = request.actor,
                                       .reason = request.reason,
                                       .expected_revision = request.expected_revision,
                                       .recover = request.action == ReviewAction::Recover,
                                       .kept_texts = request.kept_texts},
                                      reads);
}

}  // namespace kiv::runtime::proposal
