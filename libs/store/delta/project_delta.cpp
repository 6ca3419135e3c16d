#include "store/delta/project_delta.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/codec/record_layout.hpp"
#include "core/cross_check.hpp"
#include "core/event_payload/importance.hpp"
#include "core/file_url.hpp"
#include "core/hash_index.hpp"
#include "core/json/text_cursor.hpp"
#include "core/ulid.hpp"
#include "store/events/events.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(store::delta::EntityChange, .unknown = Unknown::Skip,
                  .fields = {field<&R::kind>(), field<&R::id, AsUlid>(), field<&R::external_key>(),
                             field<&R::action>(), field<&R::before_revision>(), field<&R::after_revision>()});

KIV_RECORD_LAYOUT(store::delta::DeltaEntityChange,
                  .fields = {field<&R::kind>(), field<&R::id, AsUlid>(), field<&R::external_key>(),
                             field<&R::latest_action>(), field<&R::before_revision>(),
                             field<&R::after_revision>(), field<&R::occurrences>(), field<&R::first_event>(),
                             field<&R::last_event>()});

KIV_RECORD_LAYOUT(store::delta::DeltaSourceChange,
                  .fields = {field<&R::source_id, AsUlid>(), field<&R::event_count>(),
                             field<&R::first_event>(), field<&R::last_event>(), field<&R::latest_operation>(),
                             field<&R::before_known>(), field<&R::before>(), field<&R::after>(),
                             field<&R::legacy_events>(), field<&R::changed_entities>(),
                             field<&R::changed_entity_count>(), field<&R::omitted_entities>()});

KIV_RECORD_LAYOUT(store::delta::DeltaEventCount,
                  .fields = {field<&R::event_type>(), field<&R::importance>(),
                             field<&R::before_or_at_baseline>(), field<&R::after_baseline>()});

KIV_RECORD_LAYOUT(store::delta::ProjectDelta,
                  .fields = {field<&R::project_revision>(), field<&R::source_changes>(),
                             field<&R::important_events>(), field<&R::important_event_count>(),
                             field<&R::omitted_important_events>(), field<&R::process_history>(),
                             field<&R::scope_gaps>().omit_when_default()});

}  // namespace kiv::core::codec

namespace kiv::store::delta {
namespace {

constexpr std::string_view kLegacyGap =
    "Legacy source history cannot be attributed to this workstream; inspect the authorized project history "
    "before relying on the delta";

// One source event as the delta reads it: the event's columns, and the members of its payload that
// SQLite's JSON functions take out as texts (the road of a payload not in the writer's plain form).
struct DeltaEvent {
  EventReference event;
  std::string event_type;
  std::string source_id;
  bool detailed = false;  // change_schema 1
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> changes;
};

core::Result<DeltaEvent> delta_event_from_row(const sqlite::Statement& row) {
  DeltaEvent out;
  KIV_TRY_ASSIGN(out.event.id, row.get_ulid(0));
  KIV_TRY_ASSIGN(out.event.project_revision, row.get_uint64(1));
  KIV_TRY_ASSIGN(out.event.created_at, row.get_int64(2));
  KIV_TRY_ASSIGN(out.event_type, row.get_text(3));
  KIV_TRY_ASSIGN(out.source_id, row.get_ulid(4));
  // Only an integer 1 marks an event written with its historical details.
  out.detailed = row.integer_cell(5) == int64_t{1};
  KIV_TRY_ASSIGN(out.before, row.get_optional_text(6));
  KIV_TRY_ASSIGN(out.after, row.get_optional_text(7));
  KIV_TRY_ASSIGN(out.changes, row.get_optional_text(8));
  return out;
}

std::string event_filter(bool scoped) {
  if (!scoped) return "1";
  return fmt::format(
      "events.work_item_id=?2 AND {} AND NOT EXISTS(SELECT 1 FROM temp.kiv_read_moves m WHERE "
      "m.work_item_id=events.work_item_id AND m.at_revision>events.project_revision)",
      projection::visibility_clause("events", "events.id"));
}

std::string history_text(bool scoped) {
  return fmt::format(
      "SELECT event_type,importance,sum(CASE WHEN project_revision<=?4 THEN 1 ELSE 0 END),"
      "sum(CASE WHEN project_revision>?4 THEN 1 ELSE 0 END) FROM events WHERE ({}) AND project_id=?1 "
      "AND (work_item_id IS NULL OR work_item_id=?2) AND branch_id IS ?3 AND event_type NOT LIKE 'source.%' "
      "GROUP BY event_type,importance ORDER BY event_type,importance",
      event_filter(scoped));
}

// The unscoped history from the running counts: the counts give each key's
// total, and only the events after the baseline (a range of the revision index)
// are read, so the cost follows the delta's span rather than the log's length.
// The events of the work item and the project's own after the baseline are two
// ranges of the work item's revision index; `+project_id` keeps SQLite, which
// has no statistics, from walking the project's whole revision range instead.
// A key with events has a total row, so the same keys come out as from the log.
constexpr std::string_view kCountedHistory =
    "WITH later AS (SELECT event_type,importance,count(*) AS n FROM events WHERE +project_id=?1 "
    "AND project_revision>?4 AND (work_item_id IS NULL OR work_item_id=?2) AND branch_id IS ?3 "
    "AND event_type NOT LIKE 'source.%' GROUP BY event_type,importance), "
    "kept AS (SELECT event_type,importance,sum(event_count) AS n FROM event_counts WHERE project_id=?1 "
    "AND branch_key=coalesce(?3,'') AND work_item_key IN ('',?2) AND event_type NOT LIKE 'source.%' "
    "GROUP BY event_type,importance) "
    "SELECT k.event_type,k.importance,k.n-coalesce(l.n,0),coalesce(l.n,0) FROM kept k LEFT JOIN later l "
    "ON l.event_type=k.event_type AND l.importance=k.importance ORDER BY k.event_type,k.importance";

std::string important_text(bool scoped) {
  return fmt::format(
      "SELECT {} FROM events WHERE ({}) AND +project_id=?1 AND (work_item_id IS NULL OR work_item_id=?2) "
      "AND branch_id IS ?3 AND event_type NOT LIKE 'source.%' AND project_revision>?4 "
      "AND importance IN ('high','critical') ORDER BY CASE importance WHEN 'critical' THEN 0 ELSE 1 END,"
      "project_revision DESC,created_at DESC,id DESC LIMIT ?5",
      records::important_event_row().select_list(), event_filter(scoped));
}

// The delta's order of changed entities: the newest change first, then by kind, key and id.
bool newest_first(const DeltaEntityChange& a, const DeltaEntityChange& b) {
  if (a.last_event.project_revision != b.last_event.project_revision)
    return a.last_event.project_revision > b.last_event.project_revision;
  return std::tie(a.kind, a.external_key, a.id) < std::tie(b.kind, b.external_key, b.id);
}

// One source event of the delta with the changes it keeps, decoded once: the fold below points into them.
struct KeptEvent {
  DeltaEvent row;
  std::optional<SourceState> before;
  std::optional<SourceState> after;
  std::vector<EntityChange> changes;
};

// The source events after the baseline, in the delta's order: each payload's text is read once, where it
// stands, for the members the delta uses (SQLite's JSON functions would make each payload over into their
// binary form and the members back into text, to be read again).
constexpr std::string_view kSourceEvents =
    "SELECT id,project_revision,created_at,event_type,rowid,payload_json FROM events "
    "WHERE project_id=?1 AND project_revision>?2 AND event_type LIKE 'source.%' "
    "ORDER BY project_revision,created_at,id";

// One of those events with its members taken out by SQLite: the road of a payload the plain reading
// leaves, and the twin a cross-checked build holds it to. Its columns are those delta_event_from_row reads.
constexpr std::string_view kExtractedEvent =
    "SELECT id,project_revision,created_at,event_type,json_extract(payload_json,'$.source_id'),"
    "json_extract(payload_json,'$.change_schema'),json_extract(payload_json,'$.before'),"
    "json_extract(payload_json,'$.after'),json_extract(payload_json,'$.changes') FROM events WHERE rowid=?1";

// The payloads were screened as they were written: reading them back asks nothing of their texts.
class AnyText final : public core::codec::TextScreen {
 public:
  bool clean_key(std::string_view) override { return true; }
  bool clean_text(std::string_view) override { return true; }
  bool clean_value(const core::Json&) override { return true; }
};

// The event's own columns of a kSourceEvents row, as delta_event_from_row reads them; false when one does
// not read, which read_extracted_event then reports.
bool read_event_columns(const sqlite::Statement& row, DeltaEvent& out) {
  core::Result<std::string> id = row.get_ulid(0);
  core::Result<uint64_t> revision = row.get_uint64(1);
  core::Result<int64_t> created_at = row.get_int64(2);
  core::Result<std::string> event_type = row.get_text(3);
  if (!id || !revision || !created_at || !event_type) return false;
  out.event.id = std::move(*id);
  out.event.project_revision = *revision;
  out.event.created_at = *created_at;
  out.event_type = std::move(*event_type);
  return true;
}

// The event at `rowid` with its members as SQLite's JSON functions take them out, decoded.
core::Result<KeptEvent> read_extracted_event(sqlite::Connection& connection, int64_t rowid) {
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kExtractedEvent, rowid));
  KIV_TRY_ASSIGN(bool found, row.step());
  // The read holds one state of the store: the row just read is there.
  if (!found) return core::fail(core::Error::storage("source event not found again within one read"));
  KeptEvent kept;
  KIV_TRY_ASSIGN(kept.row, delta_event_from_row(row));
  DeltaEvent& e = kept.row;
  if (e.detailed) {
    if (e.before) {
      KIV_TRY_ASSIGN(kept.before, core::codec::read_text<std::optional<SourceState>>(std::move(*e.before)));
    }
    if (!e.after) return core::fail(core::Error::storage("source receipt missing after state"));
    KIV_TRY_ASSIGN(kept.after, core::codec::read_text<SourceState>(*e.after));
    if (!e.changes) return core::fail(core::Error::storage("source receipt missing changes"));
    KIV_TRY_ASSIGN(kept.changes, core::codec::read_text<std::vector<EntityChange>>(*e.changes));
  }
  e.before.reset();
  e.after.reset();
  e.changes.reset();
  return kept;
}

// The members of a payload in the writer's plain form (json::TextCursor's, each member the delta uses
// once, its records as their codecs write them), read where they stand into `kept`, whose event columns
// are read; false for any other payload, which then takes read_extracted_event. What it reads is what
// that road reads: a source id of ULID text as it stands, change_schema an integer (or null or absent),
// before and after records (or null or absent) and changes a list of them (or null or absent), the
// three decoded for a detailed event only, which must hold after and changes.
bool read_plain_members(std::string_view payload, core::codec::TextScreen& screen, KeptEvent& kept) {
  core::json::TextCursor cursor(payload);
  bool more = false;
  if (!cursor.enter('{', '}', more)) return false;
  bool source_id = false, schema = false, before = false, after = false, changes = false;
  bool has_changes = false;
  std::string scratch;
  const auto record = [&](std::optional<SourceState>& out) {
    return core::codec::Codec<std::optional<SourceState>>::read_screened(cursor, screen, out);
  };
  while (more) {
    std::string_view key;
    if (!cursor.string(key, scratch) || !cursor.take(':')) return false;
    bool read = false;
    if (key == "source_id") {
      std::string_view id;
      bool has_lower = false;
      read = !std::exchange(source_id, true) && cursor.string(id, scratch) &&
             core::ulid::is_ulid_text(id, has_lower);
      if (read) kept.row.source_id.assign(id);
    } else if (key == "change_schema") {
      bool negative = false;
      uint64_t magnitude = 0;
      read = !std::exchange(schema, true) && (cursor.null() || cursor.integer(negative, magnitude));
      kept.row.detailed = !negative && magnitude == 1;
    } else if (key == "before") {
      read = !std::exchange(before, true) && record(kept.before);
    } else if (key == "after") {
      read = !std::exchange(after, true) && record(kept.after);
    } else if (key == "changes") {
      if (!std::exchange(changes, true)) {
        if (cursor.null()) {
          read = true;
        } else if (cursor.peek() == '[') {
          read = core::codec::Codec<std::vector<EntityChange>>::read_screened(cursor, screen, kept.changes);
          has_changes = true;
        }
      }
    } else {
      std::string_view passed;
      read = cursor.skip_value(passed);
    }
    if (!read || !cursor.next('}', more)) return false;
  }
  if (!cursor.at_end() || !source_id) return false;
  if (kept.row.detailed) return kept.after.has_value() && has_changes;
  kept.before.reset();
  kept.after.reset();
  kept.changes.clear();
  return true;
}

bool same_changes(const std::vector<EntityChange>& a, const std::vector<EntityChange>& b) {
  const auto fields = [](const EntityChange& c) {
    return std::tie(c.kind, c.id, c.external_key, c.action, c.before_revision, c.after_revision);
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](const EntityChange& x, const EntityChange& y) { return fields(x) == fields(y); });
}

// A cross-checked build's comparison of the plain reading of the event at `rowid` with SQLite's.
void check_plain_members(sqlite::Connection& connection, int64_t rowid, const KeptEvent& plain) {
  constexpr std::string_view kPath = "a source event's payload read where it stands";
  core::Result<KeptEvent> extracted = read_extracted_event(connection, rowid);
  if (!extracted)
    core::cross_check_failed(kPath, fmt::format("event {} read plainly, SQLite's reading fails: {}",
                                                plain.row.event.id, extracted.error().display()));
  const KeptEvent& e = *extracted;
  if (e.row.event != plain.row.event || e.row.event_type != plain.row.event_type ||
      e.row.source_id != plain.row.source_id || e.row.detailed != plain.row.detailed ||
      e.before != plain.before || e.after != plain.after || !same_changes(e.changes, plain.changes))
    core::cross_check_failed(
        kPath, fmt::format("event {} reads otherwise from SQLite's members", plain.row.event.id));
}

// One changed entity of a source as the fold finds it: its first and last changes and events, without a
// copy of either; only the few the delta lists become a DeltaEntityChange.
struct FoldedEntity {
  const EntityChange* first = nullptr;
  const EntityChange* last = nullptr;
  const EventReference* first_event = nullptr;
  const EventReference* last_event = nullptr;
  uint64_t occurrences = 0;
  uint32_t same_id = core::HashIndex::kNone;  // the next entity with this id, of another kind
};

DeltaEntityChange listed_entity(const FoldedEntity& folded) {
  return DeltaEntityChange{.kind = folded.first->kind,
                           .id = folded.first->id,
                           .external_key = folded.first->external_key,
                           .latest_action = folded.last->action,
                           .before_revision = folded.first->before_revision,
                           .after_revision = folded.last->after_revision,
                           .occurrences = folded.occurrences,
                           .first_event = *folded.first_event,
                           .last_event = *folded.last_event};
}

// The entities one source changed, by kind and id, in no order: the delta orders the few it shows.
class SourceEntities {
 public:
  void add(const EntityChange& change, const EventReference& event) {
    const auto key_of = [&](uint32_t head) { return std::string_view(entities_[heads_[head]].first->id); };
    auto [head, added] = ids_.insert(change.id, key_of);
    uint32_t at = core::HashIndex::kNone;
    if (added) {
      heads_.push_back(static_cast<uint32_t>(entities_.size()));
    } else {
      // Ids are ULIDs, so another kind under one id is rare: those few are chained.
      for (at = heads_[head]; entities_[at].first->kind != change.kind;) {
        if (entities_[at].same_id == core::HashIndex::kNone) {
          entities_[at].same_id = static_cast<uint32_t>(entities_.size());
          at = core::HashIndex::kNone;
          break;
        }
        at = entities_[at].same_id;
      }
    }
    if (at == core::HashIndex::kNone) {
      at = static_cast<uint32_t>(entities_.size());
      entities_.push_back({.first = &change, .first_event = &event});
    }
    FoldedEntity& entity = entities_[at];
    entity.last = &change;
    entity.last_event = &event;
    ++entity.occurrences;
  }

  size_t size() const { return entities_.size(); }

  // The newest `limit`, in the delta's order: picked and ordered without sorting the rest.
  std::vector<DeltaEntityChange> newest(uint64_t limit) const {
    std::vector<const FoldedEntity*> order;
    order.reserve(entities_.size());
    for (const FoldedEntity& entity : entities_) order.push_back(&entity);
    const size_t kept = std::min<size_t>(order.size(), limit);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                      [](const FoldedEntity* a, const FoldedEntity* b) {
                        if (a->last_event->project_revision != b->last_event->project_revision)
                          return a->last_event->project_revision > b->last_event->project_revision;
                        return std::tie(a->first->kind, a->first->external_key, a->first->id) <
                               std::tie(b->first->kind, b->first->external_key, b->first->id);
                      });
    std::vector<DeltaEntityChange> list;
    list.reserve(kept);
    for (size_t i = 0; i < kept; ++i) list.push_back(listed_entity(*order[i]));
    return list;
  }

 private:
  std::vector<FoldedEntity> entities_;
  std::vector<uint32_t> heads_;  // by the index's number: the first entity of each id
  core::HashIndex ids_;
};

// The twin that a cross-checked build holds the fold against: every change copied into an entity of its
// own source's map, all of them sorted, the first `limit` kept; with their number.
std::pair<std::vector<DeltaEntityChange>, size_t> newest_by_copying_all(const std::vector<KeptEvent>& events,
                                                                        const std::string& source_id,
                                                                        uint64_t limit) {
  std::map<std::pair<std::string, std::string>, DeltaEntityChange> of_source;
  for (const KeptEvent& e : events) {
    if (e.row.source_id != source_id) continue;
    for (const EntityChange& change : e.changes) {
      auto [at, added] = of_source.try_emplace({change.kind, change.id});
      DeltaEntityChange& entity = at->second;
      if (added) {
        entity.kind = change.kind;
        entity.id = change.id;
        entity.external_key = change.external_key;
        entity.before_revision = change.before_revision;
        entity.first_event = e.row.event;
      }
      entity.latest_action = change.action;
      entity.after_revision = change.after_revision;
      ++entity.occurrences;
      entity.last_event = e.row.event;
    }
  }
  std::vector<DeltaEntityChange> list;
  for (auto& [key, entity] : of_source) list.push_back(std::move(entity));
  std::sort(list.begin(), list.end(), newest_first);
  const size_t count = list.size();
  if (list.size() > limit) list.resize(limit);
  return {std::move(list), count};
}

void check_newest_changes(const std::vector<DeltaEntityChange>& picked, size_t count,
                          const std::pair<std::vector<DeltaEntityChange>, size_t>& copied) {
  constexpr std::string_view kPath = "the newest changed entities of a source";
  const std::vector<DeltaEntityChange>& sorted = copied.first;
  if (count != copied.second)
    core::cross_check_failed(kPath,
                             fmt::format("{} entities folded, copying all finds {}", count, copied.second));
  if (picked.size() != sorted.size())
    core::cross_check_failed(kPath,
                             fmt::format("{} picked, sorting all keeps {}", picked.size(), sorted.size()));
  for (size_t i = 0; i < picked.size(); ++i) {
    const DeltaEntityChange& a = picked[i];
    const DeltaEntityChange& b = sorted[i];
    if (std::tie(a.kind, a.id, a.external_key, a.latest_action, a.before_revision, a.after_revision,
                 a.occurrences, a.first_event,
                 a.last_event) != std::tie(b.kind, b.id, b.external_key, b.latest_action, b.before_revision,
                                           b.after_revision, b.occurrences, b.first_event, b.last_event))
      core::cross_check_failed(kPath,
                               fmt::format("entity {} differs from sorting all: {} / {}", i, a.id, b.id));
  }
}

// What re-reading left of a source, when it is read again and found as it was: its fingerprint is where it
// started, it changed no entity, it is fresh again, and nothing of it but its revision and freshness moved
// (as after a move of the project and its rebind, which leaves every source stale, or a forced refresh).
// Its locator may differ too: a rebind moves the locator without a source event, so after two moves the
// first re-read's before state names the folder of the first.
enum class Reread { Changed, Unchanged, LocatorMoved };

Reread reread_outcome(const DeltaSourceChange& source, const SourceEntities& of_source) {
  if (!source.before_known || source.legacy_events != 0 || of_source.size() != 0 || !source.before ||
      !source.after || source.after->freshness != core::SourceFreshness::Fresh)
    return Reread::Changed;
  SourceState before = *source.before;
  before.revision = source.after->revision;
  before.freshness = source.after->freshness;
  if (before == *source.after) return Reread::Unchanged;
  before.locator = source.after->locator;
  return before == *source.after ? Reread::LocatorMoved : Reread::Changed;
}

// A rebind of the project's root after the baseline: the file URL prefix its sources moved from and to.
struct RootMove {
  uint64_t project_revision = 0;
  std::string from_prefix;
  std::string to_prefix;
};

core::Result<std::vector<RootMove>> root_moves_after(sqlite::Connection& connection,
                                                     const std::string& project_id, int64_t baseline) {
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 connection.query("SELECT project_revision,json_extract(payload_json,'$.from_root'),"
                                  "json_extract(payload_json,'$.to_root') FROM events "
                                  "WHERE project_id=?1 AND project_revision>?2 AND "
                                  "event_type='project.root_rebound' ORDER BY project_revision",
                                  project_id, baseline));
  std::vector<RootMove> moves;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) break;
    auto from = core::file_url::for_path(rows.column_text(1));
    auto to = core::file_url::for_path(rows.column_text(2));
    if (!from || !to) continue;
    if (!from->ends_with('/')) *from += '/';
    if (!to->ends_with('/')) *to += '/';
    moves.push_back({static_cast<uint64_t>(rows.column_int64(0)), std::move(*from), std::move(*to)});
  }
  return moves;
}

// The before state's locator carried through the rebinds between the source's first and last events is
// the after state's: the source moved only with the project's folder.
bool moved_with_root(const DeltaSourceChange& source, const std::vector<RootMove>& moves) {
  std::string locator = source.before->locator;
  for (const RootMove& move : moves) {
    if (move.project_revision <= source.first_event.project_revision ||
        move.project_revision >= source.last_event.project_revision || !locator.starts_with(move.from_prefix))
      continue;
    locator = move.to_prefix + locator.substr(move.from_prefix.size());
  }
  return locator == source.after->locator;
}

// The source events after the baseline folded into per-source changes: a range
// of the source events' own revision index, whose WHERE is the statement's.
core::Status collect_source_changes(sqlite::Connection& connection, const std::string& project_id,
                                    int64_t baseline, uint64_t entities_limit,
                                    const std::optional<DeltaScope>& scope, ProjectDelta& delta) {
  // Every event decoded and kept before the fold, which points into their changes.
  std::vector<KeptEvent> events;
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(kSourceEvents, project_id, baseline));
    AnyText screen;
    for (;;) {
      KIV_TRY_ASSIGN(bool more, rows.step());
      if (!more) break;
      const int64_t rowid = rows.column_int64(4);
      KeptEvent kept;
      const bool plain =
          read_event_columns(rows, kept.row) && read_plain_members(rows.column_text_view(5), screen, kept);
      if (!plain) {
        KIV_TRY_ASSIGN(kept, read_extracted_event(connection, rowid));
      } else if constexpr (core::kCrossCheck) {
        check_plain_members(connection, rowid, kept);
      }
      DeltaEvent& e = kept.row;
      if (scope) {
        if (!e.detailed) {
          delta.scope_gaps.emplace_back(kLegacyGap);
          continue;
        }
        std::vector<EntityChange> admitted;
        for (EntityChange& change : kept.changes) {
          KIV_TRY_ASSIGN(bool admits, scope->admits(change, e.event.project_revision));
          if (admits) admitted.push_back(std::move(change));
        }
        if (admitted.empty()) continue;
        kept.changes = std::move(admitted);
      }
      events.push_back(std::move(kept));
    }
  }

  std::map<std::string, std::pair<DeltaSourceChange, SourceEntities>> sources;
  for (const KeptEvent& e : events) {
    auto [it, created] = sources.try_emplace(e.row.source_id);
    DeltaSourceChange& source = it->second.first;
    if (created) {
      source.source_id = e.row.source_id;
      source.first_event = e.row.event;
      source.before_known = e.row.detailed;
      source.before = e.before;
    }
    ++source.event_count;
    source.last_event = e.row.event;
    source.latest_operation = e.row.event_type;
    source.after = e.after;
    if (!e.row.detailed) ++source.legacy_events;
    for (const EntityChange& change : e.changes) it->second.second.add(change, e.row.event);
  }

  std::optional<std::vector<RootMove>> moves;  // read only for a source whose locator alone moved
  for (auto& [source_id, folded] : sources) {
    auto& [source, of_source] = folded;
    const Reread reread = reread_outcome(source, of_source);
    if (reread == Reread::Unchanged) continue;
    if (reread == Reread::LocatorMoved) {
      if (!moves) {
        KIV_TRY_ASSIGN(moves, root_moves_after(connection, project_id, baseline));
      }
      if (moved_with_root(source, *moves)) continue;
    }
    // Only the newest `entities_limit` are shown.
    std::vector<DeltaEntityChange> list = of_source.newest(entities_limit);
    if constexpr (core::kCrossCheck)
      check_newest_changes(list, of_source.size(), newest_by_copying_all(events, source_id, entities_limit));
    source.changed_entity_count = of_source.size();
    source.omitted_entities = source.changed_entity_count - list.size();
    source.changed_entities = std::move(list);
    delta.source_changes.push_back(std::move(source));
  }
  return {};
}

}  // namespace

core::Result<bool> work_item_exists(sqlite::Connection& connection, const std::string& project_id,
                                    const std::string& work_item_id) {
  return connection.query_value<bool>("SELECT EXISTS(SELECT 1 FROM work_items WHERE project_id=?1 AND id=?2)",
                                      project_id, work_item_id);
}

core::Result<ProjectDelta> delta_since_revision(sqlite::Connection& connection, const std::string& project_id,
                                                const DeltaRequest& request,
                                                const std::optional<DeltaScope>& scope) {
  if (request.events_limit < 1 || request.events_limit > 100 || request.entities_per_source_limit < 1 ||
      request.entities_per_source_limit > 200)
    return core::fail(core::Error::invalid_input("delta limits: events 1..100, entities per source 1..200"));
  KIV_TRY_ASSIGN(sqlite::Transaction transaction,
                 sqlite::Transaction::begin(connection, sqlite::TransactionMode::Deferred));
  KIV_TRY_ASSIGN(std::optional<uint64_t> current,
                 connection.query_optional_value<uint64_t>(
                     "SELECT project_revision FROM projects WHERE id=?1", project_id));
  if (!current) return core::fail(core::Error::not_found(fmt::format("project {}", project_id)));
  if (*current != request.expected_revision)
    return core::fail(core::Error::revision_conflict(request.expected_revision, *current));
  if (request.baseline_revision > *current)
    return core::fail(core::Error::invalid_input("delta baseline is newer than the project"));
  KIV_TRY_ASSIGN(bool exists, work_item_exists(connection, project_id, request.work_item_id));
  if (!exists) return core::fail(core::Error::not_found(fmt::format("work item {}", request.work_item_id)));
  KIV_TRY_ASSIGN(int64_t baseline, events::revision_to_sql(request.baseline_revision));

  ProjectDelta delta;
  KIV_TRY(collect_source_changes(connection, project_id, baseline, request.entities_per_source_limit, scope,
                                 delta));

  const bool scoped = scope.has_value();
  static const std::string kHistory[2] = {history_text(false), history_text(true)};
  static const std::string kImportant[2] = {important_text(false), important_text(true)};
  {
    // A scope filters events one by one, which no running count can answer; and the counts key an absent
    // branch as '', so an empty branch id (which names no branch) is left to the log.
    const bool counted = !scoped && request.branch_id.value_or("-") != "";
    const std::string_view history = counted ? kCountedHistory : std::string_view(kHistory[scoped]);
    KIV_TRY_ASSIGN(sqlite::Statement rows,
                   connection.query(history, project_id, request.work_item_id, request.branch_id, baseline));
    for (;;) {
      KIV_TRY_ASSIGN(bool more, rows.step());
      if (!more) break;
      DeltaEventCount count;
      KIV_TRY_ASSIGN(count.event_type, rows.get_text(0));
      KIV_TRY_ASSIGN(count.importance, rows.get_text(1));
      KIV_TRY_ASSIGN(count.before_or_at_baseline, rows.get_uint64(2));
      KIV_TRY_ASSIGN(count.after_baseline, rows.get_uint64(3));
      if (count.importance ==
              core::event_payload::importance_word(core::event_payload::EventImportance::High) ||
          count.importance ==
              core::event_payload::importance_word(core::event_payload::EventImportance::Critical))
        delta.important_event_count += count.after_baseline;
      delta.process_history.push_back(std::move(count));
    }
  }
  {
    KIV_TRY_ASSIGN(sqlite::Statement rows,
                   connection.query(kImportant[scoped], project_id, request.work_item_id, request.branch_id,
                                    baseline, static_cast<int64_t>(request.events_limit)));
    KIV_TRY_ASSIGN(std::vector<records::ImportantEventRow> important,
                   records::important_event_row().read_all(rows));
    for (records::ImportantEventRow& row : important)
      delta.important_events.push_back(records::important_event(std::move(row)));
  }
  delta.omitted_important_events = delta.important_event_count - delta.important_events.size();
  KIV_TRY(transaction.commit());

  std::sort(delta.scope_gaps.begin(), delta.scope_gaps.end());
  delta.scope_gaps.erase(std::unique(delta.scope_gaps.begin(), delta.scope_gaps.end()),
                         delta.scope_gaps.end());
  delta.project_revision = request.expected_revision;
  return delta;
}

core::Result<ProjectDelta> delta_entry(opening::StoreHandle& store, const std::string& project_id,
                                       const DeltaRequest& request) {
  return delta_since_revision(store.connection, project_id, request, std::nullopt);
}

}  // namespace kiv::store::delta
