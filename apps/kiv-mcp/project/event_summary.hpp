// The short JSON form of stored events that an operation receipt lists.
#pragma once

#include <vector>

#include "core/json/value.hpp"
#include "store/events/events.hpp"

namespace kiv::mcp::project {

// One object per event, in the given order: id, event_type, project_revision,
// session_id and work_item_id (null when the event has none).
core::Json event_summary_json(const std::vector<store::events::EventRecord>& events);

}  // namespace kiv::mcp::project
