/*
 * Checks the outer form of a new event and gives back its payload as compact JSON text.
 * validate_new_event tests type, importance and summary together, then the payload, and reports
 * the first failing group as an InvalidInput error. The helpers above it work on bytes and decode
 * UTF-8 by hand to find blank summaries. is_builtin_event_type answers separately whether a type
 * name is reserved.
 */
#include "core/event_payload.hpp"

#include <array>
#include <cstdint>

namespace kiv::core::event_payload {
namespace {

// Plain ASCII comparisons keep the answer independent of the locale.
bool is_type_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when every code point is Unicode white space (invalid UTF-8 counts as visible).
bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c;
    size_t n;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else {
      return false;  // four-byte sequences hold no white space
    }
    // A sequence cut off by the end of the text counts as visible, and the check keeps the loop
    // below from reading past the end.
    if (i + n > text.size()) return false;
    // Each further byte adds six bits: E3 80 80 starts as 3, becomes 0xC0 and then 0x3000, the
    // ideographic space.
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_unicode_space(c)) return false;
    i += n;
  }
  // Empty text also ends here as blank, which is how a summary of zero bytes gets refused.
  return true;
}

}  // namespace

// Shape-only first step: the per-type payload schemas, the size caps and the
// secret screen are not applied yet.
Result<std::string> validate_new_event(std::string_view event_type, std::string_view importance,
                                       std::string_view summary, const Json& payload) {
  bool type_ok = !event_type.empty() && event_type.size() <= 128;
  for (char c : event_type) type_ok = type_ok && is_type_byte(c);
  const bool importance_ok =
      importance == "low" || importance == "normal" || importance == "high" || importance == "critical";
  // The limit counts bytes, not characters, so non-ASCII text reaches it sooner.
  const bool summary_ok = summary.size() <= 8192 && !is_blank(summary);
  if (!type_ok || !importance_ok || !summary_ok) {
    return fail(Error::invalid_input("event requires a valid type of 1..128 bytes, importance and summary of 1..8192 bytes"));
  }
  if (!payload.is_object()) {
    return fail(Error::invalid_input("event payload contains an unknown field or invalid field type/value"));
  }
  return json::compact(payload);
}

bool is_builtin_event_type(std::string_view event_type) {
  // Families match by prefix with the dot included: "source.x" is reserved, "sources" is not.
  // Types under "work." or "session." are reserved only when listed in full below.
  static constexpr std::array<std::string_view, 9> kFamilies = {
      "source.", "checkpoint.", "proposal.", "branch.", "client.", "execution.", "mcp.", "management.", "workstream."};
  static constexpr std::array<std::string_view, 20> kNames = {
      "work.claimed",     "work.handoff",       "work.blocked",          "work.reopened",
      "work.unblocked",   "work.cancelled",     "work.completed",        "work.progressed",
      "work.draft_activated", "work.ordinary_confirmed", "session.started", "session.resumed",
      "session.ended",    "session.interrupted", "session.resumed_from", "session.handoff_received",
      "claim.expired",    "claim.released",     "artifact.recorded",     "evidence.recorded"};
  for (auto family : kFamilies) {
    if (event_type.starts_with(family)) return true;
  }
  for (auto name : kNames) {
    if (event_type == name) return true;
  }
  return false;
}

}  // namespace kiv::core::event_payload
