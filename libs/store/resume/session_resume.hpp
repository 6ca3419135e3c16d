// Resuming a session: a successor session for the same work item starts from
// the predecessor's recovery checkpoint in one write that closes the
// predecessor's claims, interrupts it if it is still active, binds the
// successor to the same workstream, hands over, acquires, inherits or drops
// the claim, and records "session.resumed_from", "session.handoff_received"
// (with a checkpoint only) and "session.resumed" at one revision, in that order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/session/mcp_records.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/claim_record.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::store::resume {

enum class ClaimMode { Inherit, Acquire, None };

struct ResumeRequest {
  std::string from_session_id;
  std::string agent;
  std::string provider;
  std::string model;
  std::string prepared_context_hash;  // 64 hex digits
  ClaimMode claim_mode = ClaimMode::Inherit;
  std::optional<uint64_t> claim_ttl_ms;  // with ClaimMode::Acquire only
  // The recovery checkpoint the caller's preflight found, if any.
  std::optional<std::string> expected_recovery_checkpoint_id;
};

struct ResumeOutcome {
  sessions::SessionRecord predecessor;  // as it is after the resume
  sessions::SessionRecord successor;
  std::optional<records::ClaimRecord> claim;
  std::optional<sessions::CheckpointRecord> checkpoint;
  std::vector<std::string> closed_claim_ids;
};

struct ResumeResult {
  ResumeOutcome outcome;
  events::EventRecord event;  // the "session.resumed" event
};

// One write at `expected_revision`. With ClaimMode::Acquire the successor
// takes its claim through the claims' own acquisition (readiness checked,
// overdue claims of the work item expired).
core::Result<ResumeResult> resume_session(opening::StoreHandle& store, const std::string& project_id,
                                          uint64_t expected_revision, const ResumeRequest& request,
                                          const std::optional<core::session::McpSessionBinding>& mcp_binding);

core::Result<ResumeResult> resume_session_entry(opening::StoreHandle& store, const std::string& project_id,
                                                uint64_t expected_revision, const ResumeRequest& request);

// Checks the binding first (InvalidInput "invalid MCP client/conversation identity").
core::Result<ResumeResult> resume_session_mcp(opening::StoreHandle& store, const std::string& project_id,
                                              uint64_t expected_revision, const ResumeRequest& request,
                                              const core::session::McpSessionBinding& binding);

}  // namespace kiv::store::resume
