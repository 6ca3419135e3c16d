/*
 * Renders a stored event as a JSON object that carries the same keys whether or not the event has
 * a work item, session or branch.
 */
#include "runtime/events/event_value.hpp"

#include <optional>
#include <string>

namespace kiv::runtime::events {
namespace {

// An absent value becomes null instead of a missing key, and stays distinct from an empty text,
// which is kept as "".
core::Json optional_text(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

}  // namespace

core::Json event_to_value(const store::events::EventRecord& event) {
  return core::Json{{"id", event.id},
                    {"project_id", event.project_id},
                    {"work_item_id", optional_text(event.work_item_id)},
                    {"session_id", optional_text(event.session_id)},
                    {"branch_id", optional_text(event.branch_id)},
                    {"event_type", event.event_type},
                    {"importance", event.importance},
                    {"summary", event.summary},
                    {"payload", event.payload},
                    {"project_revision", event.project_revision},
                    {"created_at", event.created_at}};
}

}  // namespace kiv::runtime::events
