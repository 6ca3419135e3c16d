/*
 * Carries out the session commands: each opens the project, calls the handler passed in, and
 * builds a JSON envelope and a plain text that go to emit_output together with the JSON flag. List
 * and show read, and check the snapshot revision after the handler has run; start, checkpoint and
 * end write, and report the revision of the event they recorded. Checkpoint and end first pick the
 * active session they act for. A failing step returns before any output is emitted.
 */
#include "kiv/session/session_handlers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "kiv/common/event_view.hpp"
#include "kiv/common/project_handle.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/workspace/workspace_command.hpp"
#include "kiv/workspace/workspace_session.hpp"
#include "runtime/facade/store_facade.hpp"
#include "runtime/session/session_operations.hpp"
#include "runtime/session/session_selection.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::cli::inline session {
namespace {

using core::Json;
using store::sessions::CheckpointRecord;
using store::sessions::SessionRecord;

// The agent a checkpoint receipt names as its caller, if it names one.
std::optional<std::string> receipt_caller(const Json* receipt) {
  // The type is checked at every level, so a receipt of another shape gives no caller instead of
  // an error. `{"actor":{"agent_id":"x"}}` gives x; a null actor or a numeric agent_id gives
  // nothing.
  if (receipt == nullptr || !receipt->is_object()) return std::nullopt;
  auto actor = receipt->find("actor");
  if (actor == receipt->end() || !actor->is_object()) return std::nullopt;
  auto agent = actor->find("agent_id");
  if (agent == actor->end() || !agent->is_string()) return std::nullopt;
  return agent->get<std::string>();
}

// A missing work item or checkpoint leaves nothing after its equals sign, as in `work=
// checkpoint=`, so every line has the same fields.
std::string session_line(const SessionRecord& s) {
  return fmt::format("{} {} agent={} work={} checkpoint={}", s.id, s.status, s.agent_id,
                     s.work_item_id.value_or(""), s.last_checkpoint_id.value_or(""));
}

}  // namespace

core::Status run_session_start(
    Frame& frame, const runtime::session::SessionStartArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionStart> handler) {
  // Before the project is read, so files the exchange pulls are read as they now stand.
  const std::optional<std::string> exchanged =
      workspace::session_start_exchange(workspace::project_directory(frame.globals.project));
  // The caller's expected revision is handed over at the opening, so a stale number is refused
  // before a session is started.
  KIV_TRY_ASSIGN(ProjectRead read,
                 open_refreshed_write(frame.globals.project, args.expected_revision,
                                      runtime::WritePurpose::Write, MissingDatabase::InitializeFirst));
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle project, project_handle(read));
  KIV_TRY_ASSIGN(store::sessions::StartedSession started,
                 handler(project, args, read.project.current_branch_id, std::nullopt));
  // This is the revision after the start, not the one the project was opened at: a start on a
  // project at 7 reports 8.
  const uint64_t revision = started.event.project_revision;
  Json out = read_envelope_json(read, revision);
  out["session"] = core::codec::to_json(started.session);
  out["claim"] = record_or_null(started.claim);
  out["event"] = event_view_json(started.event);
  std::string text = fmt::format("Session: {}\nAgent: {}\nClaim: {}\nRevision: {}", started.session.id,
                                 args.agent, started.claim ? started.claim->id : "none", revision);
  // The JSON key and the extra text line appear only if the exchange returned a message, so
  // readers of the output must treat `workspace_exchange` as optional.
  if (exchanged) {
    out["workspace_exchange"] = *exchanged;
    text += "\n" + *exchanged;
  }
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_session_list(
    Frame& frame, const runtime::session::SessionListArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionList> handler) {
  // The limit is not checked here. The handler refuses values outside its range, such as 0, so the
  // page arithmetic below runs only on limits it has accepted.
  const uint64_t limit = args.limit.value_or(runtime::session::kDefaultSessionListLimit);
  KIV_TRY_ASSIGN(ProjectRead read, open_held_read(frame.globals.project));
  // Every session of the project, not one client's.
  KIV_TRY_ASSIGN(
      std::vector<SessionRecord> sessions,
      handler(read.store, read.project.id,
              {.scope = runtime::session::AllSessions{.active_only = args.active}, .limit = limit}));
  // This comes after the rows are read and before they are printed, because the envelope labels
  // them with the revision held in `read`.
  KIV_TRY(verify_snapshot_revision(read));
  const uint64_t revision = read.project.project_revision;
  Json out = read_envelope_json(read, revision);
  Json listed = Json::array();
  std::vector<std::string> lines;
  for (const SessionRecord& session : sessions) {
    listed.push_back(core::codec::to_json(session));
    lines.push_back(session_line(session));
  }
  out["sessions"] = std::move(listed);
  out["limit"] = limit;
  // A full page is the only sign used, so this can be true with nothing left: exactly 20 sessions
  // under a limit of 20 also report that more may follow.
  const bool more = sessions.size() == limit;
  out["may_have_more"] = more;
  // A full page says that more may follow, and how to see them.
  std::string further;
  // The suggested limit is twice the current one, up to the maximum: 20 suggests 40, and 600
  // suggests 1000. At the maximum no larger limit can be offered, so only the short note remains.
  // `--active` is repeated so that the suggested command lists the same kind of sessions.
  if (more && limit < runtime::session::kMaxSessionListLimit)
    further = fmt::format("; more may follow: {} session list{} --limit {}", kiv_command(frame.globals),
                          args.active ? " --active" : "",
                          std::min<uint64_t>(limit * 2, runtime::session::kMaxSessionListLimit));
  else if (more)
    further = "; more may follow";
  const std::string text = fmt::format("Sessions: {} (limit {}){}\nRevision: {}\n{}", sessions.size(), limit,
                                       further, revision, fmt::join(lines, "\n"));
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_session_show(
    Frame& frame, const runtime::session::SessionShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionShow> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_held_read(frame.globals.project));
  // The handler returns the session's own latest checkpoint and the inherited one separately;
  // which of them counts is decided below.
  KIV_TRY_ASSIGN(
      runtime::session::SessionDetail detail,
      handler(read.store, read.project.id, args.id, runtime::session::InheritedCheckpoint::Handoff));
  KIV_TRY(verify_snapshot_revision(read));

  const uint64_t revision = read.project.project_revision;
  Json out = read_envelope_json(read, revision);
  runtime::session::add_session_detail_json(out, detail, revision);
  out["context_requires_refresh"] = true;

  const SessionRecord& session = detail.session;
  const std::optional<CheckpointRecord>& inherited = detail.inherited;
  // The latest checkpoint governs; a session that saved none continues from the one it was handed.
  const std::optional<CheckpointRecord>& governing = detail.latest ? detail.latest : inherited;
  // The receipt must be chosen by the same test as the checkpoint, or the text could pair one
  // checkpoint's next action with another's caller. If the latest checkpoint has no receipt, the
  // caller is "not declared"; the inherited receipt does not step in.
  const std::optional<Json>& governing_save = detail.latest ? detail.latest_save : detail.inherited_save;
  const std::optional<std::string> caller = receipt_caller(governing_save ? &*governing_save : nullptr);
  // Two different counters are printed. The project revision is the one to pass to the next
  // checkpoint, while the session revision belongs to this session's record alone. The agent label
  // comes from the session record, the checkpoint caller from the receipt, so the two may differ.
  const std::string text = fmt::format(
      "Session: {} ({})\nSession agent label: {} (not caller proof)\n"
      "Project revision (checkpoint --expected-project-revision): {}\nNext: {}\nOpen loops: {}\n"
      "Inherited checkpoint: {}\nIncomplete checkpoint attempts: {}\nSession revision: {}\n"
      "Checkpoint caller: {} (unverified)\n{}\nRefresh context before continuing work.",
      session.id, session.status, session.agent_id, revision,
      governing ? governing->next_action : "No checkpoint yet",
      governing ? fmt::format("{}", fmt::join(governing->open_loops, "; ")) : "",
      inherited ? inherited->id : "none", detail.attempts.incomplete_count, session.revision,
      caller.value_or("not declared"), kProgressWarning);
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_session_checkpoint(
    Frame& frame, const runtime::session::CheckpointArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionCheckpoint> handler) {
  KIV_TRY_ASSIGN(ProjectRead read,
                 open_refreshed_write(frame.globals.project, args.expected_revision,
                                      runtime::WritePurpose::Checkpoint, MissingDatabase::InitializeFirst));
  // Named by its id, the session is found by the id alone: the agent is then only the declared caller.
  runtime::session::Selection selection = args.selection;
  // Only this copy loses the agent; `args` keeps it for the save and for the printed caller. With
  // the agent left in, a session id given with another agent's name would fail as "not found"
  // instead of reaching the save, which refuses the differing caller.
  if (selection.session) selection.agent.reset();
  KIV_TRY_ASSIGN(SessionRecord session,
                 runtime::session::select_active_session(read.store, read.project, selection, args.work));
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle project, project_handle(read));
  // The handler gets the id of the session just selected together with the untouched arguments, so
  // it can still compare the declared caller with the session's agent.
  KIV_TRY_ASSIGN(runtime::session::SavedCheckpoint saved, handler(project, session.id, args));
  const CheckpointRecord& checkpoint = saved.checkpoint;
  Json& receipt = saved.receipt;

  // The saved event's revision already counts the whole save. As a save makes two writes, a
  // project at 7 reports 9.
  const uint64_t revision = saved.event.project_revision;
  Json out = read_envelope_json(read, revision);
  // `actor` points into the receipt, so its value has to be copied out before the receipt is moved
  // into the output below. A receipt without an actor gives null.
  auto actor = receipt.find("actor");
  out["actor"] = actor != receipt.end() ? *actor : Json(nullptr);
  out["checkpoint"] = core::codec::to_json(checkpoint);
  out["checkpoint_save"] = std::move(receipt);
  // The context hash is the caller's own statement and is not checked here, which these two fields
  // say outright.
  out["context_hash_basis"] = "caller_supplied_last_used_context";
  out["context_hash_verified"] = false;
  out["event"] = event_view_json(saved.event);
  out["save_status"] = "completed";
  out["warning"] = kProgressWarning;
  // This reads `args`, not the local selection, whose agent may have been cleared above.
  const std::string caller =
      args.selection.agent.value_or("not declared; use --agent, or session resume when changing agents");
  const std::string text = fmt::format(
      "Checkpoint: {}\nSession: {}\nNext: {}\nOpen loops: {}\nProject revision: {}\nCaller: {} "
      "(unverified)\n{}",
      checkpoint.id, session.id, checkpoint.next_action, fmt::join(checkpoint.open_loops, "; "), revision,
      caller, kProgressWarning);
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_session_end(
    Frame& frame, const runtime::session::EndArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SessionEnd> handler) {
  // Unlike start and checkpoint, this opening takes no expected revision; the number travels to
  // the handler inside `args`.
  KIV_TRY_ASSIGN(ProjectRead read,
                 open_project_write(frame.globals.project, MissingDatabase::InitializeFirst));
  // The selection is used whole, so an agent given along with a session id must match that session
  // or nothing is found.
  KIV_TRY_ASSIGN(SessionRecord session, runtime::session::select_active_session(read.store, read.project,
                                                                                args.selection, args.work));
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle project, project_handle(read));
  KIV_TRY_ASSIGN(runtime::session::EndedSession ended, handler(project, session.id, args));
  const uint64_t revision = ended.event.project_revision;
  // Both outputs use the same JSON value. A session that held no claims prints an empty list,
  // `[]`.
  const Json& closed = ended.closed_claim_ids;
  Json out = read_envelope_json(read, revision);
  out["session"] = core::codec::to_json(ended.session);
  out["closed_claim_ids"] = closed;
  out["event"] = event_view_json(ended.event);
  const std::string text = fmt::format("Session: {} ({})\nClosed claims: {}\nRevision: {}", ended.session.id,
                                       ended.session.status, core::json::compact(closed), revision);
  return emit_output(frame.out, out, text, frame.globals.json);
}

// clang-format off
}  // namespace kiv::cli::session
// clang-format on
