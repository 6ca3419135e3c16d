// The payload schemas of the runtime's own event types: one row per payload
// record (payloads.hpp) names the types it covers, their required members and
// their other allowed members; a table here gives each member's value rule,
// mostly by the member's name alone, a few lines bound to one type.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_payload/validation.hpp"
#include "core/event_payload/value_rules.hpp"
#include "core/text.hpp"

namespace kiv::core::event_payload {
namespace {

using Names = std::vector<std::string_view>;
using Schema = PayloadShape;

// schema_index keeps pointers to these elements, so the vector must stay alive and unchanged once
// the index is built.
const std::vector<Schema>& schemas() {
  return payload_shapes();
}

// A rule line: the member it covers and, when not empty, the type it is bound
// to (a text ending in '.' binds a whole family). The first matching line decides.
struct RuleLine {
  std::string_view member;
  std::string_view type;
  ValueRule rule;
};

// Order matters, since the first match wins: lines bound to a type come before the general line
// for the same member. So "binding" follows McpSessionBinding in workstream.conversation_selected
// and Object elsewhere. A member with only bound lines, such as "policy", has no rule under other
// types, and a value there is refused.
const std::vector<RuleLine>& rule_lines() {
  using R = ValueRule;
  // Built once on first use; the views in it point at string literals and so stay valid.
  static const std::vector<RuleLine> lines = [] {
    std::vector<RuleLine> v = {
        {"actor", "checkpoint.", R::CheckpointActor},
        {"input", "management.assessed", R::ManagementInput},
        {"assessment", "management.assessed", R::ManagementAssessment},
        {"version", "management.assessed", R::VersionOne},
        {"policy", "client.compaction_observed", R::CompactionPolicy},
        {"observation", "client.compaction_observed", R::CompactionObservation},
        {"binding", "workstream.conversation_selected", R::McpSessionBinding},
        {"wait", "", R::McpWait},
        {"operation", "", R::McpOperation},
        {"host_edit", "", R::HostEdit},
        {"mcp_binding", "", R::McpSessionBinding},
        {"workstream_moves", "", R::WorkstreamMoves},
        {"workstream_binding", "", R::SessionWorkstream},
        {"agent_id", "", R::Text},
    };
    // Appends lines with an empty type, which apply to every event type not caught by an earlier
    // line.
    auto add = [&v](std::initializer_list<std::string_view> members, R rule) {
      for (auto m : members) v.push_back({m, "", rule});
    };
    add({"artifact_id",        "attempt_event_id", "attempt_id",           "branch_id",
         "checkpoint_id",      "claim_id",         "creating_session_id",  "current_branch_id",
         "evidence_id",        "execution_id",     "from_branch_id",       "from_session_id",
         "last_checkpoint_id", "mcp_operation_id", "observation_event_id", "parent_branch_id",
         "proposal_id",        "session_id",       "source_event_id",      "source_id",
         "target_id",          "to_session_id",    "transferred_claim_id", "workstream_id",
         "write_plan_id"},
        R::Ulid);
    add({"closed_claim_ids", "expired_claim_ids", "released_claim_ids"}, R::UlidList);
    add({"base_project_revision", "checkpoint_project_revision", "expected_revision", "fork_project_revision",
         "prepared_project_revision", "proposal_revision", "recovery_after_revision", "source_revision",
         "start_project_revision", "target_revision", "size", "save_schema", "change_schema",
         "rebound_sources"},
        R::Unsigned);
    add({"expires_at", "expired_at", "reconciled_at"}, R::Signed);
    add({"source_copied", "git_write_performed", "source_write_confirmed", "source_write_performed",
         "context_requires_refresh"},
        R::Boolean);
    // "binding" is reached here only for types other than workstream.conversation_selected.
    add({"before", "after", "draft", "report", "binding", "closure", "execution", "selection", "write_plan",
         "work_action", "git_binding", "target_work", "session_delta", "original"},
        R::Object);
    add({"changes"}, R::ObjectList);
    add({"open_loops", "warnings", "changed_entities"}, R::TextList);
    // "actor" falls through to plain text only outside the "checkpoint." family, which has its own
    // line above.
    add({"action",
         "action_reason",
         "actor",
         "after_fingerprint",
         "before_fingerprint",
         "claim_mode",
         "context_hash",
         "external_key",
         "fingerprint",
         "freshness",
         "from",
         "from_root",
         "intent",
         "level",
         "locator",
         "model",
         "name",
         "next_action",
         "observer",
         "prepared_context_hash",
         "provider",
         "reason",
         "request_key",
         "sha256",
         "status",
         "target_after_hash",
         "target_key",
         "target_kind",
         "to",
         "to_root"},
        R::Text);
    return v;
  }();
  return lines;
}

// An empty type matches everything, a trailing dot matches by prefix, and anything else must be
// equal. "checkpoint." thus covers "checkpoint.x", while "management.assessed" covers just itself.
bool line_matches(const RuleLine& line, std::string_view member, std::string_view type) {
  if (line.member != member) return false;
  if (line.type.empty()) return true;
  if (line.type.ends_with('.')) return type.starts_with(line.type);
  return type == line.type;
}

// Maps each event type to the schema that covers it. emplace keeps the first entry, so if two
// schemas named the same type, the earlier one would win.
const std::map<std::string_view, const Schema*>& schema_index() {
  static const std::map<std::string_view, const Schema*> index = [] {
    std::map<std::string_view, const Schema*> m;
    for (const auto& s : schemas())
      for (auto t : s.types) m.emplace(t, &s);
    return m;
  }();
  return index;
}

bool contains(const Names& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Every refusal in check_payload_fields uses this one message, so the caller does not learn which
// member failed.
Status schema_failure() {
  return fail(Error::invalid_input(std::string(kSchemaMessage)));
}

}  // namespace

// Returns nullopt when no line covers the member, which check_payload_fields treats as a failure.
// A member newly added to a payload record therefore needs a rule line as well, or its non-null
// values are refused.
std::optional<ValueRule> member_rule(std::string_view event_type, std::string_view member) {
  for (const auto& line : rule_lines())
    if (line_matches(line, member, event_type)) return line.rule;
  return std::nullopt;
}

// The names come out sorted, because the index is an ordered map.
std::vector<std::string_view> builtin_schema_types() {
  std::vector<std::string_view> out;
  for (const auto& [t, s] : schema_index()) out.push_back(t);
  return out;
}

// Lists required members first, then the other allowed ones; an unknown type gives an empty list.
// The mcp_operation_id that check_payload_fields accepts everywhere is not added here.
std::vector<std::string_view> builtin_schema_members(std::string_view event_type) {
  std::vector<std::string_view> out;
  auto it = schema_index().find(event_type);
  if (it == schema_index().end()) return out;
  out = it->second->required;
  out.insert(out.end(), it->second->allowed.begin(), it->second->allowed.end());
  return out;
}

// Fails for a type without a schema and for a payload that is not an object. Required members are
// checked first, then each member present must be known and satisfy its value rule.
Status check_payload_fields(std::string_view event_type, const Json& payload) {
  auto it = schema_index().find(event_type);
  if (it == schema_index().end() || !payload.is_object()) return schema_failure();
  const Schema& schema = *it->second;
  for (auto name : schema.required) {
    auto m = payload.find(std::string(name));
    // A required member set to null counts as missing.
    if (m == payload.end() || m->is_null()) return schema_failure();
  }
  for (const auto& [key, value] : payload.get_ref<const Json::object_t&>()) {
    // mcp_operation_id may appear in any built-in event without being listed in its schema; its
    // value still has to pass the Ulid rule below.
    if (key != "mcp_operation_id" && !contains(schema.required, key) && !contains(schema.allowed, key))
      return schema_failure();
    // Null in an optional member means absent and needs no rule. This comes after the name check,
    // so an unknown member is refused even when it is null.
    if (value.is_null()) continue;
    auto rule = member_rule(event_type, key);
    if (!rule || !value_satisfies(*rule, event_type, value)) return schema_failure();
  }
  return {};
}

// The length limit is in bytes and inclusive. Empty and blank text are refused, and so is text
// with control characters.
bool is_agent_identifier(std::string_view text) {
  return !text.empty() && text.size() <= kMaxAgentIdentifierBytes && !text::is_blank(text) &&
         !text::has_control(text);
}

}  // namespace kiv::core::event_payload
