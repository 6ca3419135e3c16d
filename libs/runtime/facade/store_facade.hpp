// The runtime's front to the store's session, claim, event, evidence and
// checkpoint writes: the command handlers and the MCP tools open a project
// handle and call these instead of opening store transactions themselves.
// Each call forwards to one store write and returns its result or error
// unchanged; only the checkpoint runs two writes and reports a failure of the
// second as an incomplete attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "store/checkpoint/checkpoint_draft.hpp"
#include "store/events/events.hpp"
#include "store/events/write_transaction.hpp"
#include "store/evidence/evidence_records.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/claim_record.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sessions/handoff.hpp"
#include "store/sessions/session_lifecycle.hpp"
#include "store/sessions/session_payload_values.hpp"

namespace kiv::runtime::facade {

// An open store and the id of a project known to exist in it. It borrows the
// store: the caller keeps the store open while it uses the handle.
struct ProjectHandle {
  store::opening::StoreHandle& store;
  std::string project_id;
};

// NotFound "project <id>" when there is no such project.
core::Result<ProjectHandle> open_project_by_id(store::opening::StoreHandle& store,
                                               const std::string& project_id);

core::Result<store::sessions::StartedSession> start_session(
    ProjectHandle& project, uint64_t expected_revision, const store::sessions::SessionStartRequest& request);

core::Result<store::sessions::EndedSession> end_session(ProjectHandle& project, uint64_t expected_revision,
                                                        const std::string& session_id,
                                                        store::sessions::SessionEndOutcome status);

core::Result<store::events::WriteResult<store::records::ClaimRecord>> claim_work(
    ProjectHandle& project, uint64_t expected_revision, const std::string& session_id,
    std::optional<uint64_t> ttl_ms);

core::Result<store::events::WriteResult<store::records::ClaimRecord>> release_claim(
    ProjectHandle& project, uint64_t expected_revision, const std::string& session_id,
    const std::string& claim_id);

core::Result<store::sessions::HandoffResult> hand_off_work(ProjectHandle& project, uint64_t expected_revision,
                                                           const std::string& from_session_id,
                                                           const std::optional<std::string>& to_session_id,
                                                           std::optional<uint64_t> ttl_ms);

// An event of the caller's own type; its branch is the session's or the project's current one.
core::Result<store::events::EventRecord> append_event(ProjectHandle& project, uint64_t expected_revision,
                                                      store::events::NewEvent event);

// As append_event, with the event's branch (or its absence) taken as the caller's explicit choice.
core::Result<store::events::EventRecord> append_event_on_branch(ProjectHandle& project,
                                                                uint64_t expected_revision,
                                                                store::events::NewEvent event);

// As append_event, the payload carrying the MCP operation's id as "mcp_operation_id".
core::Result<store::events::EventRecord> append_event_with_operation(ProjectHandle& project,
                                                                     uint64_t expected_revision,
                                                                     store::events::NewEvent event,
                                                                     const std::string& operation_id);

core::Result<store::events::WriteResult<core::Evidence>> record_evidence(
    ProjectHandle& project, uint64_t expected_revision, const store::evidence::EvidenceDraft& draft);

// The attempt ("checkpoint.started"), then its completion ("checkpoint.created")
// at the revision the attempt committed. A failure of the attempt wrote nothing
// and is returned unchanged, but for a stale expected revision, which is the
// checkpoint's own revision conflict; a failure of the completion is
// CheckpointIncomplete naming the attempt, which stays in the store for the
// reconciliation to report.
core::Result<store::events::WriteResult<store::sessions::CheckpointRecord>> create_checkpoint(
    ProjectHandle& project, uint64_t expected_revision, const std::string& session_id,
    const store::checkpoint::CheckpointDraft& draft, const std::optional<std::string>& caller_agent);

core::Result<store::events::WriteResult<store::sessions::CheckpointRecord>> create_checkpoint_default(
    ProjectHandle& project, uint64_t expected_revision, const std::string& session_id,
    const store::checkpoint::CheckpointDraft& draft);

}  // namespace kiv::runtime::facade
