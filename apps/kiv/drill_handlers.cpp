/*
 * Answers the show and history commands: each opens a project read, passes it to the handler it
 * was given, and shapes the result into a JSON envelope plus a text form.
 * `verify_snapshot_revision` comes after the handler's read and before `emit_output`, so a failed
 * check returns without printing the result. The two history commands share one template and one
 * page printer, and differ only in operation and argument record.
 */
#include "kiv/drill_handlers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "kiv/history_records.hpp"
#include "kiv/session_handlers.hpp"
#include "kiv/source_maintenance.hpp"
#include "runtime/catalog/object_reads.hpp"
#include "runtime/events/event_reads.hpp"
#include "runtime/events/event_value.hpp"
#include "runtime/source_maintenance/source_operations.hpp"

namespace kiv::cli {
namespace {

using core::Json;

// The event's summary line of the text form.
std::string event_line(const store::events::EventRecord& event) {
  // An event at revision 12 gives a line starting with "r12". Only the summary passes through the
  // display screen; the other fields are printed as the record holds them.
  return fmt::format("r{} {} {} {} {}", event.project_revision, event.id, event.event_type, event.importance,
                     screen_display_text(event.summary));
}

// A text of at most 240 characters for display, or the withheld marker.
void screen_member(Json& object, const char* key) {
  auto found = object.find(key);
  // An absent key or a value that is not a string, such as a null summary, is left alone, so
  // callers need not check the record's shape first.
  if (found != object.end() && found->is_string()) {
    *found = screen_display_text(found->get_ref<const std::string&>());
  }
}

// The projected kind of an object kind; none for a checkpoint.
std::optional<core::EntityKind> projected_entity_kind(ObjectKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a kind is added.
  switch (kind) {
    case ObjectKind::Goal:
      return core::EntityKind::Goal;
    case ObjectKind::Plan:
      return core::EntityKind::Plan;
    case ObjectKind::Rule:
      return core::EntityKind::Rule;
    case ObjectKind::WorkItem:
      return core::EntityKind::WorkItem;
    case ObjectKind::Checkpoint:
      break;
  }
  return std::nullopt;
}

// Writes seven fixed fields under `object`, with the digest screened even when `full` is set.
// `full` adds its two members beside `object`, not inside it.
void add_checkpoint(const runtime::catalog::ShownCheckpoint& shown, bool full, Json& out) {
  const store::sessions::CheckpointRecord& checkpoint = shown.checkpoint;
  out["object"] = Json{{"context_hash", checkpoint.context_hash},
                       {"created_at", checkpoint.created_at},
                       {"digest", screen_display_text(checkpoint.digest)},
                       {"id", checkpoint.id},
                       {"project_revision", checkpoint.project_revision},
                       {"revision", checkpoint.revision},
                       {"session_id", checkpoint.session_id}};
  if (full) {
    out["checkpoint_save"] = shown.receipt;
    out["session_delta"] = record_or_null(shown.delta);
  }
}

// With `full` the stored record is copied whole and unscreened; otherwise a selected and screened
// subset takes its place.
void add_projected(const runtime::catalog::ShownProjected& shown, bool full, Json& out) {
  const Json& record = shown.row.record;
  Json object = Json::object();
  if (full) {
    object = record;
  } else {
    // A listed key that the record lacks stays absent instead of becoming null, and an unlisted
    // key is dropped: a record with id, title and body yields only id and title.
    for (const char* key : {"id", "external_key", "title", "revision", "status", "raw_status", "summary",
                            "text", "severity", "scope", "source_ref"}) {
      if (auto found = record.find(key); found != record.end()) object[key] = *found;
    }
    // Screening works on the copy, so the record in `shown` keeps its full texts.
    for (const char* key : {"title", "summary", "text"}) screen_member(object, key);
  }
  out["object"] = std::move(object);
}

// One page of the event log as `event history` and `source history` print it.
core::Status print_event_page(Frame& frame, ProjectRead& read, const store::catalog::EventPageQuery& query,
                              const store::catalog::EventPage& page) {
  // Both outputs are filled in one loop, so they hold the same events in the same order.
  Json events = Json::array();
  std::vector<std::string> lines;
  for (const store::events::EventRecord& event : page.events) {
    events.push_back(event_view_json(event));
    lines.push_back(event_line(event));
  }
  // The envelope carries the revision reported by the page itself, where the show commands use the
  // one the project was opened at.
  Json out = read_envelope_json(read, page.project_revision);
  out["query"] = history_query_json(query);
  out["events"] = std::move(events);
  // Without a further page the JSON member is null, while the text form leaves the line out.
  out["next_cursor"] = page.next_cursor ? core::codec::to_json(*page.next_cursor) : Json(nullptr);
  out["payloads_included"] = false;
  // The cursor is written in the codec's text form, the form from which `window_query` reads one
  // back.
  if (page.next_cursor) lines.push_back("next_cursor: " + core::codec::to_text(*page.next_cursor));
  KIV_TRY(verify_snapshot_revision(read));
  // A page with no events and no cursor joins to an empty text.
  return emit_output(frame.out, out, fmt::format("{}", fmt::join(lines, "\n")), frame.globals.json);
}

}  // namespace

core::Result<store::catalog::EventPageQuery> window_query(const HistoryWindow& window) {
  store::catalog::EventPageQuery query{.through_revision = window.through_revision,
                                       .after_revision = window.after_revision,
                                       .limit = window.limit};
  // A window without a cursor leaves the query's cursor at its default. A cursor is only decoded
  // here; it is not compared with the window's revision bounds.
  if (window.cursor) {
    KIV_TRY_ASSIGN(query.cursor, core::codec::read_text<store::catalog::EventCursor>(*window.cursor));
  }
  return query;
}

core::Status run_event_show(
    Frame& frame, const EventShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventShow> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_held_read(frame.globals.project));
  KIV_TRY_ASSIGN(runtime::events::ShownEvent shown, handler(opened_read(read), args));
  Json event;
  // The handler gives either a full record, converted here, or a summary that is already JSON. The
  // summary is moved out, so `shown.summary` must not be read after this branch.
  if (shown.record) {
    event = runtime::events::event_to_value(*shown.record);
  } else {
    event = std::move(shown.summary);
    // The summary form of the read commands: the project is the one opened.
    event.erase("project_id");
    // Only the summary form is screened; the full record keeps its summary as converted.
    screen_member(event, "summary");
  }
  Json out = read_envelope_json(read, read.project.project_revision);
  // Copied, not moved, because the text form below prints `event` again.
  out["event"] = event;
  out["payload_included"] = args.full;
  KIV_TRY(verify_snapshot_revision(read));
  return emit_output(frame.out, out, core::json::pretty(event), frame.globals.json);
}

namespace {

// A page of the log, of the whole project or of one source: the cursor window
// read before the project is opened, then the page the handler reads.
template <runtime::operations::Operation Op, class Args>
core::Status run_history_page(Frame& frame, const Args& args, runtime::operations::HandlerOf<Op> handler) {
  KIV_TRY_ASSIGN(store::catalog::EventPageQuery query, window_query(args.window));
  KIV_TRY_ASSIGN(ProjectRead read, open_held_read(frame.globals.project));
  // `query` is moved into the handler, so the printer must use `history.query`, the one that came
  // back with the page.
  KIV_TRY_ASSIGN(const runtime::events::EventHistory history,
                 handler(opened_read(read), args, std::move(query)));
  return print_event_page(frame, read, history.query, history.page);
}

}  // namespace

core::Status run_event_history(
    Frame& frame, const EventHistoryArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventHistory> handler) {
  // Only the operation is spelled out; the argument type is deduced from `args` and must have a
  // `window` member.
  return run_history_page<runtime::operations::Operation::EventHistory>(frame, args, handler);
}

core::Status run_source_show(
    Frame& frame, const SourceRead& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceShow> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_held_read(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::source_maintenance::ShownSource shown, handler(opened_read(read), args));
  const store::records::Source& source = shown.found.source;
  Json out = read_envelope_json(read, read.project.project_revision);
  out["source"] = core::codec::to_json(source);
  out["active"] = shown.found.active;
  // This repeats the option as given, while the content members below appear only if the handler
  // returned content.
  out["content_included"] = args.content;
  out["freshness_basis"] = "last_recorded_source_state";
  if (shown.content) {
    const runtime::source_maintenance::SourceContent& content = *shown.content;
    // A range from 10 to 20 gives [10, 20]; content without a range gives null, so the member is
    // present in both cases.
    out["lines"] = content.lines ? Json::array({content.lines->first, content.lines->last}) : Json(nullptr);
    out["content"] = content.text;
    out["content_locator"] = content.locator;
    // Nothing is compared here: the handler must return content only after checking its
    // fingerprint.
    out["content_fingerprint_verified"] = true;
  }
  KIV_TRY(verify_snapshot_revision(read));
  std::string text = fmt::format("{} {} r{} {}\n", source.id, source.domain, source.revision, source.locator);
  text += shown.content ? shown.content->text : std::string("Content omitted; use --content to read it.");
  return emit_output(frame.out, out, text, frame.globals.json);
}

core::Status run_source_history(
    Frame& frame, const SourceHistoryArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceHistory> handler) {
  return run_history_page<runtime::operations::Operation::SourceHistory>(frame, args, handler);
}

core::Status run_object_show(
    Frame& frame, const ObjectShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ObjectShow> handler) {
  // A goal is read from a refreshed snapshot unless `cached` is set. A checkpoint takes the held
  // read either way, so `cached` changes nothing for it.
  const bool refresh = !args.cached && args.kind != ObjectKind::Checkpoint;
  KIV_TRY_ASSIGN(ProjectRead read, refresh ? open_refreshed_snapshot(frame.globals.project)
                                           : open_held_read(frame.globals.project));
  // A checkpoint reaches the handler as an empty kind, so an empty kind must keep meaning a
  // checkpoint and not "any kind".
  KIV_TRY_ASSIGN(const auto shown, handler(opened_read(read), {.kind = projected_entity_kind(args.kind),
                                                               .reference = args.reference,
                                                               .full = args.full,
                                                               .entity_revision = args.entity_revision,
                                                               .max_bytes = args.max_bytes}));
  Json out = read_envelope_json(read, read.project.project_revision);
  // The other branch assumes the projected alternative; a third alternative in the variant would
  // make `std::get` throw there.
  if (const auto* checkpoint = std::get_if<runtime::catalog::ShownCheckpoint>(&shown)) {
    add_checkpoint(*checkpoint, args.full, out);
  } else {
    add_projected(std::get<runtime::catalog::ShownProjected>(shown), args.full, out);
  }
  out["content_included"] = args.full;
  KIV_TRY(verify_snapshot_revision(read));
  // The text form is `object` alone, so the save receipt and session delta of a full checkpoint
  // show up only in the JSON.
  return emit_output(frame.out, out, core::json::pretty(out["object"]), frame.globals.json);
}

}  // namespace kiv::cli
