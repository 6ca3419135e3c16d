/*
 * Runs session start, list, show, checkpoint and end. Each handler opens the project, calls the
 * store or the runtime facade, and builds both a JSON document and a text, of which emit_output is
 * told by the json flag which to print. List and show check the snapshot revision after their last
 * query and report the revision of the opened project. The three writing handlers pass the
 * caller's expected revision with the write and report the revision of the event it returned.
 */
#include "kiv/session_handlers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/workspace/workspace_session.hpp"
#include "kiv/workspace_command.hpp"
#include "runtime/facade/store_facade.hpp"
#include "runtime/session/session_selection.hpp"
#include "store/checkpoint/checkpoint_lookups.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/claims/claims.hpp"
#include "store/resume/session_lineage.hpp"
#include "store/sessions/handoff.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::cli {
namespace {

using core::Json;
using store::sessions::CheckpointRecord;
using store::sessions::SessionRecord;

// How many checkpoint attempts `session show` lists.
constexpr uint64_t kShownAttempts = 20;

// A payload member shown only when it is a text.
Json payload_text(const Json& payload, std::string_view key) {
  // Null stands for three cases: the payload is no object, the key is missing, or its value is not
  // a text. A number 5 gives null, not "5".
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? *it : Json(nullptr);
}

// The agent a checkpoint receipt names as its caller, if it names one.
std::optional<std::string> receipt_caller(const Json* receipt) {
  // The type is tested at each level before going deeper, so a receipt of another shape counts as
  // naming no caller and does not stop the command.
  if (receipt == nullptr || !receipt->is_object()) return std::nullopt;
  auto actor = receipt->find("actor");
  if (actor == receipt->end() || !actor->is_object()) return std::nullopt;
  auto agent = actor->find("agent_id");
  if (agent == actor->end() || !agent->is_string()) return std::nullopt;
  return agent->get<std::string>();
}

// The labels stay when a value is absent, so the columns keep their order: a session with no work
// item and no checkpoint ends in "work= checkpoint=".
std::string session_line(const SessionRecord& s) {
  return fmt::format("{} {} agent={} work={} checkpoint={}", s.id, s.status, s.agent_id,
                     s.work_item_id.value_or(""), s.last_checkpoint_id.value_or(""));
}

}  // namespace

// Works on the store and project id that read already holds, so the write goes to the same project
// that the envelope of the answer describes.
core::Result<runtime::facade::ProjectHandle> project_handle(ProjectRead& read) {
  return runtime::facade::open_project_by_id(read.store, read.project.id);
}

// Three ids come from the payload, where they may be missing; the branch, session and work item
// ids are fields of the record itself. Other payload members are not shown, so a caller that needs
// one, as session end does, must take it from the event.
Json event_view_json(const store::events::EventRecord& event) {
  return Json{{"artifact_id", payload_text(event.payload, "artifact_id")},
              {"branch_id", text_or_null(event.branch_id)},
              {"checkpoint_id", payload_text(event.payload, "checkpoint_id")},
              {"created_at", event.created_at},
              {"id", event.id},
              {"importance", event.importance},
              {"project_revision", event.project_revision},
              {"session_id", text_or_null(event.session_id)},
              {"source_id", payload_text(event.payload, "source_id")},
              {"summary", screen_display_text(event.summary)},
              {"type", event.event_type},
              {"work_item_id", text_or_null(event.work_item_id)}};
}

core::Status run_session_start(Frame& frame, const runtime::session::SessionStartArgs& args) {
  // Before the project is read, so files the exchange pulls are read as they now stand.
  const std::optional<std::string> exchanged =
      workspace::session_start_exchange(workspace::project_directory(frame.globals.project));
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(frame.globals.project, true));
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle project, project_handle(read));
  // The branch is the project's current one as just read; the arguments offer no way to choose
  // another.
  const store::sessions::SessionStartRequest request{.branch_id = read.project.current_branch_id,
                                                     .ttl_ms = args.ttl_ms,
                                                     .agent_id = args.agent,
                                                     .provider = args.provider,
                                                     .model = args.model,
                                                     .work = args.work,
                                                     .claim = args.claim};
  KIV_TRY_ASSIGN(store::sessions::StartedSession started,
                 runtime::facade::start_session(project, args.expected_revision, request));
  // read still holds the revision from before the write, so the event's own number is the one to
  // report.
  const uint64_t revision = started.event.project_revision;
  Json out = read_envelope_json(read, revision);
  out["session"] = core::codec::to_json(started.session);
  out["claim"] = record_or_null(started.claim);
  out["event"] = event_view_json(started.event);
  std::string text = fmt::format("Session: {}\nAgent: {}\nClaim: {}\nRevision: {}", started.session.id,
                                 args.agent, started.claim ? started.claim->id : "none", revision);
  // This key is missing when no exchange text came back, unlike claim, which is then present as
  // null.
  if (exchanged) {
    out["workspace_exchange"] = *exchanged;
    text += "\n" + *exchanged;
  }
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_session_list(Frame& frame, const runtime::session::SessionListArgs& args) {
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(frame.globals.project, false));
  // A limit past the listing's type is past its range too, and refused as such.
  const auto limit =
      static_cast<uint32_t>(std::min<uint64_t>(args.limit, std::numeric_limits<uint32_t>::max()));
  // A plain cast would wrap: 4294967297 would become 1 and pass as a small limit, while the clamp
  // turns it into 4294967295.
  KIV_TRY_ASSIGN(std::vector<SessionRecord> sessions,
                 store::sessions::list_sessions(read.store, read.project.id, args.active, limit));
  // The check has to follow the query and precede the output. Placed earlier, it would miss a
  // change made while the rows were being read, and they would be shown under a revision they do
  // not belong to.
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
  // The limit is repeated as the caller gave it, not as clamped for the query.
  out["limit"] = args.limit;
  // A full page is only a hint: with limit 20, 20 rows may or may not be followed by more, while
  // 19 rows mean that the list is complete.
  out["may_have_more"] = sessions.size() == args.limit;
  // With no sessions the join is empty and the text ends after the revision line.
  const std::string text = fmt::format("Sessions: {} (limit {})\nRevision: {}\n{}", sessions.size(),
                                       args.limit, revision, fmt::join(lines, "\n"));
  return emit_output(frame.out, out, text, frame.globals.json);
}

// Collects the session and everything tied to it first, then verifies the snapshot, and only then
// builds the answer. A new query belongs before the verification, or its rows could come from a
// later state than the revision shown.
core::Status run_session_show(Frame& frame, const runtime::session::SessionShowArgs& args) {
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(frame.globals.project, false));
  const std::string& project_id = read.project.id;
  // Loaded first because the result is not optional: an id without a session ends the command
  // here, and the queries below use the id of the loaded record.
  KIV_TRY_ASSIGN(SessionRecord session, store::sessions::load_session(read.store, project_id, args.id));
  KIV_TRY_ASSIGN(std::optional<CheckpointRecord> latest,
                 store::checkpoint::latest_session_checkpoint(read.store, project_id, session.id));
  // Kept apart from the session's own checkpoint, since a session may have both, one of them or
  // neither.
  KIV_TRY_ASSIGN(std::optional<CheckpointRecord> inherited,
                 store::sessions::received_handoff_checkpoint(read.store, project_id, session.id));
  KIV_TRY_ASSIGN(std::vector<store::records::ClaimRecord> claims,
                 store::claims::list_session_claims(read.store, project_id, session.id));
  KIV_TRY_ASSIGN(std::optional<SessionRecord> successor,
                 store::resume::session_resumed_successor(read.store, project_id, session.id));
  KIV_TRY_ASSIGN(
      store::checkpoint_save::CheckpointAttemptWindow attempts,
      store::checkpoint_save::list_checkpoint_attempts(read.store, project_id, session.id, kShownAttempts));
  // Receipts are loaded only for checkpoints that exist. One that fails to load fails the whole
  // command; the checkpoint is not shown without it.
  std::optional<Json> latest_save;
  std::optional<Json> inherited_save;
  if (latest) {
    KIV_TRY_ASSIGN(latest_save,
                   store::checkpoint_save::load_checkpoint_receipt(read.store, project_id, latest->id));
  }
  if (inherited) {
    KIV_TRY_ASSIGN(inherited_save,
                   store::checkpoint_save::load_checkpoint_receipt(read.store, project_id, inherited->id));
  }
  KIV_TRY(verify_snapshot_revision(read));

  const uint64_t revision = read.project.project_revision;
  Json out = read_envelope_json(read, revision);
  out["session"] = core::codec::to_json(session);
  out["checkpoint"] = record_or_null(latest);
  out["inherited_checkpoint"] = record_or_null(inherited);
  Json claim_list = Json::array();
  for (const auto& claim : claims) claim_list.push_back(core::codec::to_json(claim));
  out["claims"] = std::move(claim_list);
  out["resumed_successor"] = record_or_null(successor);
  out["checkpoint_saves"] = runtime::session::checkpoint_attempts_json(attempts);
  // The JSON gives both receipts side by side, each null when its checkpoint is absent. Only the
  // text below settles on one of them.
  out["checkpoint_save"] = latest_save ? *latest_save : Json(nullptr);
  out["inherited_checkpoint_save"] = inherited_save ? *inherited_save : Json(nullptr);
  out["context_requires_refresh"] = true;
  // A checkpoint is written against the project's revision, not the session's. Both numbers appear
  // in the text, so the JSON spells out which option takes which value.
  out["checkpoint_write_revision"] =
      Json{{"cli_option", "--expected-project-revision"}, {"scope", "project"}, {"value", revision}};

  // The latest checkpoint governs; a session that saved none continues from the one it was handed.
  const std::optional<CheckpointRecord>& governing = latest ? latest : inherited;
  // Chosen by the same test as the checkpoint above, so the caller shown belongs to the next
  // action shown. A session that saved C2 and was handed C1 prints the next action, open loops and
  // caller of C2, and names C1 only on the inherited line.
  const std::optional<Json>& governing_save = latest ? latest_save : inherited_save;
  const std::optional<std::string> caller = receipt_caller(governing_save ? &*governing_save : nullptr);
  // The agent label comes from the session record and the caller from the checkpoint receipt. The
  // two may differ, and the text marks neither as proven.
  const std::string text = fmt::format(
      "Session: {} ({})\nSession agent label: {} (not caller proof)\n"
      "Project revision (checkpoint --expected-project-revision): {}\nNext: {}\nOpen loops: {}\n"
      "Inherited checkpoint: {}\nIncomplete checkpoint attempts: {}\nSession revision: {}\n"
      "Checkpoint caller: {} (unverified)\n{}\nRefresh context before continuing work.",
      session.id, session.status, session.agent_id, revision,
      governing ? governing->next_action : "No checkpoint yet",
      governing ? fmt::format("{}", fmt::join(governing->open_loops, "; ")) : "",
      inherited ? inherited->id : "none", attempts.incomplete_count, session.revision,
      caller.value_or("not declared"), kProgressWarning);
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_session_checkpoint(Frame& frame, const runtime::session::CheckpointArgs& args) {
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(frame.globals.project, true));
  // Named by its id, the session is found by the id alone: the agent is then only the declared caller.
  runtime::session::Selection selection = args.selection;
  // Only the copy loses its agent, because args.selection.agent is still needed for the save.
  // Naming session S1 with agent bob selects S1 whatever its own agent is, and records bob as the
  // declared caller.
  if (selection.session) selection.agent.reset();
  KIV_TRY_ASSIGN(SessionRecord session,
                 runtime::session::select_active_session(read.store, read.project, selection, args.work));
  const store::checkpoint::CheckpointDraft draft{.context_hash = args.context_hash,
                                                 .digest = args.digest,
                                                 .next_action = args.next_action,
                                                 .open_loops = args.open_loop,
                                                 .changed_entities = args.changed_entity};
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle project, project_handle(read));
  // The agent is taken from args and not from the copy, where it may have been cleared.
  KIV_TRY_ASSIGN(auto saved, runtime::facade::create_checkpoint(project, args.expected_revision, session.id,
                                                                draft, args.selection.agent));
  const CheckpointRecord& checkpoint = saved.value;
  // Read back from the store after the save, so an error here does not mean that no checkpoint was
  // written.
  KIV_TRY_ASSIGN(Json receipt,
                 store::checkpoint_save::load_checkpoint_receipt(read.store, read.project.id, checkpoint.id));

  const uint64_t revision = saved.event.project_revision;
  Json out = read_envelope_json(read, revision);
  // Copied out before the receipt is moved into the answer below; reversing the two would look for
  // the actor in a moved-from value.
  auto actor = receipt.find("actor");
  out["actor"] = actor != receipt.end() ? *actor : Json(nullptr);
  out["checkpoint"] = core::codec::to_json(checkpoint);
  out["checkpoint_save"] = std::move(receipt);
  // The context hash is stored as the caller gave it and is not compared with anything here, so
  // the answer states both its origin and that it is unverified.
  out["context_hash_basis"] = "caller_supplied_last_used_context";
  out["context_hash_verified"] = false;
  out["event"] = event_view_json(saved.event);
  out["save_status"] = "completed";
  out["warning"] = kProgressWarning;
  const std::string caller =
      args.selection.agent.value_or("not declared; use --agent, or session resume when changing agents");
  const std::string text = fmt::format(
      "Checkpoint: {}\nSession: {}\nNext: {}\nOpen loops: {}\nProject revision: {}\nCaller: {} "
      "(unverified)\n{}",
      checkpoint.id, session.id, checkpoint.next_action, fmt::join(checkpoint.open_loops, "; "), revision,
      caller, kProgressWarning);
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_session_end(Frame& frame, const runtime::session::EndArgs& args) {
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(frame.globals.project, false));
  // Unlike checkpoint, the selection is passed on unchanged, so an agent given together with a
  // session id takes part in the choice.
  KIV_TRY_ASSIGN(SessionRecord session, runtime::session::select_active_session(read.store, read.project,
                                                                                args.selection, args.work));
  KIV_TRY_ASSIGN(runtime::facade::ProjectHandle project, project_handle(read));
  KIV_TRY_ASSIGN(store::sessions::EndedSession ended,
                 runtime::facade::end_session(project, args.expected_revision, session.id, args.outcome));
  const uint64_t revision = ended.event.project_revision;
  // Stays null when the event's payload does not list the closed claims, which differs from an
  // empty list: the text then shows null and not [].
  Json closed = nullptr;
  if (ended.event.payload.is_object()) {
    auto ids = ended.event.payload.find("closed_claim_ids");
    if (ids != ended.event.payload.end()) closed = *ids;
  }
  Json out = read_envelope_json(read, revision);
  // Uses the record the write returned; the one selected above was loaded before the end and still
  // carries the old status.
  out["session"] = core::codec::to_json(ended.session);
  out["closed_claim_ids"] = closed;
  out["event"] = event_view_json(ended.event);
  const std::string text = fmt::format("Session: {} ({})\nClosed claims: {}\nRevision: {}", ended.session.id,
                                       ended.session.status, core::json::compact(closed), revision);
  return emit_output(frame.out, out, text, frame.globals.json);
}

}  // namespace kiv::cli
