/*
 * Routes a transition request to one of two paths: complete goes to complete_work_item with its
 * evidence mapping, and every other action goes to run_work_action. Both results are returned as
 * they are.
 */
#include "runtime/work_action/work_transition.hpp"

#include "runtime/work_action/work_actions.hpp"
#include "runtime/work_action/work_completion.hpp"

namespace kiv::runtime::work_action {

core::Result<proposal::ProposalApplyResponse> transition_work(store::opening::StoreHandle& store,
                                                              const std::filesystem::path& root,
                                                              const WorkTransitionRequest& request) {
  // A completion mapping on such a request is not passed on and has no effect here.
  if (request.action != core::WorkAction::Complete)
    return run_work_action(store, root,
                           {.session_id = request.session_id,
                            .work = request.work,
                            .action = request.action,
                            .reason = request.reason,
                            .next_action = request.next_action,
                            .summary = request.summary,
                            .blocker = request.blocker,
                            .expected_revision = request.expected_revision});
  // Must come before the dereference below. It also refuses without using the store, so even an
  // unopened handle gets this answer. The next action, summary and blocker are not forwarded for
  // complete.
  if (!request.completion)
    return core::fail(core::Error::evidence_missing("complete requires an acceptance-to-evidence mapping"));
  return complete_work_item(store, root,
                            {.input = *request.completion,
                             .session_id = request.session_id,
                             .work = request.work,
                             .reason = request.reason,
                             .expected_revision = request.expected_revision});
}

}  // namespace kiv::runtime::work_action
