/*
 * Decides whether one JSON value satisfies the rule assigned to an event payload member.
 * value_satisfies picks the check: plain kinds are tested on the JSON type, lists element by
 * element, and record kinds by decoding them, with a second validation step for some. The checks
 * share no state and answer only yes or no, so the reason a decode failed is dropped here. The
 * event type affects host edits alone.
 */
#include "core/event_payload/value_rules.hpp"

#include <limits>
#include <string>

#include "core/codec/record.hpp"
#include "core/compaction/compaction_records.hpp"
#include "core/compaction/validation.hpp"
#include "core/event_payload/validation.hpp"
#include "core/management/management_records.hpp"
#include "core/mutation/host_edit.hpp"
#include "core/session/mcp_records.hpp"
#include "core/ulid.hpp"
#include "core/workstream/workstream_records.hpp"

namespace kiv::core::event_payload {
namespace {

constexpr size_t kMaxListText = 16777216;

// An empty array passes, since no element can fail the predicate; a value that is not an array is
// refused before its elements are touched.
template <class Pred>
bool all_elements(const Json& v, Pred pred) {
  if (!v.is_array()) return false;
  for (const auto& e : v.get_ref<const Json::array_t&>())
    if (!pred(e)) return false;
  return true;
}

// The actor identity object: exactly `agent_id`, `identity_verified` (false) and
// `origin`; only a caller-supplied agent names an agent.
bool is_checkpoint_actor(const Json& v) {
  // A size of three together with the three successful lookups below proves that no other member
  // is present.
  if (!v.is_object() || v.size() != 3) return false;
  auto agent = v.find("agent_id");
  auto verified = v.find("identity_verified");
  auto origin = v.find("origin");
  if (agent == v.end() || verified == v.end() || origin == v.end()) return false;
  // The type test comes first so that the value is read as a bool only when it is one; true is
  // refused.
  if (!verified->is_boolean() || verified->get<bool>()) return false;
  if (!origin->is_string()) return false;
  const auto& o = origin->get_ref<const std::string&>();
  // These origins need agent_id present but null: "undeclared" with null passes, while
  // "undeclared" with any agent name fails.
  if (o == "undeclared" || o == "not_recorded") return agent->is_null();
  if (o == "caller_supplied_agent")
    return agent->is_string() && is_agent_identifier(agent->get_ref<const std::string&>());
  return false;
}

// The decoded record is thrown away; only the success of the decoding counts.
template <class R>
bool reads_as(const Json& v) {
  return codec::read<R>(v).has_value();
}

// An object whose `member` (null when absent) reads as the record R.
template <class R>
bool member_reads_as(const Json& v, const char* member) {
  if (!v.is_object()) return false;
  auto it = v.find(member);
  // An absent member and an explicit null take the same path, so the type R alone decides whether
  // absence is acceptable.
  return reads_as<R>(it == v.end() ? Json(nullptr) : *it);
}

bool is_mcp_session_binding(const Json& v) {
  // Decoding settles the shape and validation the content; the test of b guards the dereference,
  // so validation never sees a failed decode.
  auto b = codec::read<session::McpSessionBinding>(v);
  return b && session::validate_mcp_session_binding(*b).has_value();
}

bool is_compaction_policy(const Json& v) {
  auto p = codec::read<compaction::CompactionPolicy>(v);
  return p && compaction::validate_threshold_percent(*p).has_value();
}

// A host edit that validates; the two host-only work events demand their own action.
bool is_host_edit(std::string_view event_type, const Json& v) {
  auto b = codec::read<mutation::HostEditBinding>(v);
  if (!b || !mutation::validate_host_edit(*b)) return false;
  // A valid edit whose action is ActivateDraft is refused under this type, yet passes under a type
  // that neither comparison names.
  if (event_type == "work.ordinary_confirmed") return b->action == mutation::HostEditAction::ConfirmOrdinary;
  if (event_type == "work.draft_activated") return b->action == mutation::HostEditAction::ActivateDraft;
  return true;
}

}  // namespace

bool is_ulid_text(const Json& v) {
  return v.is_string() && ulid::is_valid(v.get_ref<const std::string&>());
}

bool is_unsigned_integer(const Json& v) {
  // An integer may be stored as signed or unsigned, so both forms are accepted: a signed 5 passes,
  // -1 fails, and 5.0 fails as floating point.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

bool is_signed_integer(const Json& v) {
  // Unsigned values also count as integers in the general test below, so their range must be
  // checked first: 9223372036854775807 passes, 9223372036854775808 does not fit int64_t and fails.
  if (v.is_number_unsigned())
    return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return v.is_number_integer();
}

bool value_satisfies(ValueRule rule, std::string_view event_type, const Json& v) {
  // Every rule is listed, so a new one cannot silently pass or fail.
  switch (rule) {
    case ValueRule::Text:
      return v.is_string();
    case ValueRule::Ulid:
      return is_ulid_text(v);
    case ValueRule::Unsigned:
      return is_unsigned_integer(v);
    case ValueRule::Signed:
      return is_signed_integer(v);
    case ValueRule::Boolean:
      return v.is_boolean();
    case ValueRule::Object:
      return v.is_object();
    case ValueRule::UlidList:
      return all_elements(v, is_ulid_text);
    case ValueRule::TextList:
      return all_elements(v, [](const Json& e) {
        // The limit is in bytes, inclusive, and applies to each string, not to the list as a
        // whole.
        return e.is_string() && e.get_ref<const std::string&>().size() <= kMaxListText;
      });
    case ValueRule::ObjectList:
      return all_elements(v, [](const Json& e) { return e.is_object(); });
    case ValueRule::CheckpointActor:
      return is_checkpoint_actor(v);
    case ValueRule::VersionOne:
      // The integer test must precede the conversion; it keeps out 1.0 and the string "1".
      return is_unsigned_integer(v) && v.get<uint64_t>() == 1;
    // An assessment may run without an observation, never without its decision.
    case ValueRule::ManagementInput:
      return member_reads_as<std::optional<management::ManagementObservation>>(v, "observation");
    case ValueRule::ManagementAssessment:
      return member_reads_as<management::ManagementDecision>(v, "decision");
    case ValueRule::CompactionPolicy:
      return is_compaction_policy(v);
    case ValueRule::CompactionObservation:
      return reads_as<compaction::CompactionObservation>(v);
    case ValueRule::McpSessionBinding:
      return is_mcp_session_binding(v);
    case ValueRule::McpWait:
      return reads_as<session::McpWait>(v);
    case ValueRule::McpOperation:
      return reads_as<session::McpOperation>(v);
    case ValueRule::HostEdit:
      return is_host_edit(event_type, v);
    case ValueRule::WorkstreamMoves:
      return v.is_array() && reads_as<std::vector<workstream::WorkstreamMove>>(v);
    case ValueRule::SessionWorkstream:
      return reads_as<workstream::SessionWorkstream>(v);
  }
  // Reached only if the rule holds a number outside the enumerators, for example after a cast;
  // such a rule refuses every value.
  return false;
}

}  // namespace kiv::core::event_payload
