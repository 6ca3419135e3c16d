#include "kiv-mcp/schema/tool_inputs.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "context/request/context_request.hpp"
#include "core/codec/record.hpp"
#include "core/compaction/validation.hpp"
#include "core/completion/acceptance.hpp"
#include "core/event_payload/generic_payload_schema.hpp"
#include "core/event_payload/validation.hpp"
#include "core/management/assessment.hpp"
#include "core/mutation/request.hpp"
#include "core/text.hpp"
#include "core/work_action/work_action.hpp"
#include "kiv-mcp/args/operation_args.hpp"
#include "kiv-mcp/args/project_write_args.hpp"
#include "kiv-mcp/args/wait_args.hpp"
#include "kiv-mcp/changes/change_args.hpp"
#include "kiv-mcp/changes/change_tools.hpp"
#include "kiv-mcp/lifecycle/session_args.hpp"
#include "kiv-mcp/operations/project_tools.hpp"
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
#include "runtime/session/session_operations.hpp"
#include "runtime/session/session_resume.hpp"
#include "runtime/source_sha.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/status/status_texts.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "runtime/workflow/verification_report.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/claims/claims.hpp"
#include "store/events/custom_events.hpp"
#include "store/events/events.hpp"
#include "store/events/write_transaction.hpp"
#include "store/evidence/evidence_store.hpp"
#include "store/mcp/bound_sessions.hpp"
#include "store/mcp/waits.hpp"
#include "store/search/search_query.hpp"
#include "store/search/search_text.hpp"
#include "store/sessions/session_lifecycle.hpp"

namespace kiv::mcp::schema {
namespace {

using tools::Operation;

MemberNote adds(std::string_view member, Json schema) {
  return MemberNote{.member = member, .adds = besides_type(std::move(schema))};
}

// Bounds the tool's own rule refuses a value in `refusal`'s words.
MemberNote adds(std::string_view member, Json schema, BoundWords refusal) {
  return MemberNote{.member = member, .adds = besides_type(std::move(schema)), .refusal = std::move(refusal)};
}

// The claim's time to live, where a caller may give one: its expiry is a signed 64-bit time, which
// however late the clock reads stays in range up to this bound, so a longer one is refused before the
// call writes its receipt, in the words the claim's own rule gives it (store::claims::claim_expiry).
MemberNote ttl_ms_note() {
  MemberNote note = adds(
      "ttl_ms", integer_between(1, static_cast<std::int64_t>(store::claims::kMaxClaimTtlMs)),
      [](const Refused& refused) -> std::optional<std::string> {
        const Json* given = value_at(refused.arguments, refused.pointer);
        const bool past_signed =
            given && given->is_number_unsigned() &&
            given->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        return std::string(past_signed ? store::claims::kTtlOverflow : store::claims::kExpirationOverflow);
      });
  note.refused_by = {"maximum"};
  return note;
}

// A revision the store keeps: past its signed 64-bit column the store refuses it in its own words.
MemberNote stored_revision_note(std::string_view member = "expected_revision") {
  MemberNote note = revision_note(member);
  note.refusal = in_words(store::events::kRevisionRangeRule);
  note.refused_by = {"maximum"};
  return note;
}

// A text the tool refuses when blank, beyond which it counts no bound.
MemberNote nonblank_note(std::string_view member, BoundWords refusal = {}) {
  return adds(member, nonblank_property(), std::move(refusal));
}

// A list of texts, none of them blank.
MemberNote nonblank_items_note(std::string_view member, BoundWords refusal = {}) {
  return {
      .member = member, .adds = object_of({{"items", nonblank_property()}}), .refusal = std::move(refusal)};
}

// The three names of an agent's identity that a session records, refused in `refusal`'s words.
std::vector<MemberNote> identity_notes(std::string_view refusal) {
  return {nonblank_note("agent", in_words(refusal)), nonblank_note("provider", in_words(refusal)),
          nonblank_note("model", in_words(refusal))};
}

// A context's scope: goal keys, paths and tags, none of them blank, as the context request refuses them.
std::vector<MemberNote> scope_notes() {
  const std::string refusal = context::request::context_request_rule();
  return {nonblank_items_note("goals", in_words(refusal)), nonblank_items_note("paths", in_words(refusal)),
          nonblank_items_note("tags", in_words(refusal))};
}

// The draft of a call's checkpoint as the draft's own check words its faults (which name each member,
// and the entry of a list); none where the members are not the texts the draft holds.
std::optional<std::string> draft_refusal(const Refused& refused) {
  const Json& arguments = refused.arguments;
  if (!arguments.is_object()) return std::nullopt;
  runtime::session::CheckpointArgs draft;
  for (auto [key, text] : {std::pair{"context_hash", &draft.context_hash}, std::pair{"digest", &draft.digest},
                           std::pair{"next_action", &draft.next_action}}) {
    auto given = arguments.find(key);
    if (given == arguments.end() || !given->is_string()) return std::nullopt;
    *text = given->get<std::string>();
  }
  for (auto [key, list] :
       {std::pair{"open_loops", &draft.open_loop}, std::pair{"changed_entities", &draft.changed_entity}}) {
    auto given = arguments.find(key);
    if (given == arguments.end()) continue;
    if (!given->is_array()) return std::nullopt;
    for (const Json& entry : *given) {
      if (!entry.is_string()) return std::nullopt;
      list->push_back(entry.get<std::string>());
    }
  }
  core::Status checked = runtime::session::check_checkpoint_request(draft);
  if (checked || checked.error().kind != core::ErrorKind::InvalidInput) return std::nullopt;
  return checked.error().text;
}

// The checkpoint a session saves, alone or before a wait: a SHA-256 context hash, and texts none blank.
std::vector<MemberNote> checkpoint_notes() {
  return {adds("context_hash", sha256_hex_property(), draft_refusal), nonblank_note("digest", draft_refusal),
          nonblank_note("next_action", draft_refusal), nonblank_items_note("open_loops", draft_refusal)};
}

// A source hash a read names, as every read tool refuses it.
MemberNote source_sha_note() {
  return adds("source_sha", source_sha_property(), in_words(runtime::kToolSourceSha.refusal));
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
  const MemberNote view = adds(
      "view",
      with_member(string_enum({"action", "full", "summary"}), "default", runtime::status::StatusInput{}.view),
      in_words(operations::kViewRule));
  return operation_input<Operation::Status>(
      {view,
       branch_note(),
       source_sha_note(),
       {.member = "work",
        .adds = object_of({{"maxItems", runtime::status::texts::kMaxSelectedKeys}}),
        .refusal = in_words(runtime::status::texts::kTooManyKeys)}});
}

RecordInput context_input() {
  return operation_input<Operation::ContextCompile>(joined(
      std::vector<MemberNote>{
          branch_note(),
          {.member = "budget",
           .adds = besides_type(token_budget_property()),
           .publishes_default = true,
           .refusal = in_words(context::request::context_request_rule())},
          revision_note("after_revision"),
          default_note("detached"),
          source_sha_note(),
          nonblank_note("work", in_words(context::request::context_request_rule())),
          nonblank_note("agent", in_words(context::request::context_request_rule())),
          nonblank_note("intent", in_words(context::request::context_request_rule())),
      },
      scope_notes()));
}

// The evidence levels a completion may ask for: locally verified or above.
Json completion_level_property() {
  return string_enum({"locally_verified", "real_environment_validated", "release_candidate", "released"});
}

// A level the record reads that the completion does not take, in the completion's words; any other text
// is no level at all, which the record refuses.
std::optional<std::string> completion_level_refusal(const Refused& refused) {
  const Json* level = value_at(refused.arguments, refused.pointer);
  if (!level || !level->is_string() ||
      !core::codec::enum_from_name<core::EvidenceLevel>(level->get<std::string>()))
    return std::nullopt;
  return std::string(core::completion::kCompletionTermsRule);
}

RecordInput transition_input() {
  using core::work_action::bounded_text_rule;
  using core::work_action::kMaxActionSummaryBytes;
  using core::work_action::kMaxActionTextBytes;
  const Json reference = text_property(core::completion::kMaxEvidenceReferenceBytes);
  const auto text = [](std::string_view member, size_t limit) {
    return adds(member, text_property(limit), in_words(bounded_text_rule(member, limit)));
  };
  const BoundWords terms = in_words(core::completion::kCompletionTermsRule);
  const BoundWords references = in_words(core::completion::kEvidenceReferencesRule);
  // A completion binds each acceptance criterion to the evidence that proves it; its only version is 1.
  return record_input<args::TransitionArgs>({
      stored_revision_note(),
      text("reason", kMaxActionTextBytes),
      text("next_action", kMaxActionTextBytes),
      text("summary", kMaxActionSummaryBytes),
      text("blocker", kMaxActionTextBytes),
      {.member = "completion.version", .adds = object_of({{"const", 1}}), .refusal = terms},
      adds("completion.source_sha", source_sha_property(), terms),
      adds("completion.minimum_level", completion_level_property(), completion_level_refusal),
      {.member = "completion.acceptance", .adds = object_of({{"minItems", 1}})},
      {.member = "completion.acceptance.evidence",
       .adds = object_of({{"minItems", 1}, {"items", reference}}),
       .refusal = references,
       .refused_by = {"minItems"}},
      {.member = "completion.required_evidence",
       .adds = object_of({{"items", reference}}),
       .refusal = references},
  });
}

// An event type as the store refuses it, in the order it checks: a blank type, then one the runtime
// reserves, then one of bytes or a length a type does not take.
std::optional<std::string> event_type_refusal(const Refused& refused) {
  const Json* type = value_at(refused.arguments, refused.pointer);
  if (!type || !type->is_string()) return std::nullopt;
  const std::string& text = type->get_ref<const std::string&>();
  if (core::text::is_blank(text)) return std::string(store::events::kEventFormRule);
  if (core::event_payload::is_builtin_event_type(text)) return std::string(store::events::kReservedTypeRule);
  return std::string(core::event_payload::kShapeMessage);
}

// A payload that is no object, in the words of the event's form; the runtime's own correlation member, in
// the words of its reservation; anything else inside one, in the payload check's.
std::optional<std::string> payload_refusal(const Refused& refused) {
  if (refused.pointer == "/payload") return std::string(store::events::kEventFormRule);
  if (refused.pointer == "/payload/mcp_operation_id")
    return std::string(store::events::kReservedCorrelationRule);
  return std::string(core::event_payload::kSchemaMessage);
}

RecordInput event_input() {
  return operation_input<Operation::EventAppend>({
      branch_note(),
      stored_revision_note(),
      adds("event_type",
           with_member(string_between(1, static_cast<std::int64_t>(core::event_payload::kMaxEventTypeBytes)),
                       "pattern", event_type_pattern()),
           event_type_refusal),
      adds("importance", string_enum({"low", "normal", "high", "critical"}),
           in_words(store::events::kEventFormRule)),
      // Exception: a free value in the record, whose published form is written here.
      {.member = "payload",
       .schema = nullable_property(core::event_payload::generic_payload_schema()),
       .reason = "the record takes any value; the tool publishes the generic payload document",
       .refusal = payload_refusal,
       .refused_by = {"type"},
       .within = true},
      adds("summary",
           with_member(text_property(core::event_payload::kMaxSummaryBytes), "description",
                       "Nonempty summary, at most 8192 UTF-8 bytes."),
           in_words(core::event_payload::kShapeMessage)),
  });
}

RecordInput search_input() {
  // The query's text is bounded in characters: a text of as many many-byte characters is taken.
  MemberNote text = adds("text", text_property(store::search::kMaxSearchTextCharacters),
                         in_words(store::search::kSearchTextRule));
  text.counts_characters = true;
  return operation_input<Operation::Search>({
      std::move(text),
      adds("kind",
           string_enum({"goal", "plan", "rule", "work_item", "work", "decision", "evidence", "event"}),
           in_words(store::search::kSearchKindRule)),
      adds("limit", limit_property(runtime::search::kDefaultSearchLimit, store::search::kMaxSearchLimit),
           in_words(store::search::kSearchLimitRule)),
  });
}

RecordInput evidence_input() {
  const BoundWords texts = in_words(store::evidence::kEvidenceTextsRule);
  const BoundWords hashes = in_words(store::evidence::kEvidenceHashesRule);
  // A key too long for the summary of the event that records it is refused in the event's words.
  MemberNote key = adds("external_key", text_property(store::evidence::kMaxExternalKeyBytes),
                        [](const Refused& refused) -> std::optional<std::string> {
                          const Json* key = value_at(refused.arguments, refused.pointer);
                          if (key && key->is_string() && !core::text::is_blank(key->get<std::string>()))
                            return std::string(core::event_payload::kShapeMessage);
                          return std::string(store::evidence::kEvidenceTextsRule);
                        });
  return operation_input<Operation::EvidenceAdd>({
      branch_note(),
      stored_revision_note(),
      {.member = "scope",
       .adds = object_of({{"minItems", 1}, {"items", nonblank_property()}}),
       .refusal = texts},
      std::move(key),
      nonblank_note("evidence_type", texts),
      nonblank_note("summary", texts),
      nonblank_note("locator", texts),
      adds("sha256", sha256_hex_property(), hashes),
      adds("source_sha", source_sha_property(), hashes),
      adds("verified_at", integer_from(0), in_words(store::evidence::kVerifiedAtRule)),
  });
}

RecordInput session_list_input() {
  // Exception: the limit is optional in the record, and published without null.
  const MemberNote limit{
      .member = "limit",
      .adds = besides_type(limit_property(runtime::session::kDefaultClientSessionListLimit,
                                          store::mcp::kMaxClientSessionPage)),
      .admits_null = false,
      .reason = "an absent or null limit is the run default, which the tool publishes as its default",
      .refusal = in_words(store::mcp::kClientSessionLimitRule)};
  return operation_input<Operation::SessionList>({stored_revision_note("before_revision"), limit});
}

RecordInput session_checkpoint_input() {
  // Exception: the agent is optional in the record, and published without null.
  const MemberNote agent{.member = "agent",
                         .adds = besides_type(name_property(core::event_payload::kMaxAgentIdentifierBytes)),
                         .admits_null = false,
                         .reason = "an omitted agent records an undeclared caller; the tool publishes text",
                         .refusal = in_words(store::checkpoint_save::kCheckpointAgentRule)};
  return operation_input<Operation::SessionCheckpoint>(
      joined(std::vector<MemberNote>{agent, stored_revision_note(),
                                     nonblank_items_note("changed_entities", draft_refusal)},
             checkpoint_notes()),
      {}, SessionSelector::Nullable);
}

RecordInput session_claim_input() {
  RecordInput input = record_input<lifecycle::Claim>(
      {adds("action", string_enum({"acquire", "release"}), in_words(lifecycle::kClaimActionRule)),
       stored_revision_note(), ttl_ms_note()},
      {}, SessionSelector::Nullable);
  // Exception: `required` in another order than the record's members.
  input.required_order = {.keys = {"action", "expected_revision"},
                          .reason =
                              "the published order names the action first; the record holds the "
                              "revision before it"};
  return input;
}

RecordInput manage_input() {
  // The eleven fields of a management observation; unknown facts are left out or null.
  const BoundWords observed = in_words(core::management::kObservationMessage);
  return record_input<args::ManageWorkRequest>(
      {stored_revision_note(),
       adds("request_key", name_property(runtime::management::kMaxRequestKeyBytes),
            in_words(runtime::management::kRequestKeyRule)),
       adds("observation.note", text_property(core::management::kMaxNoteBytes), observed),
       adds("observation.observed_at", integer_from(0), observed),
       adds("observation.independently_schedulable_units", integer_from(1), observed),
       adds("observation.active_elapsed_ms", integer_from(0)),
       adds("observation.completed_rework_cycles", integer_from(0))});
}

RecordInput prepare_input() {
  // Exception: the budget is optional in the record, and published without null.
  const MemberNote budget{.member = "budget",
                          .adds = besides_type(token_budget_property()),
                          .admits_null = false,
                          .reason = "the reader also takes a null budget; the published schema never did",
                          .refusal = in_words(context::request::context_request_rule())};
  const BoundWords request = in_words(context::request::context_request_rule());
  return operation_input<Operation::WorkPrepare>(
      {branch_note(), budget, nonblank_note("work", request), nonblank_items_note("goals", request)});
}

RecordInput observe_input() {
  using namespace core::compaction;
  // A measurement the host may not know is left out or null; a count runs from 0.
  const auto count = [](std::string_view member) { return adds(member, integer_from(0)); };
  const BoundWords measured = in_words(kMeasurementsRule);
  const auto tokens = [&](std::string_view member) {
    return adds(member, integer_between(0, static_cast<std::int64_t>(kMaxCompactionTokens)), measured);
  };
  const auto text = [](std::string_view member, std::string_view name, size_t limit) {
    return adds(member, name_property(limit), in_words(bounded_text_rule(name)));
  };
  const BoundWords ordered = in_words(kSequenceRule);
  // Exception: the policy is optional in the record, and published without null.
  const MemberNote policy{.member = "policy",
                          .admits_null = false,
                          .reason = "an absent policy is the default threshold; an explicit null is refused"};
  return record_input<runtime::compaction::ObserveCompactionRequest>(
      {stored_revision_note(),
       text("observation.compaction_id", "compaction_id", kMaxCompactionIdBytes),
       adds("observation.sequence", integer_between(1, std::numeric_limits<std::int64_t>::max()), ordered),
       adds("observation.observed_at", integer_from(1), ordered),
       text("observation.model", "model", kMaxCompactionModelBytes),
       text("observation.source", "source", kMaxCompactionSourceBytes),
       tokens("observation.before_tokens"),
       tokens("observation.after_tokens"),
       adds("observation.context_window_tokens",
            integer_between(1, static_cast<std::int64_t>(kMaxCompactionTokens)), measured),
       count("observation.duration_ms"),
       count("observation.usage.input_tokens"),
       count("observation.usage.output_tokens"),
       count("observation.usage.cached_input_tokens"),
       {.member = "observation.usage.cost_usd",
        .adds = object_of({{"minimum", 0}}),
        .refusal = in_words(kUsageRule)},
       policy,
       adds("policy.post_compaction_threshold_percent",
            with_member(integer_between(1, 100), "default", runtime::compaction::kDefaultThresholdPercent),
            in_words(kThresholdRule))},
      {}, SessionSelector::Plain);
}

// A change's receipt is named by its client, kind and request id.
MemberNote change_request_id_note() {
  return adds("request_id", name_property(changes::kMaxRequestIdBytes), in_words(changes::kIdentityRefusal));
}

MemberNote change_reason_note() {
  return adds("reason", text_property(changes::kMaxReasonBytes), in_words(changes::kReasonRefusal));
}

MemberNote change_kind_note() {
  return adds("kind", string_enum({"create", "batch", "edit", "work_edit"}),
              in_words(changes::kIdentityRefusal));
}

// Inside a change, the title of a new work item is the creation's to refuse, and a text too long for the
// patch of an edit the patch's.
std::optional<std::string> change_refusal(const Refused& refused) {
  if (refused.keyword == "type") return std::nullopt;
  if (refused.pointer == "/change/title") return std::string(runtime::work_create::kCreationRule);
  if (refused.keyword == "maxLength" && refused.pointer.find("/fields/") != std::string_view::npos)
    return std::string(core::mutation::kPatchSizeRule);
  return std::nullopt;
}

// Exception: a tagged record of the runtime's changes, published as the oneOf of its forms.
MemberNote change_note() {
  return MemberNote{.member = "change",
                    .schema = change_union_schema(),
                    .reason = "a tagged record of runtime changes; the tool publishes the oneOf of its forms",
                    .refusal = change_refusal,
                    .within = true};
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
       return operation_input<Operation::Ready>(
           {branch_note(), adds("limit", limit_property(), in_words(runtime::status::ready_limit_rule()))});
     }},
    {Operation::WorkShow,
     [] {
       return operation_input<Operation::WorkShow>({branch_note(), source_sha_note()});
     }},
    {Operation::ContextCompile, context_input},
    {Operation::WorkTransition, transition_input},
    {Operation::EventAppend, event_input},
    {Operation::EvidenceAdd, evidence_input},
    {Operation::Search, search_input},
    {Operation::SessionStart,
     [] {
       return operation_input<Operation::SessionStart>(
           joined(std::vector<MemberNote>{branch_note(), default_note("claim"), stored_revision_note(),
                                          ttl_ms_note(), adds("conversation", conversation_property())},
                  identity_notes(store::sessions::kSessionIdentityRule)));
     }},
    {Operation::SessionShow,
     [] { return operation_input<Operation::SessionShow>({}, {}, SessionSelector::Nullable); }},
    {Operation::SessionList, session_list_input},
    {Operation::SessionCheckpoint, session_checkpoint_input},
    {Operation::SessionEnd,
     [] {
       return operation_input<Operation::SessionEnd>({stored_revision_note()}, {}, SessionSelector::Nullable);
     }},
    // Here `session` names the predecessor and `conversation` the one it is resumed into: both required
    // plain strings, not the selector pair.
    {Operation::SessionResume,
     [] {
       return operation_input<Operation::SessionResume>(joined(
           std::vector<MemberNote>{
               adds("budget", token_budget_property(), in_words(context::request::context_request_rule())),
               default_note("claim"), stored_revision_note(), ttl_ms_note(),
               adds("conversation", conversation_property())},
           identity_notes(runtime::session::kResumeIdentityRule), scope_notes()));
     }},
    {Operation::SessionClaim, session_claim_input},
    {Operation::SessionWait,
     [] {
       return record_input<args::Wait>(
           joined(std::vector<MemberNote>{stored_revision_note(),
                                          adds("question", text_property(store::mcp::kMaxWaitTextBytes),
                                               in_words(store::mcp::kWaitQuestionRule))},
                  checkpoint_notes()),
           {}, SessionSelector::Nullable);
     }},
    {Operation::SessionReply,
     [] {
       return record_input<args::Reply>({stored_revision_note(), default_note("cancel"),
                                         adds("reply", text_property(store::mcp::kMaxWaitTextBytes),
                                              in_words(store::mcp::kReplyTextRule))});
     }},
    {Operation::OperationGet, [] { return record_input<args::Inspect>(); }},
    // A plain string: this tool names an earlier request, so it takes none of the bounds the catalogue
    // gives the request id of other writing tools.
    {Operation::OperationRecover, [] { return record_input<args::Recover>({revision_note()}); }},
    {Operation::SourceReindex,
     [] { return operation_input<Operation::SourceReindex>({stored_revision_note()}); }},
    {Operation::WorkAssess, [] { return operation_input<Operation::WorkAssess>({branch_note()}); }},
    {Operation::WorkManage, manage_input},
    {Operation::WorkPrepare, prepare_input},
    {Operation::WorkPrepareCompletion,
     [] {
       const BoundWords preflight = in_words(runtime::workflow::kPreflightRule);
       return operation_input<Operation::WorkPrepareCompletion>(
           {branch_note(),
            adds("evidence_key", text_property(runtime::workflow::kEvidenceKeyMaxBytes), preflight),
            adds("source_sha", source_sha_property(), preflight),
            adds("level", completion_level_property(), preflight)});
     }},
    {Operation::WorkGraph,
     [] {
       return operation_input<Operation::WorkGraph>(
           {branch_note(),
            adds("limit",
                 limit_property(runtime::work_graph::kDefaultGraphLimit, runtime::work_graph::kMaxGraphLimit),
                 in_words(runtime::work_graph::kGraphBoundsRule)),
            {.member = "roots",
             .adds = object_of({{"maxItems", runtime::work_graph::kMaxGraphRoots}}),
             .refusal = in_words(runtime::work_graph::kGraphBoundsRule)}});
     }},
    {Operation::SessionCompactionInspect,
     [] {
       return operation_input<Operation::SessionCompactionInspect>({default_note("include_observation")}, {},
                                                                   SessionSelector::Plain);
     }},
    {Operation::SessionCompactionDefer,
     [] {
       return operation_input<Operation::SessionCompactionDefer>({stored_revision_note()}, {},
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
