#include "core/event_payload/value_rules.hpp"

#include <limits>
#include <string>

#include "core/event_payload.hpp"
#include "core/ulid.hpp"

namespace kiv::core::event_payload {
namespace {

constexpr size_t kMaxListText = 16777216;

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
  if (!v.is_object() || v.size() != 3) return false;
  auto agent = v.find("agent_id");
  auto verified = v.find("identity_verified");
  auto origin = v.find("origin");
  if (agent == v.end() || verified == v.end() || origin == v.end()) return false;
  if (!verified->is_boolean() || verified->get<bool>()) return false;
  if (!origin->is_string()) return false;
  const auto& o = origin->get_ref<const std::string&>();
  if (o == "undeclared" || o == "not_recorded") return agent->is_null();
  if (o == "caller_supplied_agent") return agent->is_string() && is_agent_identifier(agent->get_ref<const std::string&>());
  return false;
}

}  // namespace

bool is_ulid_text(const Json& v) { return v.is_string() && ulid::is_valid(v.get_ref<const std::string&>()); }

bool is_unsigned_integer(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

bool is_signed_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return v.is_number_integer();
}

bool value_satisfies(ValueRule rule, std::string_view event_type, const Json& v) {
  (void)event_type;
  switch (rule) {
    case ValueRule::Text: return v.is_string();
    case ValueRule::Ulid: return is_ulid_text(v);
    case ValueRule::Unsigned: return is_unsigned_integer(v);
    case ValueRule::Signed: return is_signed_integer(v);
    case ValueRule::Boolean: return v.is_boolean();
    case ValueRule::Object: return v.is_object();
    case ValueRule::UlidList: return all_elements(v, is_ulid_text);
    case ValueRule::TextList:
      return all_elements(v, [](const Json& e) { return e.is_string() && e.get_ref<const std::string&>().size() <= kMaxListText; });
    case ValueRule::ObjectList: return all_elements(v, [](const Json& e) { return e.is_object(); });
    case ValueRule::CheckpointActor: return is_checkpoint_actor(v);
    case ValueRule::VersionOne: return is_unsigned_integer(v) && v.get<uint64_t>() == 1;
    default: return false;
  }
}

}  // namespace kiv::core::event_payload
