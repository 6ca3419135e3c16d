// Mutation proposals: their creation, their review through the review states,
// and the lists and lookups that show them. Creating or reviewing a proposal
// never touches a source file; it binds the exact change to the exact source
// and target state it was prepared against.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/mutation/mutation_records.hpp"
#include "core/mutation/proposal_transition.hpp"
#include "store/events/events.hpp"
#include "store/mutation/proposal_reads.hpp"
#include "store/mutation/proposal_target.hpp"
#include "store/opening/store_handle.hpp"
#include "store/work_action/work_action_gate.hpp"

namespace kiv::store::mutation {

using core::mutation::ProposalAction;

// What creation takes.
struct ProposalDraft {
  std::string source_id;  // ULID
  std::string base_fingerprint;
  std::string mutation_type;
  core::mutation::MutationPatch patch;
  std::optional<std::string> created_by_session;
};

// The JSON form of a draft, the five keys, for screening the whole draft.
core::Result<core::Json> serialize_proposal_draft(const ProposalDraft& draft);

// The work-action gate a work-action proposal must pass when it is created, when
// a review re-verifies it and when its application starts: (connection, project
// id, evaluation revision, request, verified target's payload, creating session).
using WorkActionGate = std::function<core::Status(sqlite::Connection&, const std::string&, uint64_t,
                                                  const core::mutation::MutationPatch&, const core::Json&,
                                                  const std::optional<std::string>&)>;

// The store's own work-action gate unless a caller substitutes another. Without
// a gate, requests that carry no work action pass and those that carry one are
// refused, so an unchecked work transition is never recorded.
struct ProposalChecks {
  WorkActionGate work_action_gate = work_action::check_work_action_gate;
};

// Runs the gate when there is one; see ProposalChecks.
core::Status pass_work_action_gate(const ProposalChecks& checks, sqlite::Connection& connection,
                                   const std::string& project_id, uint64_t evaluation_revision,
                                   const core::mutation::MutationPatch& request,
                                   const core::Json& target_payload,
                                   const std::optional<std::string>& created_by_session);

// The review action's JSON word ("submit", ..., "require_manual_apply") and its event type.
std::string_view proposal_action_name(ProposalAction action);
std::string_view proposal_action_event_type(ProposalAction action);

template <class T>
struct ProposalWrite {
  T proposal;
  events::EventRecord event;
};

// A new "draft" proposal at revision 1, with its "proposal.created" event.
core::Result<ProposalWrite<MutationProposal>> create_proposal(opening::StoreHandle& store,
                                                              const std::string& project_id,
                                                              uint64_t expected_revision,
                                                              const ProposalDraft& draft,
                                                              const ProposalChecks& checks = {});

// Moves the proposal by one review action, with the action's event.
core::Result<ProposalWrite<MutationProposal>> review_proposal(
    opening::StoreHandle& store, const std::string& project_id, const std::string& proposal_id,
    uint64_t expected_revision, ProposalAction action, std::string_view actor, std::string_view reason,
    const ProposalChecks& checks = {});

core::Result<MutationProposal> load_proposal(opening::StoreHandle& store, const std::string& project_id,
                                             const std::string& proposal_id);

// Most-revised first, then by larger id; `limit` 1..100.
core::Result<std::vector<MutationProposal>> list_proposals(opening::StoreHandle& store,
                                                           const std::string& project_id,
                                                           std::optional<ProposalStatus> status,
                                                           uint64_t limit);

// The proposal made for a host request key, whatever its status.
core::Result<std::optional<MutationProposal>> find_proposal_by_request_key(opening::StoreHandle& store,
                                                                           const std::string& project_id,
                                                                           const std::string& request_key);

core::Result<MutationTargetRow> resolve_target(opening::StoreHandle& store, const std::string& project_id,
                                               core::EntityKind kind, const std::string& reference);

// The JSON form printed for a proposal: its eleven fields.
core::Json proposal_to_json(const MutationProposal& proposal);

}  // namespace kiv::store::mutation
