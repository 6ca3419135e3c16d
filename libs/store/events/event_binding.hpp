// Consistency checks of an event's references before it is written: the
// binding to its session's work item and branch, and the object ids that a
// caller-defined event names in its payload.
#pragma once

#include <string_view>

#include "core/errors.hpp"
#include "core/ulid.hpp"
#include "store/events/events.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::events {

// Binds the event to its session's work item and branch (filling them in when
// absent) and checks that what it names exists. `strict` additionally demands
// an active session and an active branch; domain writes use the lenient form.
core::Status check_event_binding(sqlite::Connection& connection, const std::string& project_id,
                                 NewEvent& event, bool strict);

// Object ids named by a caller-defined payload (source_id, artifact_id,
// checkpoint_id, evidence_id) must be ULIDs of objects of the project.
core::Status check_event_object_refs(sqlite::Connection& connection, const std::string& project_id,
                                     const NewEvent& event);

// NotFound "<table> <id>" unless the project has that object. `table` must be
// one of the system's own table names, never caller text.
core::Status object_exists(sqlite::Connection& connection, std::string_view table,
                           const std::string& project_id, const std::string& object_id);

}  // namespace kiv::store::events
