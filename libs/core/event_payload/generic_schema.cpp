// The one payload schema that every caller-defined event type shares: a
// small set of named, bounded members, no nulls.
#include <string>
#include <string_view>

#include "core/event_payload/validation.hpp"
#include "core/event_payload/value_rules.hpp"

namespace kiv::core::event_payload {
namespace {

// size() counts bytes and the bound is inclusive: for a limit of 128, 64 two-byte characters pass
// and 65 (130 bytes) fail. Null fails as a non-string.
bool text_within(const Json& v, size_t max) {
  return v.is_string() && v.get_ref<const std::string&>().size() <= max;
}

// An empty list passes, and so does an empty string inside it; only the upper bounds are enforced.
bool string_list(const Json& v, size_t max_elements, size_t max_bytes) {
  if (!v.is_array() || v.size() > max_elements) return false;
  for (const auto& e : v.get_ref<const Json::array_t&>())
    if (!text_within(e, max_bytes)) return false;
  return true;
}

// Accepts the names the published pattern allows, 1 to 64 characters. Spelled-out ASCII ranges
// keep the result independent of the locale, and a byte of a multi-byte character is refused.
bool is_metric_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool metrics(const Json& v) {
  if (!v.is_object() || v.size() > 32) return false;
  for (const auto& [k, e] : v.get_ref<const Json::object_t&>())
    if (!is_metric_key(k) || !e.is_number()) return false;
  return true;
}

// Decides one member by its name; an unknown name falls through to false, which is what closes the
// object. The text limits match those in generic_payload_schema.
bool generic_member(std::string_view key, const Json& v) {
  if (key == "status" || key == "error_code") return text_within(v, 128);
  if (key == "tool" || key == "operation") return text_within(v, 256);
  if (key == "command" || key == "report") return text_within(v, 4096);
  if (key == "detail" || key == "body" || key == "stdout" || key == "stderr") return text_within(v, 1048576);
  if (key == "count" || key == "attempt" || key == "duration_ms") return is_unsigned_integer(v);
  if (key == "exit_code") return is_signed_integer(v);
  if (key == "source_id" || key == "artifact_id" || key == "evidence_id" || key == "checkpoint_id" ||
      key == "mcp_operation_id")
    return is_ulid_text(v);
  if (key == "tags") return string_list(v, 32, 128);
  if (key == "changed_entities") return string_list(v, 256, 512);
  if (key == "metrics") return metrics(v);
  return false;
}

}  // namespace

// An empty object passes, because no member is required. The first bad member ends the check, and
// the message is the same for each refusal, so it does not tell which member failed.
Status check_generic_payload(const Json& payload) {
  if (!payload.is_object()) return fail(Error::invalid_input(std::string(kSchemaMessage)));
  for (const auto& [key, value] : payload.get_ref<const Json::object_t&>())
    if (!generic_member(key, value)) return fail(Error::invalid_input(std::string(kSchemaMessage)));
  return {};
}

}  // namespace kiv::core::event_payload
