/*
 * Shapes a stored event into a JSON object with the same twelve keys whatever the event holds.
 * Payload ids pass through payload_text, which turns anything but a text into null, and the
 * summary is screened on its way out. screen_member applies the same screening in place to one
 * member of an object built elsewhere.
 */
#include "kiv/common/event_view.hpp"

#include <string>
#include <string_view>

#include "kiv/frame/read_frame.hpp"

namespace kiv::cli::inline common {
namespace {

using core::Json;

// A payload member shown only when it is a text.
Json payload_text(const Json& payload, std::string_view key) {
  // An array, a scalar or null has no named members, so the lookup below is reached for objects
  // alone.
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  // A payload of {"source_id": 7} gives null, just as one without the key does.
  return it != payload.end() && it->is_string() ? *it : Json(nullptr);
}

}  // namespace

Json event_view_json(const store::events::EventRecord& event) {
  return Json{{"artifact_id", payload_text(event.payload, "artifact_id")},
              {"branch_id", text_or_null(event.branch_id)},
              {"checkpoint_id", payload_text(event.payload, "checkpoint_id")},
              {"created_at", event.created_at},
              {"id", event.id},
              {"importance", event.importance},
              {"project_revision", event.project_revision},
              {"session_id", text_or_null(event.session_id)},
              {"source_id", payload_text(event.payload, "source_id")},
              {"summary", screen_display_text(event.summary)},
              {"type", event.event_type},
              {"work_item_id", text_or_null(event.work_item_id)}};
}

void screen_member(Json& object, const char* key) {
  auto found = object.find(key);
  // A missing or non-text member stays as it is, and the lookup adds no key.
  if (found != object.end() && found->is_string()) {
    *found = screen_display_text(found->get_ref<const std::string&>());
  }
}

// clang-format off
}  // namespace kiv::cli::common
// clang-format on
