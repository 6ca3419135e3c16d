#include "core/event_payload/validation.hpp"

#include <fmt/format.h>

#include <array>

#include "core/event_payload/payloads.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"

namespace kiv::core::event_payload {
namespace {

bool is_type_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

bool valid_type(std::string_view type) {
  if (type.empty() || type.size() > kMaxEventTypeBytes) return false;
  for (char c : type)
    if (!is_type_byte(c)) return false;
  return true;
}

}  // namespace

bool is_event_importance(std::string_view importance) {
  return codec::enum_from_name<EventImportance>(importance).has_value();
}

bool is_builtin_event_type(std::string_view event_type) {
  for (auto family : kBuiltinEventFamilies)
    if (event_type.starts_with(family)) return true;
  for (auto name : kBuiltinEventNames)
    if (event_type == name) return true;
  return false;
}

Result<std::string> validate_new_event(std::string_view event_type, std::string_view importance,
                                       std::string_view summary, const Json& payload) {
  if (!valid_type(event_type) || !is_event_importance(importance) || summary.size() > kMaxSummaryBytes ||
      !text::is_valid_utf8(summary) || text::is_blank(summary))
    return fail(Error::invalid_input(std::string(kShapeMessage)));
  // The log is append-only: an event its own reader refuses could never be read again.
  KIV_TRY(json::check_readable(payload, "event payload"));

  const bool builtin = is_builtin_event_type(event_type);
  if (builtin)
    KIV_TRY(check_payload_fields(event_type, payload));
  else
    KIV_TRY(check_generic_payload(payload));

  // Measure before writing, so an oversized payload is refused without ever
  // being serialised, and the one text that is written is the stored text.
  const size_t cap = builtin ? kBuiltinPayloadCap : kGenericPayloadCap;
  if (json::compact_size(payload) > cap)
    return fail(Error::invalid_input(fmt::format("event payload exceeds {} byte cap", cap)));
  std::string text = json::compact(payload);

  // The type and summary are screened for every event, before the payload.
  KIV_TRY(secrets::reject_secret_str(event_type));
  KIV_TRY(secrets::reject_secret_str(summary));
  KIV_TRY(secrets::reject_secret_value(payload));
  return text;
}

}  // namespace kiv::core::event_payload
