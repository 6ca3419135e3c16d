// Reading stored mutation proposals, the payload of the events that create and
// review them, and the application attempts the event log records for them.
//
// The store keeps no table of applications: an attempt is the
// "proposal.apply_started" event that began it, and it is resolved once a later
// event of a resolving type names that event's id under "attempt_event_id".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/json/value.hpp"
#include "core/mutation/proposal.hpp"
#include "core/mutation/write_plan.hpp"
#include "store/records/proposal_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::mutation {

using MutationProposal = records::ProposalRecord;
using core::mutation::ProposalStatus;

// The proposal of the project with that id; NotFound "mutation proposal <id>",
// Storage for a failed read or a row that does not convert.
core::Result<MutationProposal> get_proposal(sqlite::Connection& connection, const std::string& project_id,
                                            const std::string& proposal_id);

// The lower-case status word the table and the JSON forms use.
std::string_view proposal_status_name(ProposalStatus status);

// The payload of "proposal.created" and of every review event: fourteen keys,
// absent values as null. `action` is "create" or the review action's word.
// Fails as the payload schema does when the stored patch holds a target member
// or work action of another kind than text or object.
core::Result<core::event_payload::ProposalTransition> proposal_event_payload(
    const MutationProposal& proposal, std::string_view action, std::optional<ProposalStatus> from,
    ProposalStatus to, const std::optional<std::string>& actor, const std::optional<std::string>& reason);

// One application attempt. Its JSON form (the `apply_attempt` of a proposal
// application response) writes `write_plan` as `plan` and `resolved_by` as
// `resolved_event_id`, null while the attempt is open.
struct ApplyAttempt {
  std::string event_id;  // the "proposal.apply_started" event
  std::string proposal_id;
  std::string source_id;
  uint64_t project_revision = 0;
  core::mutation::MutationWritePlan write_plan;
  std::optional<std::string> resolved_by;  // the resolving event, once there is one
  bool operator==(const ApplyAttempt&) const = default;
};

// The newest attempt of the proposal, resolved or not; none when it was never started.
core::Result<std::optional<ApplyAttempt>> latest_proposal_attempt(sqlite::Connection& connection,
                                                                  const std::string& project_id,
                                                                  const std::string& proposal_id);

// The newest unresolved attempt on the source, whichever proposal it belongs to.
core::Result<std::optional<ApplyAttempt>> pending_apply_attempt(sqlite::Connection& connection,
                                                                const std::string& project_id,
                                                                const std::string& source_id);

// Whether any attempt of the proposal is unresolved, however many newer
// attempts (of it or of other proposals on its source) came after it.
core::Result<bool> has_unresolved_attempt(sqlite::Connection& connection, const std::string& project_id,
                                          const std::string& proposal_id);

}  // namespace kiv::store::mutation

namespace kiv::core::codec {

KIV_RECORD(store::mutation::ApplyAttempt);

}  // namespace kiv::core::codec
