// The JSON form of a stored event that write results answer with.
#pragma once

#include "core/json/value.hpp"
#include "store/events/events.hpp"

namespace kiv::runtime::events {

// {id, project_id, work_item_id, session_id, branch_id, event_type,
// importance, summary, payload, project_revision, created_at}; an absent id is null.
core::Json event_to_value(const store::events::EventRecord& event);

}  // namespace kiv::runtime::events
