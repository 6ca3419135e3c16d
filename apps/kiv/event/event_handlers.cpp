/*
 * Carries out the event commands: each one opens the project, calls the operation handler it was
 * given and prints the result as JSON or text. Append opens the project for writing, then reads
 * the payload file and stores the event. Show reads one event and checks the project's revision
 * before it prints, and history leaves the paging to run_history_page. A failing step returns its
 * error at once, so the output comes last.
 */
#include "kiv/event/event_handlers.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/json/reader.hpp"
#include "kiv/common/event_view.hpp"
#include "kiv/common/history_page.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/events/caller_event.hpp"
#include "runtime/events/event_reads.hpp"
#include "runtime/events/event_value.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::cli::inline event {

using core::Json;

namespace {

using core::Json;

// The payload file's JSON value, or an empty object without one. Its shape is
// the store's to judge.
core::Result<core::Json> read_payload(const std::filesystem::path& root,
                                      const std::optional<std::string>& file) {
  if (!file) return core::Json::object();
  // An absolute path replaces the root.
  KIV_TRY_ASSIGN(const std::string bytes,
                 source::access::read_input_file(root / *file, runtime::events::kMaxPayloadFileBytes,
                                                 root / ".kiv" / "state.db"));
  auto value = core::json::parse(bytes);
  // Only parse failures get this prefix, which tells the user that the payload is at fault and not
  // another argument. A file that cannot be read returns the reader's own error.
  if (!value) return core::fail(core::Error::invalid_input("event payload: " + value.error().text));
  return std::move(*value);
}

}  // namespace

core::Status run_event_append(
    Frame& frame, const runtime::events::AppendEventInput& input,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventAppend> handler) {
  // The project comes first because its root is needed to resolve a relative payload path. The
  // expected revision is passed here and again to the handler below.
  KIV_TRY_ASSIGN(ProjectRead read, open_refreshed_write(frame.globals.project, input.expected_revision));
  const std::string& project_id = read.project.id;
  KIV_TRY_ASSIGN(core::Json payload, read_payload(read.root, input.payload_file));

  KIV_TRY_ASSIGN(const store::events::EventRecord appended,
                 handler(read.store, project_id, input.expected_revision,
                         runtime::events::caller_event(input, std::move(payload))));

  // The envelope takes its revision from the appended event, because the project data in read was
  // loaded before the append.
  core::Json value = read_envelope_json(read, appended.project_revision);
  value["event"] = runtime::events::event_to_value(appended);
  const std::string text =
      fmt::format("Event: {} ({})\nSummary: {}\nRevision: {}", appended.id, appended.event_type,
                  screen_display_text(appended.summary), appended.project_revision);
  return emit_output(frame.out, value, text, frame.globals.json);
}

core::Status run_event_show(
    Frame& frame, const EventShowArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventShow> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_held_read(frame.globals.project));
  KIV_TRY_ASSIGN(runtime::events::ShownEvent shown, handler(opened_read(read), args));
  core::Json event;
  // The handler answers in one of two forms: a full record, or a ready JSON summary when record is
  // unset.
  if (shown.record) {
    event = runtime::events::event_to_value(*shown.record);
  } else {
    event = std::move(shown.summary);
    // The summary form of the read commands: the project is the one opened.
    event.erase("project_id");
    // The member is changed inside event, which feeds both the JSON answer and the text form, so
    // both show the same summary.
    screen_member(event, "summary");
  }
  core::Json out = read_envelope_json(read, read.project.project_revision);
  // This copies the event, since the text form prints it again below.
  out["event"] = event;
  out["payload_included"] = args.full;
  // The check has to follow the handler's read and precede the output, so that a failed check
  // leaves nothing printed.
  KIV_TRY(verify_snapshot_revision(read));
  return emit_output(frame.out, out, core::json::pretty(event), frame.globals.json);
}

core::Status run_event_history(
    Frame& frame, const EventHistoryArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventHistory> handler) {
  return run_history_page<runtime::operations::Operation::EventHistory>(frame, args, handler);
}

// clang-format off
}  // namespace kiv::cli::event
// clang-format on
