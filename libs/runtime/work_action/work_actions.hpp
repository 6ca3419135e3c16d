// Moving a work item through its source ledger. Its status lives in the
// ledger, so every action becomes a reviewed proposal: the action's patch is
// built and checked, the source and its dependency sources are checked, the
// proposal is recorded and then driven through submit, approve and apply.
// Also the source gate that a host edit activating a draft or confirming an
// ordinary completion passes, and the check of an ordinary completion that a
// request carries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/mutation/mutation_records.hpp"
#include "runtime/proposal/apply_response.hpp"
#include "runtime/proposal/proposal_review.hpp"
#include "runtime/work_action/action_inputs.hpp"
#include "store/events/events.hpp"
#include "store/mutation/proposal_reads.hpp"
#include "store/mutation/proposal_target.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/source_record.hpp"

namespace kiv::runtime::work_action {

// The work item `work` of the project at the caller's revision, read from the
// target row it was resolved to.
struct WorkTarget {
  proposal::OpenedProject opened;
  store::mutation::MutationTargetRow target;
  core::WorkItem item;
};
core::Result<WorkTarget> load_work_target(store::opening::StoreHandle& store,
                                          const std::filesystem::path& root, uint64_t expected_revision,
                                          const std::string& work);

struct WorkActionRequest {
  std::string session_id;  // the acting session
  std::string work;        // the work item's key
  core::WorkAction action = core::WorkAction::Progress;
  std::string reason;  // the proposal's intent and the reason of every review step
  std::optional<std::string> next_action;
  std::optional<std::string> summary;
  std::optional<std::string> blocker;
  uint64_t expected_revision = 0;
};

// The answer of the last review step that ran. A step that fails outright
// ends with WorkActionIncomplete naming the proposal and the stage; one that
// records an error is answered with it.
core::Result<proposal::ProposalApplyResponse> run_work_action(store::opening::StoreHandle& store,
                                                              const std::filesystem::path& root,
                                                              const WorkActionRequest& request);

// The request of `action` that the command's options ask for.
WorkActionRequest action_request(const ActionArgs& args, core::WorkAction action);

// The handler of one action's command: `run_work_action` on its request, one
// function per action.
template <core::WorkAction Action>
core::Result<proposal::ProposalApplyResponse> take_work_action(store::opening::StoreHandle& store,
                                                               const std::filesystem::path& root,
                                                               const ActionArgs& args) {
  return run_work_action(store, root, action_request(args, Action));
}

// Submit, approve and apply on a proposal just created (`event` is its
// creation), each step at the revision the one before left.
core::Result<proposal::ProposalApplyResponse> run_proposal_actions(store::opening::StoreHandle& store,
                                                                   const std::filesystem::path& root,
                                                                   store::mutation::MutationProposal created,
                                                                   store::events::EventRecord event,
                                                                   const std::string& actor,
                                                                   const std::string& reason);

}  // namespace kiv::runtime::work_action
