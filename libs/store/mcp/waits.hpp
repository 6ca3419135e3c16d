// Waits on a user's reply, kept in the event log: an "mcp.wait_created"
// event when an agent session stops at a question, one "mcp.wait_replied"
// event when the answer (or a cancellation) is recorded. The payload member
// `wait` of a wait's newest event is its current state; no row outside the
// log holds it. Each write is one event and one step of the project revision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/session/mcp_records.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::mcp {

inline constexpr size_t kMaxWaitTextBytes = 8192;
inline constexpr std::string_view kWaitQuestionRule = "wait question must contain 1..8192 bytes";
inline constexpr std::string_view kReplyTextRule = "reply or cancellation reason must contain 1..8192 bytes";

inline constexpr std::string_view kWaitingUser = "waiting_user";
inline constexpr std::string_view kAnswered = "answered";
inline constexpr std::string_view kCancelled = "cancelled";

struct WaitWrite {
  core::session::McpWait wait;
  events::EventRecord event;
};

// InvalidInput "wait question must contain 1..8192 bytes" for a blank
// question or one over 8192 bytes (leading and trailing white space counts).
core::Status check_wait_question(std::string_view question);
// InvalidInput kReplyTextRule for a blank reply or cancellation reason, or one over 8192 bytes.
core::Status check_reply_text(std::string_view text);

// What a new wait needs of its session: it exists and is active, it is bound
// to `client` (RuleViolation "wait requires this client's bound session"),
// and it has no pending wait (InvalidTransition "session already has a
// pending wait"). Reads only; a tool checks it before it writes anything.
core::Result<sessions::SessionRecord> check_wait_session(sqlite::Connection& connection,
                                                         const std::string& project_id,
                                                         const std::string& client,
                                                         const std::string& session_id);

// A pending wait of the session for the checkpoint, at `expected_revision` + 1.
// The checkpoint must belong to the session (RuleViolation "wait checkpoint
// belongs to another session").
core::Result<WaitWrite> record_wait_created(opening::StoreHandle& store, const std::string& project_id,
                                            uint64_t expected_revision, const std::string& client,
                                            const std::string& session_id, const std::string& checkpoint_id,
                                            std::string question);

// The reply to (or with `cancel` the cancellation of) a pending wait, at
// `expected_revision` + 1. InvalidInput "reply or cancellation reason must
// contain 1..8192 bytes"; RuleViolation "wait belongs to another client";
// InvalidTransition "wait already resolved; inspect the saved reply". The
// wait's session need not be active any more.
core::Result<WaitWrite> record_wait_reply(opening::StoreHandle& store, const std::string& project_id,
                                          uint64_t expected_revision, const std::string& client,
                                          const std::string& wait_id, std::string text, bool cancel);

// The wait's current state; NotFound "MCP wait" when no event holds it,
// Storage "invalid MCP wait receipt" when the stored state does not read.
core::Result<core::session::McpWait> read_wait_receipt(sqlite::Connection& connection,
                                                       const std::string& project_id,
                                                       const std::string& wait_id);

}  // namespace kiv::store::mcp
