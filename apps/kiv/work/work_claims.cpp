/*
 * Runs the claim, release, hand-off and history commands on an opened project and prints each
 * answer as text or JSON. The three that write share a path: `open_for_session` opens the project
 * and finds the acting session, `project_handle` turns the read into what the operation's handler
 * takes, and the handler's result is rendered. History selects no session and works on a held
 * read. A failed step returns at once, so an answer is printed only after the handler succeeded.
 * Revisions in the output are those the handler reports, not the one the project had when it was
 * opened.
 */
#include "kiv/work/work_claims.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "kiv/common/event_view.hpp"
#include "kiv/common/project_handle.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/facade/store_facade.hpp"
#include "runtime/session/session_selection.hpp"
#include "runtime/session/work_history.hpp"
#include "store/sessions/handoff.hpp"

namespace kiv::cli::inline work {
namespace {

using core::Json;
using runtime::operations::HandlerOf;
using runtime::operations::Operation;
using store::sessions::SessionRecord;

// The project as the command read it and the session the command acts for.
struct ClaimContext {
  // Needed past the handler call as well: the JSON envelope is built from it after the write.
  ProjectRead read;
  SessionRecord session;
};

// A claim opens the sources refreshed at its revision, as the claim tool
// does; a release or a hand-off gives back what the session holds, so it
// needs no fresh sources.
core::Result<ClaimContext> open_for_session(Frame& frame, std::optional<uint64_t> refreshed_at,
                                            const runtime::session::Selection& selection,
                                            const std::string& work) {
  // A given revision chooses the refreshing open, and only `run_work_claim` passes one. Either way
  // a missing database is treated as `InitializeFirst`.
  KIV_TRY_ASSIGN(ProjectRead read,
                 refreshed_at
                     ? open_refreshed_write(frame.globals.project, *refreshed_at,
                                            runtime::WritePurpose::Write, MissingDatabase::InitializeFirst)
                     : open_project_write(frame.globals.project, MissingDatabase::InitializeFirst));
  // Selected from the store and project just opened, so for a claim a failed refresh is reported
  // before any problem with the session.
  KIV_TRY_ASSIGN(SessionRecord session,
                 runtime::session::select_active_session(read.store, read.project, selection, work));
  return ClaimContext{std::move(read), std::move(session)};
}

// The receiver and the transferred claim are optional and become null when absent, so an answer
// has the same five keys with or without a receiver.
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
  // Takes the revision of the event this write recorded: a project read at 7 whose claim is
  // recorded at 8 is reported at 8.
  Json out = read_envelope_json(read, w.event.project_revision);
  out["claim"] = core::codec::to_json(w.value);
  out["event"] = event_view_json(w.event);
  return out;
}

}  // namespace

// The expected revision is used twice, to open the refreshed sources and again by the handler. The
// TTL is passed on as given, so a zero is refused by the handler and not here.
core::Status run_work_claim(Frame& frame, const runtime::session::ClaimArgs& args,
                            HandlerOf<Operation::WorkClaim> handler) {
  KIV_TRY_ASSIGN(ClaimContext context,
                 open_for_session(frame, args.expected_revision, args.selection, args.work));
  KIV_TRY_ASSIGN(auto project, project_handle(context.read));
  KIV_TRY_ASSIGN(auto claimed, handler(project, args.expected_revision, context.session.id, args.ttl_ms));
  const std::string text = fmt::format("Claim: {}\nSession: {}\nRevision: {}", claimed.value.id,
                                       context.session.id, claimed.event.project_revision);
  return emit_output(frame.out, claim_write_json(context.read, claimed), text, frame.globals.json);
}

// Opening with no revision skips the refresh; the expected revision first matters in the handler.
core::Status run_work_release(Frame& frame, const runtime::session::ReleaseArgs& args,
                              HandlerOf<Operation::WorkRelease> handler) {
  KIV_TRY_ASSIGN(ClaimContext context, open_for_session(frame, std::nullopt, args.selection, args.work));
  KIV_TRY_ASSIGN(auto project, project_handle(context.read));
  KIV_TRY_ASSIGN(auto released, handler(project, args.expected_revision, context.session.id, args.claim));
  // The status is printed because it is not fixed: a claim given back after its expiry comes out
  // as `expired`, not `released`.
  const std::string text = fmt::format("Claim: {} ({})\nRevision: {}", released.value.id,
                                       released.value.status, released.event.project_revision);
  return emit_output(frame.out, claim_write_json(context.read, released), text, frame.globals.json);
}

// `to_session` is passed on as it came, and its absence means a hand-off to nobody in particular.
// Whether one took place with a receiver is then read from the result, not from the arguments.
core::Status run_work_handoff(Frame& frame, const runtime::session::HandoffArgs& args,
                              HandlerOf<Operation::WorkHandoff> handler) {
  KIV_TRY_ASSIGN(ClaimContext context, open_for_session(frame, std::nullopt, args.selection, args.work));
  KIV_TRY_ASSIGN(auto project, project_handle(context.read));
  KIV_TRY_ASSIGN(store::sessions::HandoffResult handed,
                 handler(project, args.expected_revision, context.session.id, args.to_session, args.ttl_ms));
  // Refers into `handed`, which must stay alive until the text below is built.
  const store::sessions::ClaimTransfer& transfer = handed.transfer;
  const uint64_t revision = handed.event.project_revision;
  Json out = read_envelope_json(context.read, revision);
  out["handoff"] = handoff_json(transfer);
  // A constant, set with or without a receiver; it is not worked out from the result.
  out["context_requires_refresh"] = true;
  out["event"] = event_view_json(handed.event);
  const std::string receiver =
      transfer.to_session ? transfer.to_session->id : std::string("unassigned; claim released");
  // Open loops share one line: "tests" and "docs" print as `tests; docs`, and an empty list leaves
  // nothing after the label.
  const std::string text = fmt::format(
      "Handoff: {} -> {}\nCheckpoint: {}\nNext: {}\nOpen loops: {}\nTransferred claim: {}\nRevision: {}",
      transfer.from_session.id, receiver, transfer.checkpoint.id, transfer.checkpoint.next_action,
      fmt::join(transfer.checkpoint.open_loops, "; "),
      transfer.transferred_claim ? transfer.transferred_claim->id : std::string("none"), revision);
  return emit_output(frame.out, out, text, frame.globals.json);
}

// The limit, the cursor and `after_revision` go to the handler unchecked, so a bad paging argument
// is its error to report.
core::Status run_work_history(Frame& frame, const runtime::session::HistoryArgs& args,
                              HandlerOf<Operation::WorkHistory> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_held_read(frame.globals.project));
  KIV_TRY_ASSIGN(runtime::session::WorkHistoryPage page, handler(opened_read(read), args));

  Json events = Json::array();
  // The loop below fills the text lines and the JSON array together, in the page's order. A page
  // without events still prints these two lines and the cursor line.
  std::vector<std::string> lines = {fmt::format("Work: {}", args.work),
                                    fmt::format("Revision: {}", page.project_revision)};
  for (const auto& event : page.events) {
    events.push_back(event_view_json(event));
    lines.push_back(fmt::format("{} r{} {} {}", event.id, event.project_revision, event.event_type,
                                screen_display_text(event.summary)));
  }
  // Both formats use this value. The text shows it as compact JSON, which is the form the next
  // call accepts as its cursor; null marks the last page.
  const Json next = page.next_cursor ? core::codec::to_json(*page.next_cursor) : Json(nullptr);
  lines.push_back("Next cursor: " + core::json::compact(next));
  Json out = read_envelope_json(read, page.project_revision);
  out["work"] = args.work;
  out["events"] = std::move(events);
  out["next_cursor"] = next;
  return emit_output(frame.out, out, fmt::format("{}", fmt::join(lines, "\n")), frame.globals.json);
}

// clang-format off
}  // namespace kiv::cli::work
// clang-format on
