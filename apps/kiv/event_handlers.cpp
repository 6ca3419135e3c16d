/*
 * Appends one event given on the command line. The project is opened for writing with a refresh,
 * the optional payload file is read relative to its root, and the handler stores the event, which
 * is then printed. Each step returns its error at once, so a bad payload file stops the command
 * before the handler is called.
 */
#include "kiv/event_handlers.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/json/reader.hpp"
#include "kiv/drill_handlers.hpp"
#include "kiv/event_command.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/events/caller_event.hpp"
#include "runtime/events/event_value.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::cli {
namespace {

// The payload file's JSON value, or an empty object without one. Its shape is
// the store's to judge.
core::Result<core::Json> read_payload(const std::filesystem::path& root,
                                      const std::optional<std::string>& file) {
  // Only a missing option gives the empty object. An empty file is still handed to the parser.
  if (!file) return core::Json::object();
  // An absolute path replaces the root.
  KIV_TRY_ASSIGN(const std::string bytes,
                 source::access::read_input_file(root / *file, runtime::events::kMaxPayloadFileBytes));
  auto value = core::json::parse(bytes);
  if (!value) return core::fail(core::Error::invalid_input("event payload: " + value.error().text));
  return std::move(*value);
}

}  // namespace

core::Status run_event_append(
    Frame& frame, const runtime::events::AppendEventInput& input,
    runtime::operations::HandlerOf<runtime::operations::Operation::EventAppend> handler) {
  KIV_TRY_ASSIGN(ProjectRead read, open_refreshed_write(frame.globals.project, input.expected_revision));
  const std::string& project_id = read.project.id;
  // In the input, payload is the path of a file; the payload passed to the handler below is the
  // JSON value read from it.
  KIV_TRY_ASSIGN(core::Json payload, read_payload(read.root, input.payload));

  // The parsed payload is moved because it is not needed again, while the other fields come from
  // the const input.
  KIV_TRY_ASSIGN(const store::events::EventRecord appended,
                 handler(read.store, project_id, input.expected_revision,
                         {.work = input.work,
                          .session = input.session,
                          .branch = input.branch,
                          .event_type = input.event_type,
                          .importance = input.importance,
                          .summary = input.summary,
                          .payload = std::move(payload)}));

  // Uses the revision that came back with the event, as read still holds the project as it was
  // opened.
  core::Json value = read_envelope_json(read, appended.project_revision);
  value["event"] = runtime::events::event_to_value(appended);
  const std::string text =
      fmt::format("Event: {} ({})\nSummary: {}\nRevision: {}", appended.id, appended.event_type,
                  screen_display_text(appended.summary), appended.project_revision);
  return emit_output(frame.out, value, text, frame.globals.json);
}

}  // namespace kiv::cli
