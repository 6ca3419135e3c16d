/*
 * Maps the payload records to JSON and derives the built-in schema rows from the same mapping.
 * Each layout lists a record's fields, and optional_omitted decides which optional members vanish
 * when absent and which stay as null. shape then reads a finished layout and sorts its keys into
 * required, allowed and nullable, adding the event types and a conversion function. payload_shapes
 * collects one row per payload record. Because the rows come from the layouts, changing a member's
 * optionality or its null treatment changes both the written JSON and what the schema accepts.
 */
#include "core/event_payload/payloads.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/codec/record_layout.hpp"
#include "core/event_payload/value_rules.hpp"

namespace kiv::core::codec {
namespace {

// Absent optional members are left out of a payload rather than written as
// null, except those named in `written_null`: the payload always holds them,
// null when absent.
template <class R>
std::vector<FieldLayout<R>> optional_omitted(std::vector<FieldLayout<R>> fields,
                                             std::initializer_list<std::string_view> written_null = {}) {
  // Required fields pass through unchanged. Names in written_null are compared with the field's
  // key as plain text, so a name that equals no key has no effect: renaming a member means
  // renaming it in that list as well.
  for (auto& f : fields)
    if (f.presence == Presence::Optional &&
        std::find(written_null.begin(), written_null.end(), f.key) == written_null.end())
      f = f.omit_when_absent();
  return fields;
}

}  // namespace

// This layout does not go through optional_omitted, so agent_id keeps the default treatment of an
// optional member and is written as null when absent.
KIV_RECORD_LAYOUT(event_payload::CheckpointActor,
                  .fields = {field<&R::agent_id>(), field<&R::identity_verified>(), field<&R::origin>()});
// The record holds the observation alone, so other members of an input do not survive being read
// into it and written back.
KIV_RECORD_LAYOUT(event_payload::ManagementInput, .unknown = Unknown::Skip,
                  .fields = {field<&R::observation>()});
// As with ManagementInput, only the named member is kept when an assessment passes through the
// record.
KIV_RECORD_LAYOUT(event_payload::ManagementAssessment, .unknown = Unknown::Skip,
                  .fields = {field<&R::decision>()});
// "before" is the one exemption: a change with no earlier state still has the key, as null, while
// an absent freshness or fingerprint leaves no key. warnings needs no entry in the list, since its
// nested optional can express both a missing key and a null.
KIV_RECORD_LAYOUT(event_payload::SourceChanged,
                  .fields = optional_omitted<R>({field<&R::source_id, AsUlid>(), field<&R::change_schema>(),
                                                 field<&R::after>(), field<&R::changes>(),
                                                 field<&R::before>(), field<&R::freshness>(),
                                                 field<&R::fingerprint>(), field<&R::source_revision>(),
                                                 field<&R::warnings>(), field<&R::workstream_moves>()},
                                                {"before"}));
// The first six members are required and the rest depend on the transition. For
// creating_session_id, an empty outer optional drops the key, and an outer one holding an empty
// inner writes null.
KIV_RECORD_LAYOUT(
    event_payload::WorkApplied,
    .fields = optional_omitted<R>({field<&R::proposal_id, AsUlid>(), field<&R::source_id, AsUlid>(),
                                   field<&R::attempt_event_id, AsUlid>(), field<&R::write_plan_id, AsUlid>(),
                                   field<&R::source_revision>(), field<&R::target_revision>(),
                                   field<&R::before_fingerprint>(), field<&R::after_fingerprint>(),
                                   field<&R::target_after_hash>(), field<&R::actor>(), field<&R::reason>(),
                                   field<&R::work_action>(), field<&R::action_reason>(),
                                   field<&R::creating_session_id, AsUlid>(),
                                   field<&R::released_claim_ids, AsUlid>(), field<&R::host_edit>()}));
// Has the same keys as WorkApplied, but host_edit is not optional in this record, so shape lists
// it as required. A member added to one of the two usually has to be considered for the other.
KIV_RECORD_LAYOUT(event_payload::HostEditApplied,
                  .fields = optional_omitted<R>(
                      {field<&R::proposal_id, AsUlid>(), field<&R::source_id, AsUlid>(),
                       field<&R::attempt_event_id, AsUlid>(), field<&R::write_plan_id, AsUlid>(),
                       field<&R::source_revision>(), field<&R::target_revision>(), field<&R::host_edit>(),
                       field<&R::before_fingerprint>(), field<&R::after_fingerprint>(),
                       field<&R::target_after_hash>(), field<&R::actor>(), field<&R::reason>(),
                       field<&R::work_action>(), field<&R::action_reason>(),
                       field<&R::creating_session_id, AsUlid>(), field<&R::released_claim_ids, AsUlid>()}));
// The smallest payload is the four ids; actor and reason appear only when they are set.
KIV_RECORD_LAYOUT(
    event_payload::ApplyStopped,
    .fields = optional_omitted<R>({field<&R::proposal_id, AsUlid>(), field<&R::source_id, AsUlid>(),
                                   field<&R::attempt_event_id, AsUlid>(), field<&R::write_plan_id, AsUlid>(),
                                   field<&R::actor>(), field<&R::reason>()}));
// work_action stays as null when absent, whereas WorkApplied leaves the same key out. Code that
// reads both payloads has to handle both forms.
KIV_RECORD_LAYOUT(event_payload::ApplyStarted,
                  .fields = optional_omitted<R>({field<&R::proposal_id, AsUlid>(),
                                                 field<&R::source_id, AsUlid>(), field<&R::write_plan>(),
                                                 field<&R::source_write_confirmed>(), field<&R::actor>(),
                                                 field<&R::reason>(), field<&R::work_action>()},
                                                {"work_action"}));
// Every member is written: an absent one as null.
KIV_RECORD_LAYOUT(
    event_payload::ProposalTransition,
    .fields = optional_omitted<R>(
        {field<&R::proposal_id, AsUlid>(), field<&R::source_id, AsUlid>(), field<&R::action>(),
         field<&R::to>(), field<&R::proposal_revision>(), field<&R::expected_revision>(), field<&R::actor>(),
         field<&R::from>(), field<&R::intent>(), field<&R::reason>(), field<&R::target_id, AsUlid>(),
         field<&R::target_key>(), field<&R::target_kind>(), field<&R::work_action>()},
        {"actor", "from", "intent", "reason", "target_id", "target_key", "target_kind", "work_action"}));
// All four keys are present in a written payload, so a claim without an expiry shows as expires_at
// null and not as a missing key. agent_id is not marked AsUlid, unlike the claim ids.
KIV_RECORD_LAYOUT(event_payload::WorkClaimed,
                  .fields = optional_omitted<R>({field<&R::claim_id, AsUlid>(), field<&R::agent_id>(),
                                                 field<&R::expired_claim_ids, AsUlid>(),
                                                 field<&R::expires_at>()},
                                                {"expires_at"}));
// Both optional members are in the null list, so a written hand-off has the same eight keys
// whether or not a receiving session or a transferred claim is known.
KIV_RECORD_LAYOUT(event_payload::WorkHandoff,
                  .fields = optional_omitted<R>(
                      {field<&R::from_session_id, AsUlid>(), field<&R::checkpoint_id, AsUlid>(),
                       field<&R::closed_claim_ids, AsUlid>(), field<&R::next_action>(),
                       field<&R::open_loops>(), field<&R::context_requires_refresh>(),
                       field<&R::to_session_id, AsUlid>(), field<&R::transferred_claim_id, AsUlid>()},
                      {"to_session_id", "transferred_claim_id"}));
// closure is the single member and is required. As a JsonObject its contents are carried along
// without being looked into.
KIV_RECORD_LAYOUT(event_payload::BranchClosed, .fields = optional_omitted<R>({field<&R::closure>()}));
KIV_RECORD_LAYOUT(
    event_payload::BranchCreated,
    .fields = optional_omitted<R>({field<&R::branch_id, AsUlid>(), field<&R::name>(),
                                   field<&R::fork_project_revision>(), field<&R::source_copied>(),
                                   field<&R::git_write_performed>(), field<&R::parent_branch_id, AsUlid>(),
                                   field<&R::git_binding>(), field<&R::actor>(), field<&R::reason>()},
                                  {"parent_branch_id", "git_binding"}));
// A null current_branch_id is written out, so the payload states that no branch is current instead
// of leaving the question open.
KIV_RECORD_LAYOUT(event_payload::BranchCurrentCleared,
                  .fields = optional_omitted<R>({field<&R::branch_id, AsUlid>(), field<&R::reason>(),
                                                 field<&R::current_branch_id, AsUlid>()},
                                                {"current_branch_id"}));
// No member is optional, so optional_omitted changes nothing here and shape makes all four keys
// required.
KIV_RECORD_LAYOUT(event_payload::BranchLoopCarried,
                  .fields = optional_omitted<R>({field<&R::from_branch_id, AsUlid>(), field<&R::original>(),
                                                 field<&R::target_work>(), field<&R::reason>()}));
// The two flags are plain bools and therefore required: false has to be written, not implied by a
// missing key.
KIV_RECORD_LAYOUT(event_payload::BranchSwitched,
                  .fields = optional_omitted<R>({field<&R::selection>(), field<&R::git_write_performed>(),
                                                 field<&R::source_write_performed>(), field<&R::actor>(),
                                                 field<&R::reason>()}));
KIV_RECORD_LAYOUT(event_payload::CheckpointAbandoned,
                  .fields = optional_omitted<R>({field<&R::attempt_id, AsUlid>(), field<&R::reason>()}));
// attempt_id, session_delta and workstream_binding disappear when absent, but actor stays as null.
// In the derived row, five keys are required and four allowed, with actor among the nullable ones.
KIV_RECORD_LAYOUT(event_payload::CheckpointCreated,
                  .fields = optional_omitted<R>({field<&R::checkpoint_id, AsUlid>(),
                                                 field<&R::context_hash>(),
                                                 field<&R::checkpoint_project_revision>(),
                                                 field<&R::changed_entities>(), field<&R::next_action>(),
                                                 field<&R::attempt_id, AsUlid>(), field<&R::session_delta>(),
                                                 field<&R::workstream_binding>(), field<&R::actor>()},
                                                {"actor"}));
// Here an absent actor is left out, unlike in CheckpointCreated, where the same member is written
// as null.
KIV_RECORD_LAYOUT(event_payload::CheckpointStarted,
                  .fields = optional_omitted<R>({field<&R::save_schema>(), field<&R::base_project_revision>(),
                                                 field<&R::draft>(), field<&R::actor>()}));
// Only claim_id is required, which lets one record serve both expired and released claims. A
// release that sets claim_id and reason writes just those two keys; the times and the other ids
// are left out.
KIV_RECORD_LAYOUT(event_payload::ClaimEnded,
                  .fields = optional_omitted<R>({field<&R::claim_id, AsUlid>(), field<&R::agent_id>(),
                                                 field<&R::session_id, AsUlid>(), field<&R::expired_at>(),
                                                 field<&R::reconciled_at>(), field<&R::reason>()}));
KIV_RECORD_LAYOUT(event_payload::ClientBindingChanged, .fields = optional_omitted<R>({field<&R::binding>()}));
KIV_RECORD_LAYOUT(event_payload::CompactionDeferred,
                  .fields = optional_omitted<R>({field<&R::observation_event_id, AsUlid>()}));
// Both members are typed records and not JsonObject, so their own layouts govern what they
// contain.
KIV_RECORD_LAYOUT(event_payload::CompactionObserved,
                  .fields = optional_omitted<R>({field<&R::observation>(), field<&R::policy>()}));
KIV_RECORD_LAYOUT(event_payload::ExternalExecutionReported,
                  .fields = optional_omitted<R>({field<&R::execution_id, AsUlid>(), field<&R::report>()}));
KIV_RECORD_LAYOUT(event_payload::ExecutionChanged, .fields = optional_omitted<R>({field<&R::execution>()}));
// version is an ordinary number in the record, which could hold any value; the rule that it is 1
// belongs to event validation, not to this layout.
KIV_RECORD_LAYOUT(event_payload::ManagementAssessed,
                  .fields = optional_omitted<R>({field<&R::version>(), field<&R::request_key>(),
                                                 field<&R::input>(), field<&R::observer>(),
                                                 field<&R::assessment>()}));
KIV_RECORD_LAYOUT(event_payload::McpOperationChanged,
                  .fields = optional_omitted<R>({field<&R::operation>()}));
KIV_RECORD_LAYOUT(event_payload::McpWaitChanged, .fields = optional_omitted<R>({field<&R::wait>()}));
// A session that ended without a checkpoint still carries last_checkpoint_id, as null.
KIV_RECORD_LAYOUT(event_payload::SessionEnded,
                  .fields = optional_omitted<R>({field<&R::status>(), field<&R::closed_claim_ids, AsUlid>(),
                                                 field<&R::last_checkpoint_id, AsUlid>()},
                                                {"last_checkpoint_id"}));
// No key is in the null list, yet claim_id and transferred_claim_id can still be null through
// their nested optionals. Each has three states: missing, null, or an id. Use the plain optional
// members, such as checkpoint_id, only where a missing key is the right way to say there is none.
KIV_RECORD_LAYOUT(event_payload::SessionHandoffReceived,
                  .fields = optional_omitted<R>(
                      {field<&R::from_session_id, AsUlid>(), field<&R::to_session_id, AsUlid>(),
                       field<&R::closed_claim_ids, AsUlid>(), field<&R::context_requires_refresh>(),
                       field<&R::checkpoint_id, AsUlid>(), field<&R::recovery_after_revision>(),
                       field<&R::prepared_context_hash>(), field<&R::prepared_project_revision>(),
                       field<&R::claim_mode>(), field<&R::claim_id, AsUlid>(),
                       field<&R::expired_claim_ids, AsUlid>(), field<&R::transferred_claim_id, AsUlid>(),
                       field<&R::next_action>(), field<&R::open_loops>(), field<&R::mcp_binding>(),
                       field<&R::workstream_binding>()}));
// The record has no optional member, so the fields are listed directly and all four become
// required.
KIV_RECORD_LAYOUT(event_payload::ProjectRootRebound,
                  .fields = {field<&R::from_root>(), field<&R::to_root>(), field<&R::rebound_sources>(),
                             field<&R::reason>()});
// Both claim lists are required, so an interruption that released or expired nothing carries empty
// lists and not missing keys.
KIV_RECORD_LAYOUT(event_payload::SessionInterrupted,
                  .fields = optional_omitted<R>({field<&R::session_id, AsUlid>(), field<&R::status>(),
                                                 field<&R::released_claim_ids, AsUlid>(),
                                                 field<&R::expired_claim_ids, AsUlid>(),
                                                 field<&R::reconciled_at>(), field<&R::reason>(),
                                                 field<&R::last_checkpoint_id, AsUlid>()},
                                                {"last_checkpoint_id"}));
// checkpoint_id and claim_id are written as null when absent, while SessionHandoffReceived leaves
// an absent checkpoint_id out. Moving a name in or out of the null list changes the stored form of
// both resume event types.
KIV_RECORD_LAYOUT(
    event_payload::SessionResumed,
    .fields = optional_omitted<R>({field<&R::from_session_id, AsUlid>(), field<&R::to_session_id, AsUlid>(),
                                   field<&R::closed_claim_ids, AsUlid>(),
                                   field<&R::context_requires_refresh>(), field<&R::checkpoint_id, AsUlid>(),
                                   field<&R::recovery_after_revision>(), field<&R::prepared_context_hash>(),
                                   field<&R::prepared_project_revision>(), field<&R::claim_mode>(),
                                   field<&R::claim_id, AsUlid>(), field<&R::expired_claim_ids, AsUlid>(),
                                   field<&R::mcp_binding>(), field<&R::workstream_binding>()},
                                  {"checkpoint_id", "claim_id"}));
// claim_id and expired_claim_ids vanish when the session starts without a claim. expires_at has a
// nested optional so that a claim with no expiry (null) can be told apart from no claim (no key).
KIV_RECORD_LAYOUT(
    event_payload::SessionStarted,
    .fields = optional_omitted<R>({field<&R::agent_id>(), field<&R::provider>(), field<&R::model>(),
                                   field<&R::start_project_revision>(), field<&R::claim_id, AsUlid>(),
                                   field<&R::expired_claim_ids, AsUlid>(), field<&R::expires_at>(),
                                   field<&R::mcp_binding>(), field<&R::workstream_binding>()}));
// All five members are required; size is a number and defaults to 0 in the record, so a producer
// has to set it.
KIV_RECORD_LAYOUT(event_payload::ArtifactRecorded,
                  .fields = optional_omitted<R>({field<&R::artifact_id, AsUlid>(),
                                                 field<&R::source_event_id, AsUlid>(), field<&R::sha256>(),
                                                 field<&R::size>(), field<&R::locator>()}));
// evidence_id is marked as a ULID, while external_key is plain text and may have any form.
KIV_RECORD_LAYOUT(event_payload::EvidenceRecorded,
                  .fields = optional_omitted<R>({field<&R::evidence_id, AsUlid>(), field<&R::external_key>(),
                                                 field<&R::level>()}));
KIV_RECORD_LAYOUT(event_payload::ConversationSelected,
                  .fields = optional_omitted<R>({field<&R::binding>(), field<&R::workstream_id, AsUlid>()}));
}  // namespace kiv::core::codec

namespace kiv::core::event_payload {
namespace {

// Converts a payload to its record and back, giving the JSON the record itself would write. A
// payload that cannot be read as P returns the read failure. Being a template with one signature
// for all P, it can be stored as a plain function pointer in a PayloadShape.
template <class P>
Result<Json> round_trip(const Json& payload) {
  KIV_TRY_ASSIGN(P record, codec::read<P>(payload));
  return codec::to_json(record);
}

// A schema row from a payload record: its non-optional members are required,
// its optional ones allowed.
template <class P>
PayloadShape shape() {
  PayloadShape s;
  s.types.assign(P::kTypes.begin(), P::kTypes.end());
  // Each key lands in exactly one of required and allowed, and nullable is a subset of allowed.
  // For WorkClaimed, claim_id, agent_id and expired_claim_ids are required, and expires_at is both
  // allowed and nullable.
  for (const auto& f : codec::record_layout<P>().fields) {
    (f.presence == codec::Presence::Required ? s.required : s.allowed).push_back(f.key);
    // Tests what optional_omitted left in the layout: a field it switched to omission is not meant
    // to count as nullable on that ground.
    if (f.presence == codec::Presence::Optional && f.absent == codec::Absent::Null)
      s.nullable.push_back(f.key);
  }
  s.round_trip = &round_trip<P>;
  return s;
}

}  // namespace

// The table is built on the first call and shared afterwards; C++ makes that initialization
// thread-safe, and the returned reference stays valid for later callers. A new payload record
// needs an entry here besides its layout, or its event types get no row. CheckpointActor,
// ManagementInput and ManagementAssessment are absent because they are nested inside payloads and
// have no kTypes.
const std::vector<PayloadShape>& payload_shapes() {
  static const std::vector<PayloadShape> shapes = {
      shape<SourceChanged>(),      shape<WorkApplied>(),          shape<HostEditApplied>(),
      shape<ApplyStopped>(),       shape<ApplyStarted>(),         shape<ProposalTransition>(),
      shape<WorkClaimed>(),        shape<WorkHandoff>(),          shape<BranchClosed>(),
      shape<BranchCreated>(),      shape<BranchCurrentCleared>(), shape<BranchLoopCarried>(),
      shape<BranchSwitched>(),     shape<CheckpointAbandoned>(),  shape<CheckpointCreated>(),
      shape<CheckpointStarted>(),  shape<ClaimEnded>(),           shape<ClientBindingChanged>(),
      shape<CompactionDeferred>(), shape<CompactionObserved>(),   shape<ExternalExecutionReported>(),
      shape<ExecutionChanged>(),   shape<ManagementAssessed>(),   shape<McpOperationChanged>(),
      shape<McpWaitChanged>(),     shape<SessionEnded>(),         shape<SessionHandoffReceived>(),
      shape<SessionInterrupted>(), shape<SessionResumed>(),       shape<SessionStarted>(),
      shape<ArtifactRecorded>(),   shape<EvidenceRecorded>(),     shape<ConversationSelected>(),
      shape<ProjectRootRebound>(),
  };
  return shapes;
}

}  // namespace kiv::core::event_payload
