// Finding events in the log: one event by id, and the newest event of a type
// for a work item on a branch (or on no branch). Reads only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "store/events/events.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::events {

// The event of the project with that id; NotFound "event <id>". Like every
// event read here and in event pages, its payload shows an execution
// supervisor's nonce withheld: only the supervisor reads it, from the journal.
core::Result<EventRecord> get_event(sqlite::Connection& connection, const std::string& project_id,
                                    const std::string& event_id);

// The newest event of `event_type` for the work item on `branch_id`; an absent
// branch matches only events recorded without one. Newest by project
// revision, then creation time, then id.
core::Result<std::optional<EventRecord>> find_work_event(sqlite::Connection& connection,
                                                         const std::string& project_id,
                                                         const std::string& work_item_id,
                                                         const std::optional<std::string>& branch_id,
                                                         const std::string& event_type);

// Loads the event named by a selected id, or none without one. An id that is
// not a ULID fails with Storage `invalid_identity_message`: the log was
// written by something other than the store.
core::Result<std::optional<EventRecord>> load_selected_event(sqlite::Connection& connection,
                                                             const std::string& project_id,
                                                             const std::optional<std::string>& event_id,
                                                             std::string_view invalid_identity_message);

}  // namespace kiv::store::events
