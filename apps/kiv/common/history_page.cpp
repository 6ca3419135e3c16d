/*
 * Turns a history window into an event query and prints the page that answers it. window_query
 * comes first and can fail on the cursor text. print_event_page then walks the events once,
 * filling the JSON array and the text lines side by side, and emits one of the two forms once the
 * snapshot has been verified.
 */
#include "kiv/common/history_page.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "kiv/common/event_view.hpp"
#include "kiv/common/history_records.hpp"

namespace kiv::cli::inline common {
namespace {

using core::Json;

// The event's summary line of the text form.
std::string event_line(const store::events::EventRecord& event) {
  return fmt::format("r{} {} {} {} {}", event.project_revision, event.id, event.event_type, event.importance,
                     screen_display_text(event.summary));
}

}  // namespace

core::Result<store::catalog::EventPageQuery> window_query(const HistoryWindow& window) {
  store::catalog::EventPageQuery query{.through_revision = window.through_revision,
                                       .after_revision = window.after_revision,
                                       .limit = window.limit};
  // A cursor text that cannot be read ends the call here with the reader's own error.
  if (window.cursor) {
    KIV_TRY_ASSIGN(query.cursor, core::codec::read_text<store::catalog::EventCursor>(*window.cursor));
  }
  return query;
}

core::Status print_event_page(Frame& frame, ProjectRead& read, const store::catalog::EventPageQuery& query,
                              const store::catalog::EventPage& page) {
  Json events = Json::array();
  std::vector<std::string> lines;
  for (const store::events::EventRecord& event : page.events) {
    events.push_back(event_view_json(event));
    lines.push_back(event_line(event));
  }
  Json out = read_envelope_json(read, page.project_revision);
  out["query"] = history_query_json(query);
  out["events"] = std::move(events);
  // The key stays with null when no page follows, whereas the text form leaves its line out.
  out["next_cursor"] = page.next_cursor ? core::codec::to_json(*page.next_cursor) : Json(nullptr);
  out["payloads_included"] = false;
  if (page.next_cursor) lines.push_back("next_cursor: " + core::codec::to_text(*page.next_cursor));
  // Verified after the page is built and before anything is emitted, so a failure here returns
  // without printing it.
  KIV_TRY(verify_snapshot_revision(read));
  // A page with no events and no cursor joins to an empty text.
  return emit_output(frame.out, out, fmt::format("{}", fmt::join(lines, "\n")), frame.globals.json);
}

// clang-format off
}  // namespace kiv::cli::common
// clang-format on
