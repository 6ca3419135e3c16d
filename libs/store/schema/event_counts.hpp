// Running per-key counts of the event log, so that a count over a project's
// whole history is a handful of index seeks instead of a scan that grows with
// the log.
//
// `event_counts` holds one row per (project, branch, work item, event type,
// importance) with the number of events of that key; an absent branch or work
// item is keyed as ''. The `event_counts_append` trigger adds each inserted
// event in the statement that inserts it, so the counts commit or roll back
// with the event itself, whoever writes it. Events are never updated or
// deleted, so the counts only grow.
//
// Both objects lie outside the shipped schema (the verifier accepts them as
// written here and leaves them out of its fast digest): a store keeps schema
// version 7 and stays readable by any program at that version. They are
// created, and filled from the existing log, by the first event append of a
// store that lacks them; until then readers count the log itself.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::schema {

// True when the store holds both objects with exactly the definitions
// written here; anything else (absent, or altered by hand) is not trusted.
core::Result<bool> event_counts_ready(sqlite::Connection& connection);

// Inside a write transaction: creates the counts from the log and the trigger
// that keeps them, unless they are ready. A store holding either name with
// another definition is left untouched, and its readers keep counting the log.
core::Status ensure_event_counts(sqlite::Connection& connection);

// False only when the counts are ready and hold no event of any of `event_types` in the project (for
// the given work item, when one is given). A reader that would walk the log for such events may then
// answer at once; a true answer, or counts it cannot trust, leaves it to the walk.
core::Result<bool> log_may_hold_events(sqlite::Connection& connection, const std::string& project_id,
                                       std::initializer_list<std::string_view> event_types,
                                       const std::optional<std::string>& work_item_id = std::nullopt);

// True when a schema object, as sqlite_master keeps it, is exactly one of the
// two as written here: the schema verifier accepts them only so (a trigger
// runs inside every append) and leaves them out of its fast digest.
bool is_exact_event_count_object(std::string_view type, std::string_view name, std::string_view tbl_name,
                                 std::string_view sql);

}  // namespace kiv::store::schema
