#include "store/checkpoint_save/checkpoint_save.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/cross_check.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/event_payload/validation.hpp"
#include "core/json/reader.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "store/checkpoint/checkpoint_insert.hpp"
#include "store/sessions/session_record.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::checkpoint_save {

namespace {

constexpr std::string_view kStartedSummary = "Started checkpoint save; completion receipt required";
constexpr std::string_view kCreatedSummary = "Saved session checkpoint and observed delta";
constexpr std::string_view kReceiptWarning =
    "Progress record only: context hash and caller identity are not independently verified. Saving a "
    "checkpoint does not update source-backed work or prove tests passed or work completed.";

core::Status check_recorded_size(const core::Json& value, std::string_view what) {
  if (core::json::compact_size(value) > kMaxRecordedBytes)
    return core::fail(core::Error::invalid_input(
        fmt::format("{} exceeds 1 MiB; save checkpoints more often or shorten the draft", what)));
  return {};
}

enum class Closing : uint8_t { Created, Abandoned };

// Whether an event of that type names the attempt: one seek of the index of
// closing events by attempt, which needs the type written into the statement.
core::Result<bool> attempt_closed_by(sqlite::Connection& connection, const std::string& project_id,
                                     const std::string& attempt_id, Closing closing) {
  static const std::string kClosedBy[] = {
      "SELECT EXISTS(SELECT 1 FROM events WHERE project_id=?1 AND event_type='checkpoint.created' AND "
      "json_extract(payload_json,'$.attempt_id')=?2)",
      "SELECT EXISTS(SELECT 1 FROM events WHERE project_id=?1 AND event_type='checkpoint.abandoned' AND "
      "json_extract(payload_json,'$.attempt_id')=?2)"};
  return connection.query_value<bool>(kClosedBy[static_cast<size_t>(closing)], project_id, attempt_id);
}

core::Status require_session_branch(sqlite::Connection& connection, const std::string& project_id,
                                    const sessions::SessionRecord& session) {
  KIV_TRY(sessions::require_session_active(session));
  return sessions::require_active_branch(connection, project_id, session.branch_id);
}

struct AttemptRow {
  std::string id;
  int64_t project_revision = 0;
  int64_t created_at = 0;
  std::optional<std::string> checkpoint_id;
  bool abandoned = false;
};

KIV_ROW_LAYOUT(
    AttemptRow, attempt_row, column<&R::id, AsUlid>("e.id"),
    column<&R::project_revision>("e.project_revision"), column<&R::created_at>("e.created_at"),
    column<&R::checkpoint_id, AsUlid>(
        "(SELECT json_extract(c.payload_json,'$.checkpoint_id') FROM events c WHERE "
        "c.project_id=e.project_id AND c.event_type='checkpoint.created' AND "
        "json_extract(c.payload_json,'$.attempt_id')=+e.id LIMIT 1)"),
    column<&R::abandoned, AsFlag>(
        "EXISTS(SELECT 1 FROM events a WHERE a.project_id=e.project_id AND "
        "a.event_type='checkpoint.abandoned' AND json_extract(a.payload_json,'$.attempt_id')=+e.id)"));

core::Result<CheckpointAttempt> attempt_from_row(const AttemptRow& row) {
  if (row.project_revision < 0)
    return core::fail(core::Error::storage("checkpoint attempt has a negative revision"));
  const auto started = static_cast<uint64_t>(row.project_revision);
  CheckpointAttempt out{.id = row.id,
                        .base_project_revision = started == 0 ? 0 : started - 1,
                        .started_project_revision = started,
                        .created_at = row.created_at,
                        .checkpoint_id = row.checkpoint_id};
  out.status = out.checkpoint_id ? AttemptStatus::Completed
               : row.abandoned   ? AttemptStatus::Abandoned
                                 : AttemptStatus::PendingOrInterrupted;
  return out;
}

// The creation receipt's figures, read in SQL without loading the delta.
struct ReceiptRow {
  std::string event_id;
  std::optional<std::string> attempt_id;
  std::optional<int64_t> schema;
  std::optional<int64_t> after_revision;
  std::optional<int64_t> through_revision;
  std::optional<int64_t> session_event_count;
  std::optional<int64_t> source_observation_count;
  std::optional<int64_t> observed_changed_entity_count;
  std::optional<int64_t> reported_changed_entity_count;
  std::optional<int64_t> delta_bytes;
  std::optional<std::string> actor;
};

KIV_ROW_LAYOUT(
    ReceiptRow, receipt_row, column<&R::event_id>("id"),
    column<&R::attempt_id>("json_extract(payload_json,'$.attempt_id')"),
    column<&R::schema>("json_extract(payload_json,'$.session_delta.schema')"),
    column<&R::after_revision>("json_extract(payload_json,'$.session_delta.after_revision')"),
    column<&R::through_revision>("json_extract(payload_json,'$.session_delta.through_revision')"),
    column<&R::session_event_count>("json_array_length(payload_json,'$.session_delta.session_events')"),
    column<&R::source_observation_count>(
        "json_array_length(payload_json,'$.session_delta.source_observations')"),
    column<&R::observed_changed_entity_count>(
        "json_array_length(payload_json,'$.session_delta.observed_changed_entities')"),
    column<&R::reported_changed_entity_count>(
        "json_array_length(payload_json,'$.session_delta.reported_changed_entities')"),
    column<&R::delta_bytes>("length(CAST(json_extract(payload_json,'$.session_delta') AS BLOB))"),
    column<&R::actor>("json(json_extract(payload_json,'$.actor'))"));

// The receipt's actor column; a receipt written without one names the unrecorded actor.
core::Result<core::Json> receipt_actor(const std::optional<std::string>& column) {
  if (!column || *column == "null") return core::codec::to_json(checkpoint::unrecorded_actor());
  auto parsed = core::json::parse(*column);
  if (!parsed) return core::fail(core::Error::storage("column 10: expected JSON text"));
  return std::move(*parsed);
}

core::Json optional_number(const std::optional<int64_t>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace

std::string_view attempt_status_name(AttemptStatus status) {
  switch (status) {
    case AttemptStatus::Completed:
      return "completed";
    case AttemptStatus::Abandoned:
      return "abandoned";
    case AttemptStatus::PendingOrInterrupted:
      break;
  }
  return "pending_or_interrupted";
}

core::Result<events::EventRecord> start_checkpoint(opening::StoreHandle& store, const std::string& project_id,
                                                   uint64_t expected_revision, const std::string& session_id,
                                                   const std::optional<std::string>& agent,
                                                   const checkpoint::CheckpointDraft& draft) {
  KIV_TRY(checkpoint::validate_checkpoint_draft(draft));
  core::Json draft_value = core::codec::to_json(draft);
  KIV_TRY(check_recorded_size(draft_value, "checkpoint draft"));
  KIV_TRY(core::secrets::reject_secret_value(agent ? core::Json(*agent) : core::Json(nullptr)));
  if (agent && !core::text::is_bounded_without_control(*agent, core::event_payload::kMaxAgentIdentifierBytes))
    return core::fail(core::Error::invalid_input(std::string(kCheckpointAgentRule)));
  events::NewEvent event = events::new_event("checkpoint.started", std::string(kStartedSummary));
  KIV_TRY_ASSIGN(
      auto written,
      events::run_write_transaction(
          store, project_id, expected_revision, std::move(event),
          [&](sqlite::Connection& c, uint64_t new_revision, events::NewEvent& e) -> core::Status {
            KIV_TRY_ASSIGN(sessions::SessionRecord session, sessions::get_session(c, project_id, session_id));
            KIV_TRY(sessions::require_session_active(session));
            if (agent && *agent != session.agent_id)
              return core::fail(core::Error::rule_violation(
                  "checkpoint caller differs from the session agent; use session resume to continue "
                  "in a new session with your own agent/provider/model, then save there"));
            KIV_TRY(sessions::require_active_branch(c, project_id, session.branch_id));
            e.work_item_id = session.work_item_id;
            e.session_id = session.id;
            e.branch_id = session.branch_id;
            KIV_TRY_ASSIGN(e.payload,
                           core::event_payload::typed_payload(
                               e.event_type, core::event_payload::CheckpointStarted{
                                                 .save_schema = 1,
                                                 .base_project_revision = new_revision - 1,
                                                 .draft = draft_value.get<core::event_payload::JsonObject>(),
                                                 .actor = checkpoint::actor_identity(agent)}));
            return {};
          }));
  return std::move(written.event);
}

core::Result<events::WriteResult<sessions::CheckpointRecord>> create_checkpoint(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::string& attempt_id) {
  events::NewEvent event = events::new_event("checkpoint.created", std::string(kCreatedSummary));
  auto inner = [&](sqlite::Connection& c, uint64_t new_revision,
                   events::NewEvent& e) -> core::Result<sessions::CheckpointRecord> {
    const uint64_t expected = new_revision - 1;
    static const std::string kAttempt =
        fmt::format("SELECT {} FROM events WHERE project_id=?1 AND id=?2 AND event_type='checkpoint.started'",
                    events::event_row().select_list());
    KIV_TRY_ASSIGN(sqlite::Statement row, c.query(kAttempt, project_id, attempt_id));
    KIV_TRY_ASSIGN(std::optional<events::EventRecord> attempt, events::event_row().read_first(row));
    if (!attempt)
      return core::fail(core::Error::not_found(fmt::format("checkpoint save attempt {}", attempt_id)));
    KIV_TRY_ASSIGN(bool abandoned, attempt_closed_by(c, project_id, attempt_id, Closing::Abandoned));
    if (abandoned) return core::fail(core::Error::invalid_transition("checkpoint attempt was abandoned"));
    if (attempt->project_revision != expected)
      return core::fail(core::Error::revision_conflict(attempt->project_revision, expected));
    KIV_TRY_ASSIGN(bool completed, attempt_closed_by(c, project_id, attempt_id, Closing::Created));
    if (completed) return core::fail(core::Error::invalid_transition("checkpoint attempt already completed"));
    if (!attempt->session_id) return core::fail(core::Error::storage("checkpoint attempt has no session"));
    KIV_TRY_ASSIGN(sessions::SessionRecord session,
                   sessions::get_session(c, project_id, *attempt->session_id));
    KIV_TRY(require_session_branch(c, project_id, session));

    const core::Json& payload = attempt->payload;
    auto base = payload.find("base_project_revision");
    if (base == payload.end() || !base->is_number_integer() || (base->is_number_integer() && *base < 0))
      return core::fail(core::Error::storage("checkpoint attempt has no base revision"));
    const uint64_t base_revision = base->get<uint64_t>();
    auto schema = payload.find("save_schema");
    if (schema == payload.end() || !schema->is_number_integer() || *schema != 1 ||
        base_revision == UINT64_MAX || base_revision + 1 != expected)
      return core::fail(core::Error::storage("invalid checkpoint attempt version or base revision"));
    auto draft_key = payload.find("draft");
    KIV_TRY_ASSIGN(checkpoint::CheckpointDraft draft,
                   checkpoint::checkpoint_draft_from_value(draft_key == payload.end() ? core::Json(nullptr)
                                                                                      : *draft_key));
    KIV_TRY(checkpoint::validate_checkpoint_draft(draft));

    KIV_TRY_ASSIGN(SessionDeltaSnapshot delta,
                   collect_session_events(c, project_id, session, base_revision, draft.changed_entities));
    core::Json delta_value = core::codec::to_json(delta);
    KIV_TRY(check_recorded_size(delta_value, "checkpoint session delta"));
    core::event_payload::CheckpointCreated created;
    KIV_TRY_ASSIGN(
        sessions::CheckpointRecord record,
        checkpoint::insert_checkpoint(c, project_id, session, base_revision, std::move(draft), e, created));
    // The attempt's actor carries over as the attempt recorded it (null as null).
    auto actor = payload.find("actor");
    if (actor == payload.end()) {
      created.actor = checkpoint::unrecorded_actor();
    } else {
      auto recorded = core::codec::read<std::optional<core::event_payload::CheckpointActor>>(*actor);
      if (!recorded) return core::fail(core::Error::storage("checkpoint attempt has an invalid actor"));
      created.actor = std::move(*recorded);
    }
    created.attempt_id = attempt->id;
    created.session_delta = std::move(delta_value).get<core::event_payload::JsonObject>();
    KIV_TRY_ASSIGN(e.payload, core::event_payload::typed_payload(e.event_type, created));
    return record;
  };
  return events::run_write_transaction(store, project_id, expected_revision, std::move(event), inner);
}

core::Result<AttemptStatus> attempt_status(sqlite::Connection& connection, const std::string& project_id,
                                           const std::string& attempt_id) {
  KIV_TRY_ASSIGN(const bool started, connection.query_value<bool>(
                                         "SELECT EXISTS(SELECT 1 FROM events WHERE project_id=?1 AND id=?2 "
                                         "AND event_type='checkpoint.started')",
                                         project_id, attempt_id));
  if (!started) return core::fail(core::Error::not_found("checkpoint save attempt " + attempt_id));
  KIV_TRY_ASSIGN(const bool created, attempt_closed_by(connection, project_id, attempt_id, Closing::Created));
  if (created) return AttemptStatus::Completed;
  KIV_TRY_ASSIGN(const bool abandoned,
                 attempt_closed_by(connection, project_id, attempt_id, Closing::Abandoned));
  return abandoned ? AttemptStatus::Abandoned : AttemptStatus::PendingOrInterrupted;
}

core::Result<CheckpointAttemptWindow> list_checkpoint_attempts(opening::StoreHandle& store,
                                                               const std::string& project_id,
                                                               const std::string& session_id,
                                                               uint64_t limit) {
  sqlite::Connection& c = store.connection;
  KIV_TRY(sessions::get_session(c, project_id, session_id));
  if (limit < 1 || limit > 100)
    return core::fail(core::Error::invalid_input("checkpoint attempt limit must be 1..100"));
  // The session's attempts come newest first from the index of its events by
  // type, and each finds its completion or abandonment by one seek of the
  // index of closing events by attempt: the window costs its own rows, however
  // many attempts the session made.
  static const std::string kAttempts = fmt::format(
      "SELECT {} FROM events e WHERE +e.project_id=?1 AND e.session_id=?2 AND "
      "e.event_type='checkpoint.started' "
      "ORDER BY e.project_revision DESC,e.id DESC LIMIT 101",
      attempt_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(kAttempts, project_id, session_id));
  KIV_TRY_ASSIGN(std::vector<AttemptRow> read, attempt_row().read_up_to(rows, limit + 1));
  CheckpointAttemptWindow window{.limit = limit, .may_have_more = read.size() > limit};
  for (size_t i = 0; i < read.size() && i < limit; ++i) {
    KIV_TRY_ASSIGN(CheckpointAttempt attempt, attempt_from_row(read[i]));
    window.attempts.push_back(std::move(attempt));
  }
  // Every pending attempt of the session is counted from the open attempts the
  // append keeps, not by visiting each attempt the session ever made; a
  // cross-checked build also counts them in the log.
  KIV_TRY_ASSIGN(window.incomplete_count,
                 c.query_value<uint64_t>(
                     "SELECT count(*) FROM open_checkpoint_attempts WHERE project_id=?1 AND session_id=?2",
                     project_id, session_id));
  if constexpr (core::kCrossCheck) {
    KIV_TRY_ASSIGN(
        const uint64_t from_log,
        c.query_value<uint64_t>(
            "SELECT count(*) FROM events e WHERE +e.project_id=?1 AND e.session_id=?2 AND "
            "e.event_type='checkpoint.started' AND NOT EXISTS(SELECT 1 FROM events c WHERE "
            "c.project_id=e.project_id AND c.event_type='checkpoint.created' AND "
            "json_extract(c.payload_json,'$.attempt_id')=+e.id) AND NOT EXISTS(SELECT 1 FROM events a WHERE "
            "a.project_id=e.project_id AND a.event_type='checkpoint.abandoned' AND "
            "json_extract(a.payload_json,'$.attempt_id')=+e.id)",
            project_id, session_id));
    if (from_log != window.incomplete_count)
      core::cross_check_failed("open checkpoint attempts of a session",
                               fmt::format("kept {}, log {}", window.incomplete_count, from_log));
  }
  return window;
}

core::Result<std::optional<SessionDeltaSnapshot>> checkpoint_session_delta(opening::StoreHandle& store,
                                                                           const std::string& project_id,
                                                                           const std::string& checkpoint_id) {
  sqlite::Connection& c = store.connection;
  KIV_TRY(sessions::get_checkpoint(c, project_id, checkpoint_id));
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 c.query("SELECT json(json_extract(payload_json,'$.session_delta')) FROM events WHERE "
                         "project_id=?1 AND event_type='checkpoint.created' AND "
                         "json_extract(payload_json,'$.checkpoint_id')=?2",
                         project_id, checkpoint_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return std::optional<SessionDeltaSnapshot>{};
  KIV_TRY_ASSIGN(std::optional<std::string> text, row.get<std::optional<std::string>>(0));
  if (!text || *text == "null") return std::optional<SessionDeltaSnapshot>{};
  KIV_TRY_ASSIGN(SessionDeltaSnapshot delta, core::codec::read_text<SessionDeltaSnapshot>(*text));
  return std::optional<SessionDeltaSnapshot>(std::move(delta));
}

core::Result<core::Json> load_checkpoint_receipt(opening::StoreHandle& store, const std::string& project_id,
                                                 const std::string& checkpoint_id) {
  sqlite::Connection& c = store.connection;
  KIV_TRY(sessions::get_checkpoint(c, project_id, checkpoint_id));
  static const std::string kReceipt = fmt::format(
      "SELECT {} FROM events WHERE project_id=?1 AND event_type='checkpoint.created' AND "
      "json_extract(payload_json,'$.checkpoint_id')=?2",
      receipt_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement rows, c.query(kReceipt, project_id, checkpoint_id));
  KIV_TRY_ASSIGN(std::optional<ReceiptRow> row, receipt_row().read_first(rows));
  if (!row) return core::fail(core::Error::storage("checkpoint has no creation receipt"));
  KIV_TRY_ASSIGN(core::Json actor, receipt_actor(row->actor));
  core::Json receipt = core::Json::object();
  receipt["event_id"] = row->event_id;
  receipt["attempt_id"] = row->attempt_id ? core::Json(*row->attempt_id) : core::Json(nullptr);
  receipt["delta_recorded"] = row->schema == 1;
  receipt["after_revision"] = optional_number(row->after_revision);
  receipt["through_revision"] = optional_number(row->through_revision);
  receipt["session_event_count"] = optional_number(row->session_event_count);
  receipt["source_observation_count"] = optional_number(row->source_observation_count);
  receipt["observed_changed_entity_count"] = optional_number(row->observed_changed_entity_count);
  receipt["reported_changed_entity_count"] = optional_number(row->reported_changed_entity_count);
  receipt["delta_bytes"] = optional_number(row->delta_bytes);
  receipt["actor"] = std::move(actor);
  receipt["context_hash_verified"] = false;
  receipt["source_work_updated"] = false;
  receipt["warning"] = std::string(kReceiptWarning);
  return receipt;
}

core::Result<std::map<std::string, core::Json>> checkpoint_receipt_actors(
    opening::StoreHandle& store, const std::string& project_id,
    const std::vector<std::string>& checkpoint_ids) {
  std::map<std::string, core::Json> actors;
  if (checkpoint_ids.empty()) return actors;
  core::Json ids = core::Json::array();
  for (const std::string& id : checkpoint_ids) ids.push_back(id);
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 store.connection.query(
                     "SELECT json_extract(payload_json,'$.checkpoint_id'),"
                     "json(json_extract(payload_json,'$.actor')) FROM events WHERE project_id=?1 AND "
                     "event_type='checkpoint.created' AND json_extract(payload_json,'$.checkpoint_id') IN "
                     "(SELECT value FROM json_each(?2))",
                     project_id, core::json::compact(ids)));
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) return actors;
    KIV_TRY_ASSIGN(std::string checkpoint_id, rows.get<std::string>(0));
    KIV_TRY_ASSIGN(std::optional<std::string> column, rows.get_optional_text(1));
    KIV_TRY_ASSIGN(core::Json actor, receipt_actor(column));
    actors.emplace(std::move(checkpoint_id), std::move(actor));
  }
}

}  // namespace kiv::store::checkpoint_save
