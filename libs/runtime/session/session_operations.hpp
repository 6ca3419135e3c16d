// The session operations both programs run: each program reads its request
// into the record here (a tool with other member names maps its own record
// onto it), opens the project as its road requires, picks the session, and
// calls one of these; it then renders the typed result in its own form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/session/mcp_records.hpp"
#include "runtime/facade/store_facade.hpp"
#include "runtime/session/resume_input.hpp"
#include "runtime/session/session_args.hpp"
#include "runtime/session/session_resume.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/claim_record.hpp"
#include "store/sessions/session_lifecycle.hpp"

namespace kiv::runtime::session {

// A session started on `branch` (none: the main line). A tool's conversation
// binds it; a conversation that ever had a session is refused by the start.
core::Result<store::sessions::StartedSession> start_session(
    facade::ProjectHandle& project, const SessionStartArgs& args, std::optional<std::string> branch,
    const std::optional<core::session::McpSessionBinding>& binding);

// Which sessions a listing shows: every session of the project (the command
// line, optionally the active ones only), or those bound to one client's
// conversations (a tool, its caller's), paged below a revision.
struct AllSessions {
  bool active_only = false;
};
struct ClientSessions {
  std::string client;
  std::optional<uint64_t> before_revision;
};
struct SessionListing {
  std::variant<AllSessions, ClientSessions> scope;
  uint64_t limit = 0;  // each program fills its own default
};

// Every session newest first, refusing a limit outside 1..1000; or the
// client's, newest binding first, refusing a limit outside 1..100.
core::Result<std::vector<store::sessions::SessionRecord>> list_sessions(store::opening::StoreHandle& store,
                                                                        const std::string& project_id,
                                                                        const SessionListing& listing);

// The resume the command's options ask for; a tool maps its arguments onto the same input.
ResumeRequest resume_request(const ResumeInput& input);
// The store's start of a session on `branch` (none: the main line) as the command's options ask for it.
store::sessions::SessionStartRequest start_request(const SessionStartArgs& args,
                                                   std::optional<std::string> branch);

struct SavedCheckpoint {
  store::sessions::CheckpointRecord checkpoint;
  core::Json receipt;                // the save's receipt, as load_checkpoint_receipt reads it
  store::events::EventRecord event;  // "checkpoint.created"
};

// The draft the caller's checkpoint saves, and its own check (the draft's,
// which needs no store): a program may make it before it writes anything.
store::checkpoint::CheckpointDraft checkpoint_draft(const CheckpointArgs& args);
core::Status check_checkpoint_request(const CheckpointArgs& args);

// Saves the checkpoint of the session the caller picked, in two writes, with
// the selection's agent as the declared caller. When the receipt of the saved
// checkpoint cannot be read, that failure is returned although the checkpoint
// stays saved.
core::Result<SavedCheckpoint> save_checkpoint(facade::ProjectHandle& project, const std::string& session_id,
                                              const CheckpointArgs& args);

struct EndedSession {
  store::sessions::SessionRecord session;
  core::Json closed_claim_ids;  // as the end's event names them; null when it names none
  store::events::EventRecord event;
};

core::Result<EndedSession> end_session(facade::ProjectHandle& project, const std::string& session_id,
                                       const EndArgs& args);

// Which checkpoint a session shown continues from when it saved none of its
// own: the command line shows the hand-off it received, a tool the checkpoint
// a resume of it would recover from.
enum class InheritedCheckpoint { Handoff, Recovery };

// What a session's read shows of it.
struct SessionDetail {
  store::sessions::SessionRecord session;
  std::optional<store::sessions::CheckpointRecord> latest;
  std::optional<core::Json> latest_save;  // the latest checkpoint's receipt
  std::optional<store::sessions::CheckpointRecord> inherited;
  std::optional<core::Json> inherited_save;
  std::vector<store::records::ClaimRecord> claims;
  std::optional<store::sessions::SessionRecord> successor;  // the session that resumed this one
  store::checkpoint_save::CheckpointAttemptWindow attempts;
};

core::Result<SessionDetail> load_session_detail(store::opening::StoreHandle& store,
                                                const std::string& project_id, const std::string& session_id,
                                                InheritedCheckpoint inherited);

// The members both programs' session reads share: `session`, `checkpoint`,
// `checkpoint_save`, `checkpoint_saves`, `checkpoint_write_revision`, `claims`,
// `inherited_checkpoint`, `inherited_checkpoint_save` and `resumed_successor`,
// added to `out`.
void add_session_detail_json(core::Json& out, const SessionDetail& detail, uint64_t project_revision);

}  // namespace kiv::runtime::session
