/*
 * Turns a window of source events into one JSON report, and fails after printing it if the
 * consumer must not acknowledge it. run_source_changes checks the cursor, opens a read, has the
 * handler fetch events and pending sources, maps each event through change_detail_json and
 * verifies the snapshot before anything is printed. Two counts settle the outcome: events whose
 * payload is not supported and sources still pending. Either one above zero makes ok false and
 * withholds the revision to resume from.
 */
#include "kiv/sources/source_changes_handler.hpp"

#include <string>
#include <utility>

#include "core/codec/record.hpp"
#include "kiv/common/history_records.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/source_maintenance/source_operations.hpp"
#include "store/catalog/event_page.hpp"

namespace kiv::cli::inline sources {
namespace {

using core::Json;

// Text, not a number, because it becomes one argument of the detail_command array.
constexpr std::string_view kMaxEventReadBytes = "16777216";
constexpr std::string_view kPendingWindow =
    "source changes include unindexed/unavailable sources or unsupported historical receipts; process the "
    "full window and resolve source issues before acknowledging it";

// The member of an object payload, or null.
Json payload_member(const Json& payload, const char* key) {
  // A payload that is null or no object reads as null here, so nested lookups such as
  // before.fingerprint need no check of their own; an absent key and an explicit null look the
  // same.
  if (!payload.is_object()) return nullptr;
  auto found = payload.find(key);
  return found == payload.end() ? Json(nullptr) : *found;
}

}  // namespace

ChangeDetail change_detail_json(const store::events::EventRecord& event) {
  const Json& payload = event.payload;
  const Json schema = payload_member(payload, "change_schema");
  const Json changes = payload_member(payload, "changes");
  const Json before = payload_member(payload, "before");
  const Json after = payload_member(payload, "after");
  // The type test must come before get, which throws on a value of the wrong type. `before` is not
  // required, since a first registration has none.
  const bool supported =
      schema.is_number_integer() && schema.get<int64_t>() == 1 && changes.is_array() && after.is_object();
  const std::string& type = event.event_type;
  const bool membership = type == "source.registered" || type == "source.retired";
  const bool configuration = type == "source.configured" || type == "source.relocated";
  // Null means unknown and stays when the payload is not supported; false is a real answer.
  Json content_changed = nullptr;
  if (supported) {
    const Json before_fingerprint = payload_member(before, "fingerprint");
    const Json after_fingerprint = payload_member(after, "fingerprint");
    // From sha256:a to sha256:b gives true, and so does no `before` to sha256:a. From sha256:a to
    // an empty string gives false, because there is no new content to read.
    content_changed =
        before_fingerprint == after_fingerprint
            ? false
            : after_fingerprint.is_string() && !after_fingerprint.get_ref<const std::string&>().empty();
  }
  // Freshness plays no part here: a supported event that only turned a source stale still counts
  // as an observation.
  const bool observation_only =
      supported && content_changed == false && !membership && !configuration && changes.empty();
  // Freshness is compared even for unsupported payloads, where a missing side reads as null.
  Json value{{"event_id", event.id},
             {"event_type", type},
             {"project_revision", event.project_revision},
             {"created_at", event.created_at},
             {"source_id", payload_member(payload, "source_id")},
             {"change_schema", schema},
             {"change_details_available", supported},
             {"before", before},
             {"after", after},
             {"content_changed", std::move(content_changed)},
             {"membership_changed", membership},
             {"configuration_changed", configuration},
             {"freshness_changed", payload_member(before, "freshness") != payload_member(after, "freshness")},
             {"projection_change_count", changes.is_array() ? Json(changes.size()) : Json(nullptr)},
             {"observation_only", observation_only},
             {"changes_included", false},
             {"detail_command", Json::array({"event", "show", event.id, "--full", "--max-bytes",
                                             std::string(kMaxEventReadBytes)})}};
  return ChangeDetail{std::move(value), supported};
}

Json pending_source_rows(const std::vector<store::records::Source>& sources, uint64_t limit) {
  Json rows = Json::array();
  for (const store::records::Source& source : sources) {
    if (rows.size() >= limit) break;
    rows.push_back(Json{{"domain", source.domain},
                        {"freshness", core::codec::to_json(source.freshness)},
                        {"id", source.id},
                        {"locator", source.locator},
                        {"revision", source.revision}});
  }
  return rows;
}

core::Status run_source_changes(
    Frame& frame, const ChangesArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceChanges> handler) {
  // Runs before the project is opened, so a bad cursor fails early; the result is not kept.
  KIV_TRY(runtime::source_maintenance::change_window_cursor(args));
  KIV_TRY_ASSIGN(ProjectRead read, open_current_read(frame.globals.project));
  KIV_TRY_ASSIGN(const runtime::source_maintenance::SourceChanges found, handler(opened_read(read), args));
  const store::catalog::EventPage& page = found.page;
  const std::vector<store::records::Source>& active = found.pending;
  Json changes = Json::array();
  uint64_t unsupported = 0;
  for (const store::events::EventRecord& event : page.events) {
    ChangeDetail detail = change_detail_json(event);
    if (!detail.supported) ++unsupported;
    changes.push_back(std::move(detail.value));
  }
  // Has to stay ahead of emit_output: an error here returns before any of the window is printed.
  KIV_TRY(verify_snapshot_revision(read));
  const uint64_t opened_at = read.project.project_revision;
  const uint64_t through = found.through_revision;

  const uint64_t pending = active.size();
  const bool has_more = page.next_cursor.has_value();
  // has_more does not lower ok: a partial page can succeed, but its
  // next_after_revision_when_processed is null until the last page.
  const bool ok = pending == 0 && unsupported == 0;
  // With 51 pending sources the report lists 50 and gives 1 as omitted; the comparison keeps the
  // unsigned subtraction from wrapping when there are fewer than 50.
  const Json out{
      {"ok", ok},
      {"project_id", read.project.id},
      {"project_revision", opened_at},
      {"after_revision", args.after_revision},
      {"through_revision", through},
      {"changes", std::move(changes)},
      {"has_more", has_more},
      {"next_cursor", has_more ? core::codec::to_json(*page.next_cursor) : Json(nullptr)},
      {"pending_source_total", pending},
      {"pending_sources", pending_source_rows(active, kPendingSourceRows)},
      {"pending_sources_omitted", pending > kPendingSourceRows ? pending - kPendingSourceRows : 0},
      {"pending_basis", "current_retained_source_state"},
      {"unsupported_event_count", unsupported},
      {"next_after_revision_when_processed", ok && !has_more ? Json(through) : Json(nullptr)},
      {"consumer_checkpoint_updated", false},
      {"read_only", true},
      {"source_refresh_performed", false},
      {"side_effects_performed", false},
  };
  // The window prints as JSON whichever form was asked for.
  KIV_TRY(emit_output(frame.out, out, "", true));
  if (!ok) return core::fail(core::Error::source_stale(std::string(kPendingWindow)));
  return {};
}

// clang-format off
}  // namespace kiv::cli::sources
// clang-format on
