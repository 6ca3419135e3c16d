// Opening and closing an agent work session: each is one write that moves the
// project revision by one and appends "session.started" or "session.ended".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/session/mcp_records.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/claim_record.hpp"
#include "store/sessions/session_payload_values.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::sessions {

struct SessionStartRequest {
  std::optional<std::string> branch_id;  // none: the main line
  std::optional<uint64_t> ttl_ms;        // only with `claim`
  std::string agent_id;
  std::string provider;
  std::string model;
  std::optional<std::string> work;  // external key of the work item
  bool claim = false;
};

struct StartedSession {
  SessionRecord session;
  std::optional<records::ClaimRecord> claim;
  events::EventRecord event;
};

struct EndedSession {
  SessionRecord session;
  events::EventRecord event;
};

// A start's own rules, which need no store: agent, provider and model not blank, a claim's time to live
// only with a claim, and a claim only of a work item.
core::Status check_start_request(const SessionStartRequest& request);
inline constexpr std::string_view kSessionIdentityRule = "session requires agent, provider and model";

// The MCP server passes its conversation's binding; a conversation that ever
// had a session cannot start another.
core::Result<StartedSession> start_session(opening::StoreHandle& store, const std::string& project_id,
                                           uint64_t expected_revision, const SessionStartRequest& request,
                                           const std::optional<core::session::McpSessionBinding>& binding);
core::Result<StartedSession> start_session_entry(opening::StoreHandle& store, const std::string& project_id,
                                                 uint64_t expected_revision,
                                                 const SessionStartRequest& request);

// The inner step of a start, inside the write transaction: `read_revision` is
// the revision the transaction read.
struct InsertedSession {
  SessionRecord session;
  std::optional<records::ClaimRecord> claim;
};
core::Result<InsertedSession> insert_session(sqlite::Connection& connection, const std::string& project_id,
                                             const SessionStartRequest& request,
                                             const std::optional<core::session::McpSessionBinding>& binding,
                                             const std::string& session_id, uint64_t read_revision,
                                             events::NewEvent& event);

core::Result<EndedSession> end_session(opening::StoreHandle& store, const std::string& project_id,
                                       uint64_t expected_revision, const std::string& session_id,
                                       SessionEndOutcome status);

// The inner step of an end: closes the session's claims and the session at `new_revision`.
core::Result<SessionRecord> end_session_inner(sqlite::Connection& connection, const std::string& project_id,
                                              const std::string& session_id, SessionEndOutcome status,
                                              uint64_t new_revision, events::NewEvent& event);

}  // namespace kiv::store::sessions
