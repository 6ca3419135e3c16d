// Which workstream each session belongs to: decided once when the session
// starts, kept as one immutable session_workstreams row, re-verified before
// work-bound operations, compared between sessions that pass work along, and
// the guard that keeps work with unfinished business from changing owner.
//
// Every operation runs inside its caller's transaction and never commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/session/mcp_records.hpp"
#include "core/workstream/workstream_records.hpp"
#include "store/records/session_record.hpp"
#include "store/sqlite/connection.hpp"
#include "store/workstream/work_ownership.hpp"

namespace kiv::store::scope_membership {

using core::workstream::SessionWorkstream;
using workstream::check_work_movable;
using workstream::work_ownership;
using workstream::WorkOwnership;

// The workstream the client conversation was bound to, if any.
core::Result<std::optional<std::string>> conversation_workstream(
    sqlite::Connection& connection, const std::string& project_id,
    const core::session::McpSessionBinding& binding);

// InvalidInput "revision exceeds SQLite integer range" for a number SQLite cannot hold.
core::Status insert_session_workstream(sqlite::Connection& connection, const SessionWorkstream& record);

// Storage "session workstream binding is missing" without a row.
core::Result<SessionWorkstream> load_session_workstreams(sqlite::Connection& connection,
                                                         const std::string& project_id,
                                                         const std::string& session_id);

// Chooses and records the workstream of a session just inserted: the owner of
// its work item, else the explicit workstream, else the conversation's, else
// the catalog's only workstream; it must be an active workstream of the catalog.
core::Result<SessionWorkstream> conversation_workstream_scope(
    sqlite::Connection& connection, const records::SessionRecord& session,
    const std::optional<std::string>& explicit_workstream,
    const std::optional<core::session::McpSessionBinding>& binding);

// The session's recorded membership, checked against its work item's current
// ownership and the catalog (the workstream must still be active).
core::Result<SessionWorkstream> work_workstream_scope(sqlite::Connection& connection,
                                                      const records::SessionRecord& session);

// Both sessions are recorded in the same workstream, on the same work and ownership revision.
core::Status require_same_session_workstream(sqlite::Connection& connection, const std::string& project_id,
                                             const std::string& first_session_id,
                                             const std::string& second_session_id);

}  // namespace kiv::store::scope_membership
