/*
 * Builds the record of what happened between a session's previous checkpoint, or its start, and a
 * given project revision. collect_session_events first settles that window, then reads the events
 * table three times: for the session's own events, for the whole project's source events, and for
 * the artifacts and evidence the session recorded. Source rows pass through observation_from_row,
 * which checks their stored JSON and adds the entities they changed to a set that the third query
 * also fills. That set becomes the list of observed changes. A malformed source or recorded row
 * fails the whole collection instead of being skipped.
 */
#include "store/checkpoint_save/session_delta.hpp"

#include <fmt/format.h>

#include <set>

#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"
#include "core/ulid.hpp"
#include "store/events/events.hpp"
#include "store/sessions/checkpoint_record.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::core::codec {

KIV_RECORD_LAYOUT(store::checkpoint_save::SourceObservation, .unknown = Unknown::Skip,
                  .fields = {field<&R::event>(), field<&R::source_id, AsUlid>(), field<&R::operation>(),
                             field<&R::historical_details_known>(), field<&R::before>(), field<&R::after>(),
                             field<&R::changes>()});

KIV_RECORD_LAYOUT(store::checkpoint_save::SessionDeltaSnapshot, .unknown = Unknown::Skip,
                  .fields = {field<&R::schema>(), field<&R::project_id, AsUlid>(),
                             field<&R::session_id, AsUlid>(), field<&R::work_item_id, AsUlid>(),
                             field<&R::branch_id, AsUlid>(), field<&R::baseline_checkpoint_id, AsUlid>(),
                             field<&R::after_revision>(), field<&R::through_revision>(),
                             field<&R::session_events>(), field<&R::source_observations>(),
                             field<&R::observed_changed_entities>(), field<&R::reported_changed_entities>(),
                             field<&R::context_hash_origin>(), field<&R::digest_origin>(),
                             field<&R::scope>()});

}  // namespace kiv::core::codec

namespace kiv::store::checkpoint_save {

namespace {

// A source event of the window with its receipt members as JSON text (NULL when absent).
struct SourceEventRow {
  std::string id;
  int64_t project_revision = 0;
  int64_t created_at = 0;
  std::string event_type;
  std::optional<std::string> source_id;
  // Only the value 1 marks a receipt whose before, after and changes members are read; a missing
  // or different value makes it a legacy receipt.
  std::optional<int64_t> change_schema;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<std::string> changes;
};

// json_extract turns both a missing member and a JSON null into SQL NULL, and json(NULL) stays
// NULL, so either case leaves the optional empty. An object or array arrives as JSON text that
// parse can read.
KIV_ROW_LAYOUT(SourceEventRow, source_event_row, column<&R::id>(), column<&R::project_revision>(),
               column<&R::created_at>(), column<&R::event_type>(),
               column<&R::source_id>("json_extract(payload_json,'$.source_id')"),
               column<&R::change_schema>("json_extract(payload_json,'$.change_schema')"),
               column<&R::before>("json(json_extract(payload_json,'$.before'))"),
               column<&R::after>("json(json_extract(payload_json,'$.after'))"),
               column<&R::changes>("json(json_extract(payload_json,'$.changes'))"));

core::Result<core::Json> parse(const std::string& text) {
  auto value = core::json::parse(text);
  if (!value) return core::fail(core::Error::json(value.error().text));
  return std::move(*value);
}

// Checks the row from the outside in: revision and source id for every receipt, then the states
// and changes for schema 1 only. Entities go into `observed` as the loop meets them, so a failure
// partway leaves earlier ones behind; the caller drops the set when this returns an error.
core::Result<SourceObservation> observation_from_row(SourceEventRow row, std::set<std::string>& observed) {
  // This has to come before the cast to uint64_t below, where -1 would turn into
  // 18446744073709551615.
  if (row.project_revision < 0)
    return core::fail(core::Error::storage("source event has a negative revision"));
  if (!row.source_id || !core::ulid::is_valid(*row.source_id))
    return core::fail(core::Error::storage("source receipt has no valid source id"));
  SourceObservation out{.event = {.id = row.id,
                                  .project_revision = static_cast<uint64_t>(row.project_revision),
                                  .created_at = row.created_at},
                        .source_id = *row.source_id,
                        .operation = row.event_type};
  // An empty optional also compares unequal to 1, so a receipt without the member returns here. It
  // keeps historical_details_known false, both states empty and changes as an empty array, and it
  // adds nothing to `observed`.
  if (row.change_schema != 1) return out;  // a legacy receipt: nothing more is known
  out.historical_details_known = true;
  // The before state may be absent, while a schema 1 receipt without an after state or a changes
  // array is refused.
  if (row.before) {
    KIV_TRY_ASSIGN(core::Json before, parse(*row.before));
    KIV_TRY_ASSIGN(out.before, core::codec::read<std::optional<records::SourceState>>(before));
  }
  if (!row.after || *row.after == "null")
    return core::fail(core::Error::storage("source receipt has no after state"));
  KIV_TRY_ASSIGN(core::Json after, parse(*row.after));
  KIV_TRY_ASSIGN(records::SourceState after_state, core::codec::read<records::SourceState>(after));
  out.after = std::move(after_state);
  if (!row.changes) return core::fail(core::Error::storage("source receipt has no changes"));
  KIV_TRY_ASSIGN(out.changes, parse(*row.changes));
  if (!out.changes.is_array())
    return core::fail(core::Error::json("source receipt changes must be an array"));
  for (const core::Json& change : out.changes) {
    // A change that is not an object gets end() for both lookups, so the one test below refuses it
    // together with a missing key. The end() comparisons stand first in that test so that neither
    // iterator is dereferenced when there is nothing behind it.
    auto kind = change.is_object() ? change.find("kind") : change.end();
    auto id = change.is_object() ? change.find("id") : change.end();
    if (kind == change.end() || id == change.end() || !kind->is_string() || !id->is_string() ||
        !core::ulid::is_valid(id->get<std::string>()))
      return core::fail(core::Error::json("source receipt change needs a kind and an entity id"));
    // A kind of "file" with id X is stored as "file:X". An entity touched by several events in the
    // window appears once, because the set drops repeats.
    observed.insert(kind->get<std::string>() + ":" + id->get<std::string>());
  }
  return out;
}

}  // namespace

// The event queries share one window and differ in whether they filter by session. The reported
// entities are only carried along: they are neither checked nor merged with the observed ones.
core::Result<SessionDeltaSnapshot> collect_session_events(
    sqlite::Connection& connection, const std::string& project_id, const sessions::SessionRecord& session,
    uint64_t through_revision, std::vector<std::string> reported_changed_entities) {
  // The window starts at the session's start revision for now; a previous checkpoint replaces it
  // just below.
  SessionDeltaSnapshot snapshot{.project_id = project_id,
                                .session_id = session.id,
                                .work_item_id = session.work_item_id,
                                .branch_id = session.branch_id,
                                .after_revision = session.start_project_revision,
                                .through_revision = through_revision,
                                .reported_changed_entities = std::move(reported_changed_entities)};
  if (session.last_checkpoint_id) {
    KIV_TRY_ASSIGN(sessions::CheckpointRecord baseline,
                   sessions::get_checkpoint(connection, project_id, *session.last_checkpoint_id));
    // The window start is taken from this checkpoint, so one from another session would cut the
    // window at a point unrelated to this session's work.
    if (baseline.session_id != session.id)
      return core::fail(core::Error::storage("checkpoint baseline belongs to another session"));
    snapshot.after_revision = baseline.project_revision;
    snapshot.baseline_checkpoint_id = baseline.id;
  }
  // Equal revisions are allowed and give an empty window: after 12 and through 12 select no rows,
  // while through 11 is refused. The check comes after the baseline is applied, so it covers both
  // possible starts.
  if (through_revision < snapshot.after_revision)
    return core::fail(core::Error::invalid_input("checkpoint baseline is newer than its snapshot"));
  KIV_TRY_ASSIGN(int64_t after, events::revision_to_sql(snapshot.after_revision));
  KIV_TRY_ASSIGN(int64_t through, events::revision_to_sql(through_revision));

  // The session's range of its revision index: `+project_id` keeps SQLite off the project's range,
  // which holds every other session's events since the baseline as well.
  static const std::string kSessionEvents = fmt::format(
      "SELECT {} FROM events WHERE +project_id=?1 AND session_id=?2 AND project_revision>?3 AND "
      "project_revision<=?4 AND event_type NOT LIKE 'source.%' AND event_type NOT LIKE 'checkpoint.%' "
      "ORDER BY project_revision,created_at,id",
      records::important_event_row().select_list());
  // The lower bound is exclusive and the upper inclusive: after 5 and through 8 select revisions
  // 6, 7 and 8. A following checkpoint that starts from 8 therefore neither repeats nor misses an
  // event. Source events are left out here because the next query gathers them.
  KIV_TRY_ASSIGN(sqlite::Statement session_rows,
                 connection.query(kSessionEvents, project_id, session.id, after, through));
  KIV_TRY_ASSIGN(auto important, records::important_event_row().read_all(session_rows));
  for (auto& row : important) snapshot.session_events.push_back(records::important_event(std::move(row)));

  // Filled by the source receipts and by the recorded artifacts and evidence. Using std::set gives
  // the sorted order and the absence of repeats that the snapshot field promises.
  std::set<std::string> observed;
  static const std::string kSourceEvents = fmt::format(
      "SELECT {} FROM events WHERE project_id=?1 AND project_revision>?2 AND project_revision<=?3 AND "
      "event_type LIKE 'source.%' ORDER BY project_revision,created_at,id",
      source_event_row().select_list());
  // No session id is bound here, so source events written under other sessions in the same
  // revisions are included.
  KIV_TRY_ASSIGN(sqlite::Statement source_rows, connection.query(kSourceEvents, project_id, after, through));
  KIV_TRY_ASSIGN(auto sources, source_event_row().read_all(source_rows));
  for (auto& row : sources) {
    KIV_TRY_ASSIGN(SourceObservation observation, observation_from_row(std::move(row), observed));
    snapshot.source_observations.push_back(std::move(observation));
  }

  // The object id sits under a different payload member for each event type, hence the CASE. No
  // ORDER BY is needed, because the set sorts the results.
  KIV_TRY_ASSIGN(
      sqlite::Statement recorded,
      connection.query(
          "SELECT event_type, CASE event_type WHEN 'artifact.recorded' THEN "
          "json_extract(payload_json,'$.artifact_id') ELSE json_extract(payload_json,'$.evidence_id') "
          "END FROM events WHERE project_id=?1 AND session_id=?2 AND project_revision>?3 AND "
          "project_revision<=?4 AND event_type IN ('artifact.recorded','evidence.recorded')",
          project_id, session.id, after, through));
  while (true) {
    KIV_TRY_ASSIGN(bool more, recorded.step());
    if (!more) break;
    KIV_TRY_ASSIGN(std::string type, recorded.get<std::string>(0));
    KIV_TRY_ASSIGN(std::optional<std::string> id, recorded.get<std::optional<std::string>>(1));
    // A payload without the expected member yields NULL, which is refused here like a malformed
    // id.
    if (!id || !core::ulid::is_valid(*id))
      return core::fail(core::Error::storage(fmt::format("{} event names no valid object id", type)));
    // Keeps the part before the dot: in "artifact.recorded" the dot is at index 8, giving
    // "artifact:" and the id. The query's IN list guarantees that a dot is present.
    observed.insert(type.substr(0, type.find('.')) + ":" + *id);
  }
  snapshot.observed_changed_entities.assign(observed.begin(), observed.end());
  return snapshot;
}

}  // namespace kiv::store::checkpoint_save
