// The store's side of applying an approved proposal to its source file. The
// runtime plans the exact write, records the start here, writes and re-indexes
// the source, and then records exactly one outcome: finished (the re-indexed
// source and target match the plan) or stopped. Each step is one write with its
// event, so an interrupted application leaves an unresolved attempt in the log
// from which it can be recovered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/completion/completion_records.hpp"
#include "core/errors.hpp"
#include "core/mutation/write_plan.hpp"
#include "store/events/events.hpp"
#include "store/mutation/proposal_reads.hpp"
#include "store/mutation/proposals.hpp"
#include "store/opening/store_handle.hpp"
#include "store/work_action/work_action_gate.hpp"

namespace kiv::store::mutation_apply {

using mutation::ApplyAttempt;
using mutation::MutationProposal;

// The freshness and evidence checks a completing application must pass at its
// finish: (connection, project id, evaluation revision, the re-projected work
// item, the creating session's branch, the request's completion binding).
using CompletionCheck = std::function<core::Status(sqlite::Connection&, const std::string&, uint64_t,
                                                   const core::WorkItem&, const std::optional<std::string>&,
                                                   const core::completion::CompletionBinding&)>;

// The store's own checks unless a caller substitutes others. Without them,
// work-action requests are refused at the gate and completing requests at
// their finish, so no unchecked transition is recorded.
struct ApplicationChecks {
  mutation::WorkActionGate work_action_gate = work_action::check_work_action_gate;
  CompletionCheck completion_check = work_action::check_completed_work;
};

// The proposal and its newest attempt, which must be unresolved; the proposal must be approved.
struct PendingApplication {
  MutationProposal proposal;
  ApplyAttempt attempt;
};
core::Result<PendingApplication> load_pending_application(sqlite::Connection& connection,
                                                          const std::string& project_id,
                                                          const std::string& proposal_id,
                                                          const std::string& attempt_event_id);

// Binds an application event to the proposal's work item and its creating session's branch.
core::Status load_apply_session(sqlite::Connection& connection, const std::string& project_id,
                                const MutationProposal& proposal, events::NewEvent& event);

// For a cancel or complete request, releases the creating session's active
// claims on the proposal's work item and returns their ids.
core::Result<std::vector<std::string>> release_completed_claim(sqlite::Connection& connection,
                                                               const std::string& project_id,
                                                               const MutationProposal& proposal);

// Whether the proposal may be applied now (a read; the start repeats its checks).
core::Status preflight_proposal(opening::StoreHandle& store, const std::string& project_id,
                                const MutationProposal& proposal, const ApplicationChecks& checks = {});

template <class T>
struct ApplicationWrite {
  T value;
  events::EventRecord event;
};

core::Result<ApplicationWrite<ApplyAttempt>> start_application(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::string& proposal_id, const core::mutation::MutationWritePlan& plan, std::string_view actor,
    std::string_view reason, const ApplicationChecks& checks = {});

core::Result<ApplicationWrite<MutationProposal>> finish_application(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::string& proposal_id, const std::string& attempt_event_id, std::string_view actor,
    std::string_view reason, const ApplicationChecks& checks = {});

// Ends the attempt without success: status "conflict" when `conflict`, else "failed".
core::Result<ApplicationWrite<MutationProposal>> stop_application(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::string& proposal_id, const std::string& attempt_event_id, bool conflict,
    std::string_view actor, std::string_view reason);

// The unfinished application of an active source; NotFound "source <id>" otherwise.
core::Result<std::optional<ApplyAttempt>> pending_apply_for_source(opening::StoreHandle& store,
                                                                   const std::string& project_id,
                                                                   const std::string& source_id);

// The newest attempt of an existing proposal.
core::Result<std::optional<ApplyAttempt>> latest_attempt_of_proposal(opening::StoreHandle& store,
                                                                     const std::string& project_id,
                                                                     const std::string& proposal_id);

}  // namespace kiv::store::mutation_apply
