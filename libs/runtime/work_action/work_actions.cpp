/*
 * Turns a state change of a work item into a proposal and takes it through review in one call.
 * run_work_action loads the item at the caller's revision, builds a patch from it, checks sources
 * and session, and creates the proposal last, so a refusal on the way returns before one is
 * created. run_proposal_actions then runs the stages in order, handing the project revision from
 * one answer to the next. Once the proposal exists, a failure leaves it where it stopped.
 */
#include "runtime/work_action/work_actions.hpp"

#include <array>
#include <utility>

#include "core/codec/record.hpp"
#include "core/mutation/request.hpp"
#include "core/work_action/work_action.hpp"
#include "runtime/proposal/proposal_application.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "runtime/source_gate/action_sources.hpp"
#include "source/proposals/proposal_source.hpp"
#include "store/mutation/proposals.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::work_action {
namespace {

using proposal::ProposalApplyResponse;
using proposal::ReviewAction;

// Pairs a review action with the word that a WorkActionIncomplete error uses for it, as in
// "stopped during submit".
struct Stage {
  std::string_view name;
  ReviewAction action;
};
// The array order is the order of execution.
constexpr std::array<Stage, 3> kStages{
    {{"submit", ReviewAction::Submit}, {"approve", ReviewAction::Approve}, {"apply", ReviewAction::Apply}}};

}  // namespace

// `current` carries the state between steps: its project revision is what the next step expects.
// With a creation at revision 7, submit expects 7; if submit answers 8, approve expects 8. A write
// by someone else in between makes the next step fail on its revision.
core::Result<ProposalApplyResponse> run_proposal_actions(store::opening::StoreHandle& store,
                                                         const std::filesystem::path& root,
                                                         store::mutation::MutationProposal created,
                                                         store::events::EventRecord event,
                                                         const std::string& actor,
                                                         const std::string& reason) {
  // Copied out first, because `created` is moved from on the next statement while the id is needed
  // in each request and in the error.
  const std::string proposal_id = created.id;
  // The creation is put into the shape of a review answer, so the first pass of the loop finds its
  // revision in the same place as the later ones.
  ProposalApplyResponse current =
      proposal::outcome_from_result(std::move(created), std::move(event), false, std::nullopt, {});
  for (const Stage& stage : kStages) {
    const proposal::ProposalReviewRequest request{.proposal_id = proposal_id,
                                                  .actor = actor,
                                                  .reason = reason,
                                                  .expected_revision = current.project_revision,
                                                  .action = stage.action};
    auto reviewed = proposal::review_proposal(store, root, request);
    // Nothing is rolled back here: stages that already went through stand, and the error carries
    // the proposal's id so that the caller can find it.
    if (!reviewed)
      return core::fail(core::Error::work_action_incomplete(proposal_id, std::string(stage.name),
                                                            reviewed.error().display()));
    current = std::move(*reviewed);
    // A recorded error comes back as a successful Result, so callers have to look at the answer's
    // `error` or `ok` as well. Going on would run the next stage on a proposal that has, for
    // example, just become a conflict.
    if (current.error) return current;
  }
  return current;
}

// The revision is checked while opening, before the key is resolved, so a stale caller gets the
// revision conflict even if the key is also wrong.
core::Result<WorkTarget> load_work_target(store::opening::StoreHandle& store,
                                          const std::filesystem::path& root, uint64_t expected_revision,
                                          const std::string& work) {
  KIV_TRY_ASSIGN(proposal::OpenedProject opened, proposal::open_at_revision(store, root, expected_revision));
  KIV_TRY_ASSIGN(store::mutation::MutationTargetRow target,
                 store::mutation::resolve_target(store, opened.project.id, core::EntityKind::WorkItem, work));
  KIV_TRY_ASSIGN(core::WorkItem item, core::codec::read<core::WorkItem>(target.payload));
  return WorkTarget{std::move(opened), std::move(target), std::move(item)};
}

// `response_view` is not carried over, as it plays no part in the change itself.
WorkActionRequest action_request(const ActionArgs& args, core::WorkAction action) {
  return {.session_id = args.session,
          .work = args.work,
          .action = action,
          .reason = args.reason,
          .next_action = args.next_action,
          .summary = args.summary,
          .blocker = args.blocker,
          .expected_revision = args.expected_revision};
}

core::Result<ProposalApplyResponse> run_work_action(store::opening::StoreHandle& store,
                                                    const std::filesystem::path& root,
                                                    const WorkActionRequest& request) {
  KIV_TRY_ASSIGN(WorkTarget work, load_work_target(store, root, request.expected_revision, request.work));
  // Both references point into `work`, which therefore has to stay whole until the end of the
  // function. From here on the opened project's root is used, not the `root` argument.
  const std::filesystem::path& project_root = work.opened.root;
  const std::string& project_id = work.opened.project.id;
  // Whether the action is allowed from the item's present status is decided here: blocking a
  // planned item, for instance, ends with an invalid transition.
  KIV_TRY_ASSIGN(core::work_action::WorkActionPatch built,
                 core::work_action::build_action_patch({.action = request.action,
                                                        .reason = request.reason,
                                                        .next_action = request.next_action,
                                                        .summary = request.summary,
                                                        .blocker = request.blocker},
                                                       work.item));
  core::mutation::MutationPatch patch{.version = 1,
                                      .target = {.kind = core::EntityKind::WorkItem, .meta = work.item.meta},
                                      .source_config = work.target.source.config,
                                      .intent = request.reason,
                                      .changes = std::move(built.patch),
                                      .work_action = std::move(built.binding)};
  // These checks need the finished patch, and it is moved away at creation, so they have to come
  // before that.
  KIV_TRY(source::proposals::check_proposal_source_current(project_root, work.target.source, patch));
  KIV_TRY(source_gate::check_action_sources(store, project_root, project_id, patch));
  // The record is needed for its agent id below; a session that fails to load ends the call while
  // there is still no proposal.
  KIV_TRY_ASSIGN(store::sessions::SessionRecord session,
                 store::sessions::load_session(store, project_id, request.session_id));
  KIV_TRY(proposal::check_proposal_writable(store, project_root, project_id, work.target.source, patch,
                                            request.session_id));
  KIV_TRY_ASSIGN(auto created,
                 proposal::create_bound_proposal(store, project_id, request.expected_revision,
                                                 work.target.source, std::move(patch), request.session_id));
  // The proposal is bound to the session, whereas the review steps are made in the name of that
  // session's agent.
  return run_proposal_actions(store, project_root, std::move(created.proposal), std::move(created.event),
                              session.agent_id, request.reason);
}

}  // namespace kiv::runtime::work_action
