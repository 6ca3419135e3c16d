#include "kiv-mcp/schema/tool_inputs.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/compaction/validation.hpp"
#include "core/completion/acceptance.hpp"
#include "core/event_payload/generic_payload_schema.hpp"
#include "core/event_payload/validation.hpp"
#include "core/management/assessment.hpp"
#include "core/work_action/work_action.hpp"
#include "kiv-mcp/args/operation_args.hpp"
#include "kiv-mcp/args/project_write_args.hpp"
#include "kiv-mcp/args/wait_args.hpp"
#include "kiv-mcp/changes/change_args.hpp"
#include "kiv-mcp/lifecycle/session_args.hpp"
#include "kiv-mcp/schema/change_union.hpp"
#include "kiv-mcp/workstreams/workstream_request.hpp"
#include "runtime/compaction/compaction_guidance.hpp"
#include "runtime/compaction/compaction_inputs.hpp"
#include "runtime/compaction/observe_request.hpp"
#include "runtime/management/observations.hpp"
#include "runtime/operations/context_handlers.hpp"
#include "runtime/operations/event_handlers.hpp"
#include "runtime/operations/evidence_handlers.hpp"
#include "runtime/operations/search_handlers.hpp"
#include "runtime/operations/session_handlers.hpp"
#include "runtime/operations/source_handlers.hpp"
#include "runtime/operations/status_handlers.hpp"
#include "runtime/operations/work_handlers.hpp"
#include "runtime/search/search_operation.hpp"
#include "runtime/session/session_args.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/status/status_texts.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "runtime/workflow/verification_report.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/mcp/bound_sessions.hpp"
#include "store/mcp/waits.hpp"
#include "store/search/search_query.hpp"

namespace kiv::mcp::schema {
namespace {

using tools::Operation;

MemberNote adds(std::string_view member, Json schema) {
  return MemberNote{.member = member, .adds = besides_type(std::move(schema))};
}

// The claim's time to live, where a caller may give one: its expiry is a signed 64-bit time.
MemberNote ttl_ms_note() {
  return adds("ttl_ms", integer_between(1, std::numeric_limits<std::int64_t>::max()));
}

// A text the tool refuses when blank, beyond which it counts no bound.
MemberNote nonblank_note(std::string_view member) {
  return adds(member, nonblank_property());
}

// A list of texts, none of them blank.
MemberNote nonblank_items_note(std::string_view member) {
  return {.member = member, .adds = object_of({{"items", nonblank_property()}})};
}

// The three names of an agent's identity that a session records.
std::vector<MemberNote> identity_notes() {
  return {nonblank_note("agent"), nonblank_note("provider"), nonblank_note("model")};
}

// A context's scope: goal keys, paths and tags, none of them blank.
std::vector<MemberNote> scope_notes() {
  return {nonblank_items_note("goals"), nonblank_items_note("paths"), nonblank_items_note("tags")};
}

// The checkpoint a session saves, alone or before a wait: a SHA-256 context hash, and texts none blank.
std::vector<MemberNote> checkpoint_notes() {
  return {adds("context_hash", sha256_hex_property()), nonblank_note("digest"), nonblank_note("next_action"),
          nonblank_items_note("open_loops")};
}

template <class... Lists>
std::vector<MemberNote> joined(Lists... lists) {
  std::vector<MemberNote> all;
  (all.insert(all.end(), lists.begin(), lists.end()), ...);
  return all;
}

// The record a tool reads: the one its operation runs on in both programs.
template <Operation Op>
RecordInput operation_input(std::vector<MemberNote> notes = {}, std::vector<ExtraProperty> extras = {},
                            SessionSelector selector = SessionSelector::None) {
  return record_input<runtime::operations::InputOf<Op>>(std::move(notes), std::move(extras), selector);
}

RecordInput status_input() {
  const MemberNote view = adds("view", with_member(string_enum({"action", "full", "summary"}), "default",
                                                   runtime::status::StatusInput{}.view));
  return operation_input<Operation::Status>(
      {view,
       branch_note(),
       adds("source_sha", source_sha_property()),
       {.member = "work", .adds = object_of({{"maxItems", runtime::status::texts::kMaxSelectedKeys}})}});
}

RecordInput context_input() {
  return operation_input<Operation::ContextCompile>(joined(
      std::vector<MemberNote>{
          branch_note(),
          {.member = "budget", .adds = besides_type(token_budget_property()), .publishes_default = true},
          revision_note("after_revision"),
          default_note("detached"),
          adds("source_sha", source_sha_property()),
          nonblank_note("work"),
          nonblank_note("agent"),
          nonblank_note("intent"),
      },
      scope_notes()));
}

// The evidence levels a completion may ask for: locally verified or above.
Json completion_level_property() {
  return string_enum({"locally_verified", "real_environment_validated", "release_candidate", "released"});
}

RecordInput transition_input() {
  using core::work_action::kMaxActionSummaryBytes;
  using core::work_action::kMaxActionTextBytes;
  const Json reference = text_property(core::completion::kMaxEvidenceReferenceBytes);
  // A completion binds each acceptance criterion to the evidence that proves it; its only version is 1.
  return record_input<args::TransitionArgs>({
      revision_note(),
      adds("reason", text_property(kMaxActionTextBytes)),
      adds("next_action", text_property(kMaxActionTextBytes)),
      adds("summary", text_property(kMaxActionSummaryBytes)),
      adds("blocker", text_property(kMaxActionTextBytes)),
      {.member = "completion.version", .adds = object_of({{"const", 1}})},
      adds("completion.source_sha", source_sha_property()),
      adds("completion.minimum_level", completion_level_property()),
      {.member = "completion.acceptance", .adds = object_of({{"minItems", 1}})},
      {.member = "completion.acceptance.evidence",
       .adds = object_of({{"minItems", 1}, {"items", reference}})},
      {.member = "completion.required_evidence", .adds = object_of({{"items", reference}})},
  });
}

RecordInput event_input() {
  return operation_input<Operation::EventAppend>({
      branch_note(),
      revision_note(),
      adds("event_type",
           with_member(string_between(1, static_cast<std::int64_t>(core::event_payload::kMaxEventTypeBytes)),
                       "pattern", event_type_pattern())),
      adds("importance", string_enum({"low", "normal", "high", "critical"})),
      // Exception: a free value in the record, whose published form is written here.
      {.member = "payload",
       .schema = nullable_property(core::event_payload::generic_payload_schema()),
       .reason = "the record takes any value; the tool publishes the generic payload document"},
      adds("summary", with_member(text_property(core::event_payload::kMaxSummaryBytes), "description",
                                  "Nonempty summary, at most 8192 UTF-8 bytes.")),
  });
}

RecordInput search_input() {
  return operation_input<Operation::Search>({
      adds("kind",
           string_enum({"goal", "plan", "rule", "work_item", "work", "decision", "evidence", "event"})),
      adds("limit", limit_property(runtime::search::kDefaultSearchLimit, store::search::kMaxSearchLimit)),
  });
}

RecordInput evidence_input() {
  return operation_input<Operation::EvidenceAdd>({
      branch_note(),
      revision_note(),
      {.member = "scope", .adds = object_of({{"minItems", 1}, {"items", nonblank_property()}})},
      adds("external_key", text_property(store::evidence::kMaxExternalKeyBytes)),
      nonblank_note("evidence_type"),
      nonblank_note("summary"),
      nonblank_note("locator"),
      adds("sha256", sha256_hex_property()),
      adds("source_sha", source_sha_property()),
      adds("verified_at", integer_from(0)),
  });
}

RecordInput session_list_input() {
  // Exception: the limit is optional in the record, and published without null.
  const MemberNote limit{
      .member = "limit",
      .adds = besides_type(limit_property(runtime::session::kDefaultClientSessionListLimit,
                                          store::mcp::kMaxClientSessionPage)),
      .admits_null = false,
      .reason = "an absent or null limit is the run default, which the tool publishes as its default"};
  return operation_input<Operation::SessionList>({revision_note("before_revision"), limit});
}

RecordInput session_checkpoint_input() {
  // Exception: the agent is optional in the record, and published without null.
  const MemberNote agent{.member = "agent",
                         .adds = besides_type(name_property(core::event_payload::kMaxAgentIdentifierBytes)),
                         .admits_null = false,
                         .reason = "an omitted agent records an undeclared caller; the tool publishes text"};
  return operation_input<Operation::SessionCheckpoint>(
      joined(std::vector<MemberNote>{agent, revision_note(), nonblank_items_note("changed_entities")},
             checkpoint_notes()),
      {}, SessionSelector::Nullable);
}

RecordInput session_claim_input() {
  RecordInput input = record_input<lifecycle::Claim>(
      {adds("action", string_enum({"acquire", "release"})), revision_note(), ttl_ms_note()}, {},
      SessionSelector::Nullable);
  // Exception: `required` in another order than the record's members.
  input.required_order = {.keys = {"action", "expected_revision"},
                          .reason =
                              "the published order names the action first; the record holds the "
                              "revision before it"};
  return input;
}

RecordInput manage_input() {
  // The eleven fields of a management observation; unknown facts are left out or null.
  return record_input<args::ManageWorkRequest>(
      {revision_note(), adds("request_key", name_property(runtime::management::kMaxRequestKeyBytes)),
       adds("observation.note", text_property(core::management::kMaxNoteBytes)),
       adds("observation.observed_at", integer_from(0)),
       adds("observation.independently_schedulable_units", integer_from(1)),
       adds("observation.active_elapsed_ms", integer_from(0)),
       adds("observation.completed_rework_cycles", integer_from(0))});
}

RecordInput prepare_input() {
  // Exception: the budget is optional in the record, and published without null.
  const MemberNote budget{.member = "budget",
                          .adds = besides_type(token_budget_property()),
                          .admits_null = false,
                          .reason = "the reader also takes a null budget; the published schema never did"};
  return operation_input<Operation::WorkPrepare>(
      {branch_note(), budget, nonblank_note("work"), nonblank_items_note("goals")});
}

RecordInput observe_input() {
  // A measurement the host may not know is left out or null; a count runs from 0.
  const auto count = [](std::string_view member) { return adds(member, integer_from(0)); };
  const auto tokens = [](std::string_view member) {
    return adds(member,
                integer_between(0, static_cast<std::int64_t>(core::compaction::kMaxCompactionTokens)));
  };
  // Exception: the policy is optional in the record, and published without null.
  const MemberNote policy{.member = "policy",
                          .admits_null = false,
                          .reason = "an absent policy is the default threshold; an explicit null is refused"};
  return record_input<runtime::compaction::ObserveCompactionRequest>(
      {revision_note(),
       adds("observation.compaction_id", name_property(core::compaction::kMaxCompactionIdBytes)),
       adds("observation.sequence", integer_between(1, std::numeric_limits<std::int64_t>::max())),
       adds("observation.observed_at", integer_from(1)),
       adds("observation.model", name_property(core::compaction::kMaxCompactionModelBytes)),
       adds("observation.source", name_property(core::compaction::kMaxCompactionSourceBytes)),
       tokens("observation.before_tokens"),
       tokens("observation.after_tokens"),
       adds("observation.context_window_tokens",
            integer_between(1, static_cast<std::int64_t>(core::compaction::kMaxCompactionTokens))),
       count("observation.duration_ms"),
       count("observation.usage.input_tokens"),
       count("observation.usage.output_tokens"),
       count("observation.usage.cached_input_tokens"),
       {.member = "observation.usage.cost_usd", .adds = object_of({{"minimum", 0}})},
       policy,
       adds("policy.post_compaction_threshold_percent",
            with_member(integer_between(1, 100), "default", runtime::compaction::kDefaultThresholdPercent))},
      {}, SessionSelector::Plain);
}

// A change's receipt is named by its client, kind and request id.
MemberNote change_request_id_note() {
  return adds("request_id", name_property(changes::kMaxRequestIdBytes));
}

MemberNote change_reason_note() {
  return adds("reason", text_property(changes::kMaxReasonBytes));
}

MemberNote change_kind_note() {
  return adds("kind", string_enum({"create", "batch", "edit", "work_edit"}));
}

// Exception: a tagged record of the runtime's changes, published as the oneOf of its forms.
MemberNote change_note() {
  return MemberNote{
      .member = "change",
      .schema = change_union_schema(),
      .reason = "a tagged record of runtime changes; the tool publishes the oneOf of its forms"};
}

RecordInput workstream_input() {
  std::vector<MemberNote> notes{
      {.member = "protocol_version", .adds = object_of({{"const", 1}})},
      adds("action", string_enum({"capabilities", "list", "context", "catalog", "search", "object", "events",
                                  "recovery"})),
      // Exceptions: each selector is optional in the record, and published without null.
      {.member = "workstream", .admits_null = false, .reason = "a selector is given or left out, never null"},
      {.member = "work", .admits_null = false, .reason = "a selector is given or left out, never null"},
      {.member = "session", .admits_null = false, .reason = "a selector is given or left out, never null"},
      // Exception: a free value in the record, whose published form is written here.
      {.member = "args",
       .schema = object_of(
           {{"type", "object"}, {"description", "Action-specific fields; use capabilities for schemas."}}),
       .reason = "each action reads its own options from it; the tool publishes an object"},
  };
  RecordInput input = record_input<workstreams::Request>(
      std::move(notes),
      {{.key = "project",
        .schema = string_property(),
        .reason = "the shared server routes the call by its project key before the record is read",
        .required = true}});
  // Exception: `required` names the project first.
  input.required_order = {.keys = {"project", "protocol_version", "action"},
                          .reason = "the published order names the project first"};
  return input;
}

// One row per published tool: the record its schema is made from and its notes on what the record's types
// cannot say. A tool without its row does not compile.
struct InputRow {
  Operation operation;
  RecordInput (*input)();  // none: the schema is written by hand
};

constexpr InputRow kInputRows[] = {
    {Operation::Status, status_input},
    {Operation::Ready,
     [] {
       return operation_input<Operation::Ready>({branch_note(), adds("limit", limit_property())});
     }},
    {Operation::WorkShow,
     [] {
       return operation_input<Operation::WorkShow>(
           {branch_note(), adds("source_sha", source_sha_property())});
     }},
    {Operation::ContextCompile, context_input},
    {Operation::WorkTransition, transition_input},
    {Operation::EventAppend, event_input},
    {Operation::EvidenceAdd, evidence_input},
    {Operation::Search, search_input},
    {Operation::SessionStart,
     [] {
       return operation_input<Operation::SessionStart>(
           joined(std::vector<MemberNote>{branch_note(), default_note("claim"), revision_note(),
                                          ttl_ms_note(), adds("conversation", conversation_property())},
                  identity_notes()));
     }},
    {Operation::SessionShow,
     [] { return operation_input<Operation::SessionShow>({}, {}, SessionSelector::Nullable); }},
    {Operation::SessionList, session_list_input},
    {Operation::SessionCheckpoint, session_checkpoint_input},
    {Operation::SessionEnd,
     [] { return operation_input<Operation::SessionEnd>({revision_note()}, {}, SessionSelector::Nullable); }},
    // Here `session` names the predecessor and `conversation` the one it is resumed into: both required
    // plain strings, not the selector pair.
    {Operation::SessionResume,
     [] {
       return operation_input<Operation::SessionResume>(
           joined(std::vector<MemberNote>{adds("budget", token_budget_property()), default_note("claim"),
                                          revision_note(), ttl_ms_note(),
                                          adds("conversation", conversation_property())},
                  identity_notes(), scope_notes()));
     }},
    {Operation::SessionClaim, session_claim_input},
    {Operation::SessionWait,
     [] {
       return record_input<args::Wait>(
           joined(std::vector<MemberNote>{revision_note(),
                                          adds("question", text_property(store::mcp::kMaxWaitTextBytes))},
                  checkpoint_notes()),
           {}, SessionSelector::Nullable);
     }},
    {Operation::SessionReply,
     [] {
       return record_input<args::Reply>({revision_note(), default_note("cancel"),
                                         adds("reply", text_property(store::mcp::kMaxWaitTextBytes))});
     }},
    {Operation::OperationGet, [] { return record_input<args::Inspect>(); }},
    // A plain string: this tool names an earlier request, so it takes none of the bounds the catalogue
    // gives the request id of other writing tools.
    {Operation::OperationRecover, [] { return record_input<args::Recover>({revision_note()}); }},
    {Operation::SourceReindex, [] { return operation_input<Operation::SourceReindex>({revision_note()}); }},
    {Operation::WorkAssess, [] { return operation_input<Operation::WorkAssess>({branch_note()}); }},
    {Operation::WorkManage, manage_input},
    {Operation::WorkPrepare, prepare_input},
    {Operation::WorkPrepareCompletion,
     [] {
       return operation_input<Operation::WorkPrepareCompletion>(
           {branch_note(), adds("evidence_key", text_property(runtime::workflow::kEvidenceKeyMaxBytes)),
            adds("source_sha", source_sha_property()), adds("level", completion_level_property())});
     }},
    {Operation::WorkGraph,
     [] {
       return operation_input<Operation::WorkGraph>(
           {branch_note(),
            adds("limit", limit_property(runtime::work_graph::kDefaultGraphLimit,
                                         runtime::work_graph::kMaxGraphLimit)),
            {.member = "roots", .adds = object_of({{"maxItems", runtime::work_graph::kMaxGraphRoots}})}});
     }},
    {Operation::SessionCompactionInspect,
     [] {
       return operation_input<Operation::SessionCompactionInspect>({default_note("include_observation")}, {},
                                                                   SessionSelector::Plain);
     }},
    {Operation::SessionCompactionDefer,
     [] {
       return operation_input<Operation::SessionCompactionDefer>({revision_note()}, {},
                                                                 SessionSelector::Plain);
     }},
    {Operation::SessionCompactionObserve, observe_input},
    {Operation::ChangePreview,
     [] {
       return record_input<changes::Preview>({change_request_id_note(), change_reason_note(), change_note()});
     }},
    {Operation::ChangeApply,
     [] {
       return record_input<changes::Apply>(
           {change_request_id_note(), change_reason_note(), change_note(), revision_note()});
     }},
    {Operation::ChangeStatus,
     [] {
       return record_input<changes::Status>({change_request_id_note(), change_kind_note()});
     }},
    {Operation::ChangeRecover,
     [] {
       return record_input<changes::Recover>({change_request_id_note(), change_kind_note(), revision_note()});
     }},
    {Operation::Workstream, workstream_input},
    // The one tool that takes no arguments at all.
    {Operation::ProjectsList, nullptr},
};
static_assert(tools::one_row_per_tool(kInputRows, [](const tools::ToolRow&) { return true; }),
              "one input row per published tool");

}  // namespace

std::optional<RecordInput> tool_input(Operation operation) {
  for (const InputRow& row : kInputRows)
    if (row.operation == operation && row.input) return row.input();
  return std::nullopt;
}

Json generated_input_schema(Operation operation) {
  std::optional<RecordInput> input = tool_input(operation);
  if (!input) {
    std::fputs("record schema: a tool without a record\n", stderr);
    std::abort();
  }
  return record_schema(*input);
}

}  // namespace kiv::mcp::schema
