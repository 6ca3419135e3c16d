// The payloads of the runtime's own event types, one record per payload
// shape, and the typed entry point that producers use to build an event.
//
// Each record lists the types that carry it (kTypes) and its fields; the
// built-in schema table is derived from these records (a non-optional member
// is required, an optional one allowed), so a record written with to_json
// has exactly the members its types' schema allows. Value rules that a C++
// type cannot say (a ULID text, version 1, a host edit's action) are checked
// when the event is validated.
//
//   auto event = make_event("claim.released", EventImportance::Normal, "claim released",
//                           ClaimEnded{.claim_id = id, .reason = "done"});
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/compaction/compaction_records.hpp"
#include "core/errors.hpp"
#include "core/event_payload/importance.hpp"
#include "core/event_payload/validation.hpp"
#include "core/json/value.hpp"
#include "core/management/management_records.hpp"
#include "core/mutation/mutation_records.hpp"
#include "core/session/mcp_records.hpp"
#include "core/workstream/workstream_records.hpp"

namespace kiv::core::event_payload {

// The records other areas own that payloads carry.
using mutation::HostEditBinding;
using session::McpOperation;
using session::McpSessionBinding;
using session::McpWait;
using workstream::SessionWorkstream;
using workstream::WorkstreamMove;

// A member some payloads leave out and others write as null when absent: left
// out when the outer is empty, null when only the inner is.
template <class T>
using AbsentOrNull = std::optional<std::optional<T>>;

// Any JSON object, not looked into.
using JsonObject = std::map<std::string, Json>;
using Ulids = std::vector<std::string>;
using Texts = std::vector<std::string>;

// Who made a checkpoint. Only a caller-supplied origin names an agent; the
// identity is never verified.
enum class ActorOrigin : uint8_t { Undeclared, NotRecorded, CallerSuppliedAgent };
struct CheckpointActor {
  std::optional<std::string> agent_id;  // written as null when absent
  bool identity_verified = false;
  ActorOrigin origin = ActorOrigin::Undeclared;
};

// The input of a management assessment: the observation it ran on, if any.
struct ManagementInput {
  std::optional<management::ManagementObservation> observation;
};
struct ManagementAssessment {
  management::ManagementDecision decision;
};

#define KIV_PAYLOAD_TYPES(...) \
  static constexpr std::array kTypes = std::to_array<std::string_view>({__VA_ARGS__})

struct SourceChanged {
  KIV_PAYLOAD_TYPES("source.configured", "source.freshness_changed", "source.projected", "source.registered",
                    "source.relocated", "source.retired");
  std::string source_id;
  uint64_t change_schema = 0;
  JsonObject after;
  std::vector<JsonObject> changes;
  std::optional<JsonObject> before;  // written as null when absent
  std::optional<std::string> freshness;
  std::optional<std::string> fingerprint;
  std::optional<uint64_t> source_revision;
  AbsentOrNull<Texts> warnings;  // a projection's, null when its catalog has none
  std::optional<std::vector<WorkstreamMove>> workstream_moves;
};

// An applied write plan: a proposal applied, or a work transition it made.
struct WorkApplied {
  KIV_PAYLOAD_TYPES("proposal.applied", "work.blocked", "work.cancelled", "work.completed", "work.progressed",
                    "work.reopened", "work.unblocked");
  std::string proposal_id;
  std::string source_id;
  std::string attempt_event_id;
  std::string write_plan_id;
  uint64_t source_revision = 0;
  uint64_t target_revision = 0;
  std::optional<std::string> before_fingerprint;
  std::optional<std::string> after_fingerprint;
  std::optional<std::string> target_after_hash;
  std::optional<std::string> actor;
  std::optional<std::string> reason;
  std::optional<JsonObject> work_action;
  std::optional<std::string> action_reason;
  AbsentOrNull<std::string> creating_session_id;  // null without a creating session
  std::optional<Ulids> released_claim_ids;
  std::optional<HostEditBinding> host_edit;
};

// A host-only work transition: applied like WorkApplied, always with its host edit.
struct HostEditApplied {
  KIV_PAYLOAD_TYPES("work.draft_activated", "work.ordinary_confirmed");
  std::string proposal_id;
  std::string source_id;
  std::string attempt_event_id;
  std::string write_plan_id;
  uint64_t source_revision = 0;
  uint64_t target_revision = 0;
  HostEditBinding host_edit;
  std::optional<std::string> before_fingerprint;
  std::optional<std::string> after_fingerprint;
  std::optional<std::string> target_after_hash;
  std::optional<std::string> actor;
  std::optional<std::string> reason;
  std::optional<JsonObject> work_action;
  std::optional<std::string> action_reason;
  AbsentOrNull<std::string> creating_session_id;  // null without a creating session
  std::optional<Ulids> released_claim_ids;
};

struct ApplyStopped {
  KIV_PAYLOAD_TYPES("proposal.apply_conflict", "proposal.apply_failed");
  std::string proposal_id;
  std::string source_id;
  std::string attempt_event_id;
  std::string write_plan_id;
  std::optional<std::string> actor;
  std::optional<std::string> reason;
};

struct ApplyStarted {
  KIV_PAYLOAD_TYPES("proposal.apply_started");
  std::string proposal_id;
  std::string source_id;
  JsonObject write_plan;
  bool source_write_confirmed = false;
  std::optional<std::string> actor;
  std::optional<std::string> reason;
  std::optional<JsonObject> work_action;  // written as null when absent
};

struct ProposalTransition {
  KIV_PAYLOAD_TYPES("proposal.approved", "proposal.conflict", "proposal.created", "proposal.failed",
                    "proposal.ready", "proposal.rejected", "proposal.required");
  std::string proposal_id;
  std::string source_id;
  std::string action;
  std::string to;
  uint64_t proposal_revision = 0;
  uint64_t expected_revision = 0;
  // Each written as null when absent.
  std::optional<std::string> actor;
  std::optional<std::string> from;
  std::optional<std::string> intent;
  std::optional<std::string> reason;
  std::optional<std::string> target_id;
  std::optional<std::string> target_key;
  std::optional<std::string> target_kind;
  std::optional<JsonObject> work_action;
};

struct WorkClaimed {
  KIV_PAYLOAD_TYPES("work.claimed");
  std::string claim_id;
  std::string agent_id;
  Ulids expired_claim_ids;
  std::optional<int64_t> expires_at;  // written as null when absent
};

struct WorkHandoff {
  KIV_PAYLOAD_TYPES("work.handoff");
  std::string from_session_id;
  std::string checkpoint_id;
  Ulids closed_claim_ids;
  std::string next_action;
  Texts open_loops;
  bool context_requires_refresh = false;
  // Each written as null when absent.
  std::optional<std::string> to_session_id;
  std::optional<std::string> transferred_claim_id;
};

struct BranchClosed {
  KIV_PAYLOAD_TYPES("branch.abandoned", "branch.closed", "branch.merged");
  JsonObject closure;
};

struct BranchCreated {
  KIV_PAYLOAD_TYPES("branch.created");
  std::string branch_id;
  std::string name;
  uint64_t fork_project_revision = 0;
  bool source_copied = false;
  bool git_write_performed = false;
  // Each written as null when absent.
  std::optional<std::string> parent_branch_id;
  std::optional<JsonObject> git_binding;
  std::optional<std::string> actor;
  std::optional<std::string> reason;
};

struct BranchCurrentCleared {
  KIV_PAYLOAD_TYPES("branch.current_cleared");
  std::string branch_id;
  std::string reason;
  std::optional<std::string> current_branch_id;
};

struct BranchLoopCarried {
  KIV_PAYLOAD_TYPES("branch.loop_carried");
  std::string from_branch_id;
  JsonObject original;
  JsonObject target_work;
  std::string reason;
};

struct BranchSwitched {
  KIV_PAYLOAD_TYPES("branch.switched");
  JsonObject selection;
  bool git_write_performed = false;
  bool source_write_performed = false;
  std::optional<std::string> actor;
  std::optional<std::string> reason;
};

struct CheckpointAbandoned {
  KIV_PAYLOAD_TYPES("checkpoint.abandoned");
  std::string attempt_id;
  std::string reason;
};

struct CheckpointCreated {
  KIV_PAYLOAD_TYPES("checkpoint.created");
  std::string checkpoint_id;
  std::string context_hash;
  uint64_t checkpoint_project_revision = 0;
  Texts changed_entities;
  std::string next_action;
  std::optional<std::string> attempt_id;
  std::optional<JsonObject> session_delta;
  std::optional<SessionWorkstream> workstream_binding;
  std::optional<CheckpointActor> actor;  // written as null when absent
};

struct CheckpointStarted {
  KIV_PAYLOAD_TYPES("checkpoint.started");
  uint64_t save_schema = 0;
  uint64_t base_project_revision = 0;
  JsonObject draft;
  std::optional<CheckpointActor> actor;
};

struct ClaimEnded {
  KIV_PAYLOAD_TYPES("claim.expired", "claim.released");
  std::string claim_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> session_id;
  std::optional<int64_t> expired_at;
  std::optional<int64_t> reconciled_at;
  std::optional<std::string> reason;
};

struct ClientBindingChanged {
  KIV_PAYLOAD_TYPES("client.bound", "client.checkpointed", "client.updated");
  JsonObject binding;
};

struct CompactionDeferred {
  KIV_PAYLOAD_TYPES("client.compaction_deferred");
  std::string observation_event_id;
};

struct CompactionObserved {
  KIV_PAYLOAD_TYPES("client.compaction_observed");
  compaction::CompactionObservation observation;
  compaction::CompactionPolicy policy;
};

struct ExternalExecutionReported {
  KIV_PAYLOAD_TYPES("execution.external_reported");
  std::string execution_id;
  JsonObject report;
};

struct ExecutionChanged {
  KIV_PAYLOAD_TYPES("execution.finished", "execution.registered", "execution.running", "execution.starting");
  JsonObject execution;
};

struct ManagementAssessed {
  KIV_PAYLOAD_TYPES("management.assessed");
  uint64_t version = 1;  // always 1
  std::string request_key;
  ManagementInput input;
  std::string observer;
  ManagementAssessment assessment;
};

struct McpOperationChanged {
  KIV_PAYLOAD_TYPES("mcp.operation_finished", "mcp.operation_recovered", "mcp.operation_started");
  McpOperation operation;
};

struct McpWaitChanged {
  KIV_PAYLOAD_TYPES("mcp.wait_created", "mcp.wait_replied");
  McpWait wait;
};

struct SessionEnded {
  KIV_PAYLOAD_TYPES("session.ended");
  std::string status;
  Ulids closed_claim_ids;
  std::optional<std::string> last_checkpoint_id;  // written as null when absent
};

struct SessionHandoffReceived {
  KIV_PAYLOAD_TYPES("session.handoff_received");
  std::string from_session_id;
  std::string to_session_id;
  Ulids closed_claim_ids;
  bool context_requires_refresh = false;
  std::optional<std::string> checkpoint_id;
  std::optional<uint64_t> recovery_after_revision;
  std::optional<std::string> prepared_context_hash;
  std::optional<uint64_t> prepared_project_revision;
  std::optional<std::string> claim_mode;
  AbsentOrNull<std::string> claim_id;  // null in a resume without a claim
  std::optional<Ulids> expired_claim_ids;
  AbsentOrNull<std::string> transferred_claim_id;  // null in a hand-off without one
  std::optional<std::string> next_action;
  std::optional<Texts> open_loops;
  std::optional<McpSessionBinding> mcp_binding;
  std::optional<SessionWorkstream> workstream_binding;
};

struct SessionInterrupted {
  KIV_PAYLOAD_TYPES("session.interrupted");
  std::string session_id;
  std::string status;
  Ulids released_claim_ids;
  Ulids expired_claim_ids;
  int64_t reconciled_at = 0;
  std::string reason;
  std::optional<std::string> last_checkpoint_id;
};

// A project folder moved or renamed with its store: the project row and the
// file sources below the old root rebound to the new one.
struct ProjectRootRebound {
  KIV_PAYLOAD_TYPES("project.root_rebound");
  std::string from_root;
  std::string to_root;
  uint64_t rebound_sources = 0;  // file sources whose locator moved with the root
  std::string reason;
};

struct SessionResumed {
  KIV_PAYLOAD_TYPES("session.resumed", "session.resumed_from");
  std::string from_session_id;
  std::string to_session_id;
  Ulids closed_claim_ids;
  bool context_requires_refresh = false;
  std::optional<std::string> checkpoint_id;  // written as null when absent
  std::optional<uint64_t> recovery_after_revision;
  std::optional<std::string> prepared_context_hash;
  std::optional<uint64_t> prepared_project_revision;
  std::optional<std::string> claim_mode;
  std::optional<std::string> claim_id;  // written as null when absent
  std::optional<Ulids> expired_claim_ids;
  std::optional<McpSessionBinding> mcp_binding;
  std::optional<SessionWorkstream> workstream_binding;
};

struct SessionStarted {
  KIV_PAYLOAD_TYPES("session.started");
  std::string agent_id;
  std::string provider;
  std::string model;
  uint64_t start_project_revision = 0;
  std::optional<std::string> claim_id;
  std::optional<Ulids> expired_claim_ids;
  AbsentOrNull<int64_t> expires_at;  // with a claim, null when the claim has no expiry
  std::optional<McpSessionBinding> mcp_binding;
  std::optional<SessionWorkstream> workstream_binding;
};

struct ArtifactRecorded {
  KIV_PAYLOAD_TYPES("artifact.recorded");
  std::string artifact_id;
  std::string source_event_id;
  std::string sha256;
  uint64_t size = 0;
  std::string locator;
};

struct EvidenceRecorded {
  KIV_PAYLOAD_TYPES("evidence.recorded");
  std::string evidence_id;
  std::string external_key;
  std::string level;
};

struct ConversationSelected {
  KIV_PAYLOAD_TYPES("workstream.conversation_selected");
  McpSessionBinding binding;
  std::string workstream_id;
};

#undef KIV_PAYLOAD_TYPES

// A built-in event ready for the store's write path: its payload is a typed
// record's JSON.
struct BuiltinEvent {
  std::string event_type;
  EventImportance importance = EventImportance::Normal;
  std::string summary;
  Json payload;
};

// The typed entry point for producers. Fails with InvalidInput when `event_type`
// is not one of the types that carry payload P, or with the schema's failure
// when a value breaks a rule the record's types cannot hold (a ULID member that
// is not a ULID, a version other than 1, a host edit of the wrong action).
// The payload alone, checked the same way, for a producer whose event is
// already made and learns its payload inside its write.
template <class P>
requires requires {
  P::kTypes;
}
Result<Json> typed_payload(std::string_view event_type, const P& payload) {
  bool carries = false;
  for (auto t : P::kTypes) carries = carries || t == event_type;
  if (!carries)
    return fail(Error::invalid_input(std::string("event type does not carry this payload: ") +
                                     std::string(event_type)));
  Json json = codec::to_json(payload);
  KIV_TRY(check_payload_fields(event_type, json));
  return json;
}

template <class P>
requires requires {
  P::kTypes;
}
Result<BuiltinEvent> make_event(std::string_view event_type, EventImportance importance, std::string summary,
                                const P& payload) {
  KIV_TRY_ASSIGN(Json json, typed_payload(event_type, payload));
  return BuiltinEvent{std::string(event_type), importance, std::move(summary), std::move(json)};
}

}  // namespace kiv::core::event_payload

namespace kiv::core::codec {

KIV_ENUM(event_payload::ActorOrigin, "undeclared", "not_recorded", "caller_supplied_agent");
KIV_RECORD(event_payload::CheckpointActor);
KIV_RECORD(event_payload::ManagementInput);
KIV_RECORD(event_payload::ManagementAssessment);
KIV_RECORD(event_payload::SourceChanged);
KIV_RECORD(event_payload::WorkApplied);
KIV_RECORD(event_payload::HostEditApplied);
KIV_RECORD(event_payload::ApplyStopped);
KIV_RECORD(event_payload::ApplyStarted);
KIV_RECORD(event_payload::ProposalTransition);
KIV_RECORD(event_payload::WorkClaimed);
KIV_RECORD(event_payload::WorkHandoff);
KIV_RECORD(event_payload::BranchClosed);
KIV_RECORD(event_payload::BranchCreated);
KIV_RECORD(event_payload::BranchCurrentCleared);
KIV_RECORD(event_payload::BranchLoopCarried);
KIV_RECORD(event_payload::BranchSwitched);
KIV_RECORD(event_payload::CheckpointAbandoned);
KIV_RECORD(event_payload::CheckpointCreated);
KIV_RECORD(event_payload::CheckpointStarted);
KIV_RECORD(event_payload::ClaimEnded);
KIV_RECORD(event_payload::ClientBindingChanged);
KIV_RECORD(event_payload::CompactionDeferred);
KIV_RECORD(event_payload::CompactionObserved);
KIV_RECORD(event_payload::ExternalExecutionReported);
KIV_RECORD(event_payload::ExecutionChanged);
KIV_RECORD(event_payload::ManagementAssessed);
KIV_RECORD(event_payload::McpOperationChanged);
KIV_RECORD(event_payload::McpWaitChanged);
KIV_RECORD(event_payload::SessionEnded);
KIV_RECORD(event_payload::SessionHandoffReceived);
KIV_RECORD(event_payload::SessionInterrupted);
KIV_RECORD(event_payload::ProjectRootRebound);
KIV_RECORD(event_payload::SessionResumed);
KIV_RECORD(event_payload::SessionStarted);
KIV_RECORD(event_payload::ArtifactRecorded);
KIV_RECORD(event_payload::EvidenceRecorded);
KIV_RECORD(event_payload::ConversationSelected);

}  // namespace kiv::core::codec
