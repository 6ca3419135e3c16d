// Single-statement reads (and the one unconditional revision bump) that
// other store modules call on an open connection. Each returns the driver's
// own failure; the lookups that can find nothing say so apart from failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::lookups {

// Whether the project has a branch with that id (in any status).
core::Result<bool> branch_exists(sqlite::Connection& connection, const std::string& project_id,
                                 const std::string& branch_id);

// The expiry of the session's first active, unreleased claim unexpired at
// `now_ms`: no such claim gives std::nullopt; a claim without expiry gives an
// engaged optional holding std::nullopt.
core::Result<std::optional<std::optional<int64_t>>> active_claim_expiry(sqlite::Connection& connection,
                                                                        const std::string& project_id,
                                                                        const std::string& session_id,
                                                                        int64_t now_ms);

// Switches the journal to write-ahead logging; the mode the database reports after it.
core::Result<std::string> enable_wal(sqlite::Connection& connection);

// The version text of the SQLite library in use.
core::Result<std::string> sqlite_version(sqlite::Connection& connection);

// Whether exactly that event (id, revision and creation time) is in the project's log.
core::Result<bool> event_identity_exists(sqlite::Connection& connection, const std::string& project_id,
                                         const std::string& event_id, uint64_t project_revision,
                                         int64_t created_at);

// The id of the project's newest event (by revision, then creation time and id), none in a log without
// one. Every write appends an event with a new id, so two stores of one project at the same revision that
// took different writes to get there tell apart by it.
core::Result<std::optional<std::string>> latest_event_id(sqlite::Connection& connection,
                                                         const std::string& project_id);

// The schema cookie and user version of the connection's main database, as "<cookie>.<version>".
core::Result<std::string> schema_stamp(sqlite::Connection& connection);

// The earliest expiry at `from_ms` or later of the project's claims not released, whatever their status;
// none when no such claim expires then. Until that time every judgement of those claims by the clock
// made at `from_ms` or later stands.
core::Result<std::optional<int64_t>> next_claim_expiry(sqlite::Connection& connection,
                                                       const std::string& project_id, int64_t from_ms);

// Adds one to the project's revision, whatever it is, and returns the new one.
// Only inside the caller's BEGIN IMMEDIATE transaction (Storage otherwise), which
// gives the exclusive access a bump without compare-and-set relies on.
// NotFound "project <id>".
core::Result<uint64_t> bump_project_revision(sqlite::Connection& connection, const std::string& project_id);

}  // namespace kiv::store::lookups
