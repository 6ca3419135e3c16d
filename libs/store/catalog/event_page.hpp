// Pages of the event log in log order (project revision, creation time, id),
// with filters and a cursor that resumes strictly after one event; and the
// stored size of one event's payload. Reads only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::catalog {

// The position of one event in log order.
struct EventCursor {
  std::string project_id;
  uint64_t project_revision = 0;
  int64_t created_at = 0;
  std::string event_id;
  bool operator==(const EventCursor&) const = default;
};

// Which branch's events: every branch and none, only events without a
// branch, or only the events of one branch.
struct BranchFilter {
  enum class Mode { Any, Main, Branch };
  Mode mode = Mode::Any;
  std::string branch_id;  // for Mode::Branch only

  static BranchFilter any() { return {}; }
  static BranchFilter main() { return {Mode::Main, {}}; }
  static BranchFilter branch(std::string id) { return {Mode::Branch, std::move(id)}; }
};

struct EventPageQuery {
  std::optional<std::string> work_item_id;
  std::optional<std::string> session_id;
  // Only source events whose payload names this source.
  std::optional<std::string> source_id;
  std::optional<EventCursor> cursor;
  BranchFilter branch;
  std::optional<uint64_t> through_revision;
  std::optional<std::string> event_type;
  std::optional<std::string> importance;
  // Only events of a later revision; 0 is from the start.
  uint64_t after_revision = 0;
  uint64_t limit = 100;
};

struct EventPage {
  std::vector<store::events::EventRecord> events;
  // Present only when more events match after the last one returned.
  std::optional<EventCursor> next_cursor;
  // The project's revision in the same read as the events.
  uint64_t project_revision = 0;
};

// What a page reads of each payload: all of it, or only its references
// ("artifact_id", "checkpoint_id", "source_id", each a text or null), which is
// all the history views print.
enum class PagePayload : uint8_t { Whole, References };

// One page inside one read transaction. `source_events_only` keeps events of
// "source." types; `visible_only` keeps the events listed by the connection's
// scoped read. Payloads show an execution supervisor's nonce withheld.
core::Result<EventPage> list_events_page(sqlite::Connection& connection, const std::string& project_id,
                                         const EventPageQuery& query, bool source_events_only,
                                         bool visible_only, PagePayload payload = PagePayload::Whole);

// The page without either restriction, with the payloads' references only (the history views).
core::Result<EventPage> list_events_entry(opening::StoreHandle& store, const std::string& project_id,
                                          const EventPageQuery& query);

// The page of source events only (the source change views).
core::Result<EventPage> list_events_for_view(opening::StoreHandle& store, const std::string& project_id,
                                             const EventPageQuery& query);

// The stored payload's length in bytes; NotFound "event <id>".
core::Result<int64_t> event_payload_size(sqlite::Connection& connection, const std::string& project_id,
                                         const std::string& event_id);

}  // namespace kiv::store::catalog
