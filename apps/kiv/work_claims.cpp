/*
 * Runs four commands on a work item: taking a claim, giving it up, handing the work on and listing
 * past events. The three that write open the project, select the acting session from that read,
 * make one runtime call with the caller's expected revision, and print the result as JSON or text.
 * Listing events needs no acting session, so it goes from the read straight to a paged query. A
 * failing step ends the command with its error before anything is printed.
 */
#include "kiv/work_claims.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/session_handlers.hpp"
#include "runtime/facade/store_facade.hpp"
#include "runtime/session/session_selection.hpp"
#include "store/catalog/event_page.hpp"
#include "store/sessions/handoff.hpp"
#include "store/sessions/session_lookups.hpp"

namespace kiv::cli {
namespace {

using core::Json;
using runtime::session::HistoryCursor;
using store::sessions::SessionRecord;

// The project as the command read it and the session the command acts for.
struct ClaimContext {
  ProjectRead read;
  SessionRecord session;
};

// Opens the project, then picks the session from that same read, so both halves of the context
// describe one view of the store. If either step fails, its error is returned and no context
// exists.
core::Result<ClaimContext> open_for_session(Frame& frame, bool refresh,
                                            const runtime::session::Selection& selection,
                                            const std::string& work) {
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(frame.globals.project, refresh));
  KIV_TRY_ASSIGN(SessionRecord session,
                 runtime::session::select_active_session(read.store, read.project, selection, work));
  // The read is moved only now, after the selection above has finished using its store and
  // project.
  return ClaimContext{std::move(read), std::move(session)};
}

// The receiving session and the transferred claim may be absent. Their keys stay in the object as
// null, so a consumer finds the same five keys after every handoff.
Json handoff_json(const store::sessions::ClaimTransfer& transfer) {
  return Json{{"checkpoint", core::codec::to_json(transfer.checkpoint)},
              {"closed_claim_ids", transfer.closed_claim_ids},
              {"from_session", core::codec::to_json(transfer.from_session)},
              {"to_session", record_or_null(transfer.to_session)},
              {"transferred_claim", record_or_null(transfer.transferred_claim)}};
}

// The claim and the event of a claim write, as `claim` and `release` print them.
Json claim_write_json(const ProjectRead& read,
                      const store::events::WriteResult<store::records::ClaimRecord>& w) {
  // The read was opened before the write, so its own revision can be behind. The envelope takes
  // the revision from the write's event instead.
  Json out = read_envelope_json(read, w.event.project_revision);
  out["claim"] = core::codec::to_json(w.value);
  out["event"] = event_view_json(w.event);
  return out;
}

// Turns the cursor a caller hands in into the one the store pages by. Both types carry the same
// four values but in a different field order, and designated initialisers must follow the order of
// declaration.
store::catalog::EventCursor store_cursor(HistoryCursor cursor) {
  return {.project_id = std::move(cursor.project_id),
          .project_revision = cursor.project_revision,
          .created_at = cursor.created_at,
          .event_id = std::move(cursor.event_id)};
}

// The way back, for printing. A field added to the cursors must be carried in both conversions, or
// it would be lost between one page and the next.
HistoryCursor history_cursor(store::catalog::EventCursor cursor) {
  return {.created_at = cursor.created_at,
          .event_id = std::move(cursor.event_id),
          .project_id = std::move(cursor.project_id),
          .project_revision = cursor.project_revision};
}

}  // namespace

core::Status run_work_claim(Frame& frame, const runtime::session::ClaimArgs& args) {
  // The true asks for a source refresh. It happens while the project is opened, so a failure there
  // returns before a claim is attempted.
  KIV_TRY_ASSIGN(ClaimContext context, open_for_session(frame, true, args.selection, args.work));
  KIV_TRY_ASSIGN(auto project, project_handle(context.read));
  KIV_TRY_ASSIGN(auto claimed, runtime::facade::claim_work(project, args.expected_revision,
                                                           context.session.id, args.ttl_ms));
  const std::string text = fmt::format("Claim: {}\nSession: {}\nRevision: {}", claimed.value.id,
                                       context.session.id, claimed.event.project_revision);
  return emit_output(frame.out, claim_write_json(context.read, claimed), text, frame.globals.json);
}

core::Status run_work_release(Frame& frame, const runtime::session::ReleaseArgs& args) {
  KIV_TRY_ASSIGN(ClaimContext context, open_for_session(frame, false, args.selection, args.work));
  KIV_TRY_ASSIGN(auto project, project_handle(context.read));
  KIV_TRY_ASSIGN(auto released, runtime::facade::release_claim(project, args.expected_revision,
                                                               context.session.id, args.claim));
  const std::string text = fmt::format("Claim: {} ({})\nRevision: {}", released.value.id,
                                       released.value.status, released.event.project_revision);
  return emit_output(frame.out, claim_write_json(context.read, released), text, frame.globals.json);
}

core::Status run_work_handoff(Frame& frame, const runtime::session::HandoffArgs& args) {
  KIV_TRY_ASSIGN(ClaimContext context, open_for_session(frame, false, args.selection, args.work));
  KIV_TRY_ASSIGN(auto project, project_handle(context.read));
  KIV_TRY_ASSIGN(store::sessions::HandoffResult handed,
                 runtime::facade::hand_off_work(project, args.expected_revision, context.session.id,
                                                args.to_session, args.ttl_ms));
  // A reference into handed, which must stay alive until the output is written.
  const store::sessions::ClaimTransfer& transfer = handed.transfer;
  const uint64_t revision = handed.event.project_revision;
  Json out = read_envelope_json(context.read, revision);
  out["handoff"] = handoff_json(transfer);
  // Set for every handoff, whether or not a session received the work.
  out["context_requires_refresh"] = true;
  out["event"] = event_view_json(handed.event);
  const std::string receiver =
      transfer.to_session ? transfer.to_session->id : std::string("unassigned; claim released");
  const std::string text = fmt::format(
      "Handoff: {} -> {}\nCheckpoint: {}\nNext: {}\nOpen loops: {}\nTransferred claim: {}\nRevision: {}",
      transfer.from_session.id, receiver, transfer.checkpoint.id, transfer.checkpoint.next_action,
      fmt::join(transfer.checkpoint.open_loops, "; "),
      transfer.transferred_claim ? transfer.transferred_claim->id : std::string("none"), revision);
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_work_history(Frame& frame, const runtime::session::HistoryArgs& args) {
  KIV_TRY_ASSIGN(ProjectRead read, open_project_read(frame.globals.project, false));
  KIV_TRY_ASSIGN(std::string work_item_id,
                 store::sessions::find_work_id_by_key(read.store, read.project.id, args.work));
  std::optional<store::catalog::EventCursor> cursor;
  if (args.cursor) {
    // Text that does not read as a cursor ends the command here, before the query. Without an
    // argument the cursor stays empty.
    KIV_TRY_ASSIGN(HistoryCursor given, core::codec::read_text<HistoryCursor>(*args.cursor));
    cursor = store_cursor(std::move(given));
  }
  using store::catalog::BranchFilter;
  const std::optional<std::string>& branch = read.project.current_branch_id;
  // The branch is settled in order: all_branches wins, then the project's current branch, then
  // main when no branch is current. With current branch b2 the page covers b2 unless all_branches
  // is set. The session only filters events; it need not be selected as the acting one.
  store::catalog::EventPageQuery query{
      .work_item_id = std::move(work_item_id),
      .session_id = args.session,
      .cursor = std::move(cursor),
      .branch = args.all_branches ? BranchFilter::any()
                : branch          ? BranchFilter::branch(*branch)
                                  : BranchFilter::main(),
      .event_type = args.event_type,
      .after_revision = args.after_revision,
      .limit = args.limit,
  };
  KIV_TRY_ASSIGN(store::catalog::EventPage page,
                 store::catalog::list_events_entry(read.store, read.project.id, query));

  Json events = Json::array();
  std::vector<std::string> lines = {fmt::format("Work: {}", args.work),
                                    fmt::format("Revision: {}", page.project_revision)};
  for (const auto& event : page.events) {
    events.push_back(event_view_json(event));
    lines.push_back(fmt::format("{} r{} {} {}", event.id, event.project_revision, event.event_type,
                                screen_display_text(event.summary)));
  }
  // With no further page both outputs show null. Otherwise the printed text is the JSON of a
  // HistoryCursor, the type args.cursor is read as, so it can be passed back to fetch the next
  // page.
  const Json next =
      page.next_cursor ? core::codec::to_json(history_cursor(std::move(*page.next_cursor))) : Json(nullptr);
  lines.push_back("Next cursor: " + core::json::compact(next));
  // The envelope takes the page's revision, so it agrees with the Revision line of the text.
  Json out = read_envelope_json(read, page.project_revision);
  out["work"] = args.work;
  out["events"] = std::move(events);
  out["next_cursor"] = next;
  return emit_output(frame.out, out, fmt::format("{}", fmt::join(lines, "\n")), frame.globals.json);
}

}  // namespace kiv::cli
