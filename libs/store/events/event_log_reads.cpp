#include "store/events/event_log_reads.hpp"

#include <fmt/format.h>

#include <tuple>

#include "core/codec/record.hpp"
#include "core/ulid.hpp"
#include "store/events/events.hpp"

namespace kiv::store::events {
namespace {

core::Error binding_mismatch() {
  return core::Error::from_workstream(core::WorkstreamError::of(core::WorkstreamErrorKind::BindingMismatch));
}

struct WorkstreamBinding {
  std::optional<std::string> work_item_id;
  std::optional<std::string> workstream_id;
  std::optional<uint64_t> ownership_revision;
};

core::Result<WorkstreamBinding> load_binding(sqlite::Connection& connection, const std::string& project_id,
                                             const std::string& session_id) {
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 connection.query("SELECT work_item_id,workstream_id,ownership_revision,"
                                  "authority_version FROM session_workstreams WHERE project_id=?1 AND "
                                  "session_id=?2",
                                  project_id, session_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return core::fail(core::Error::storage("session workstream binding is missing"));
  WorkstreamBinding b;
  KIV_TRY_ASSIGN(b.work_item_id, get_optional_ulid(row, 0));
  KIV_TRY_ASSIGN(b.workstream_id, get_optional_ulid(row, 1));
  KIV_TRY_ASSIGN(b.ownership_revision, row.get_optional_uint64(2));
  return b;
}

}  // namespace

core::Status session_workstream_scope(sqlite::Connection& connection, const std::string& project_id,
                                      const std::string& session_a, const std::string& session_b) {
  KIV_TRY_ASSIGN(WorkstreamBinding a, load_binding(connection, project_id, session_a));
  KIV_TRY_ASSIGN(WorkstreamBinding b, load_binding(connection, project_id, session_b));
  if (!a.workstream_id || !b.workstream_id || a.workstream_id != b.workstream_id || a.work_item_id != b.work_item_id ||
      a.ownership_revision != b.ownership_revision) {
    return core::fail(binding_mismatch());
  }
  return {};
}

core::Result<std::optional<std::string>> resumed_successor_session(sqlite::Connection& connection,
                                                                   const std::string& project_id,
                                                                   const std::string& session_id) {
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      connection.query("SELECT session_id FROM events WHERE project_id=?1 AND event_type='session.resumed' "
                       "AND json_extract(payload_json,'$.from_session_id')=?2 "
                       "ORDER BY project_revision DESC,id DESC LIMIT 1",
                       project_id, session_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return std::optional<std::string>{};
  KIV_TRY_ASSIGN(std::string successor, get_ulid(row, 0));
  return std::optional<std::string>(std::move(successor));
}

core::Result<uint64_t> session_recovery_revision(sqlite::Connection& connection,
                                                 const std::string& project_id,
                                                 const sessions::SessionRecord& session) {
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 connection.query("SELECT json_extract(payload_json,'$.recovery_after_revision') FROM events "
                                  "WHERE project_id=?1 AND session_id=?2 AND event_type='session.resumed' "
                                  "ORDER BY project_revision DESC,id DESC LIMIT 1",
                                  project_id, session.id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found || row.is_null(0)) return session.start_project_revision;
  auto value = row.get_int64(0);
  if (!value || *value < 0 || static_cast<uint64_t>(*value) > session.start_project_revision) {
    return core::fail(core::Error::storage("invalid session recovery revision"));
  }
  return static_cast<uint64_t>(*value);
}

core::Result<std::optional<sessions::CheckpointRecord>> find_session_recovery_checkpoint(
    sqlite::Connection& connection, const std::string& project_id, const sessions::SessionRecord& session) {
  std::optional<sessions::CheckpointRecord> own;
  if (session.last_checkpoint_id) {
    KIV_TRY_ASSIGN(sessions::CheckpointRecord c,
                   sessions::get_checkpoint(connection, project_id, *session.last_checkpoint_id));
    if (c.session_id != session.id) return core::fail(core::Error::storage("checkpoint ownership mismatch"));
    own = std::move(c);
  }

  std::optional<sessions::CheckpointRecord> inherited;
  {
    KIV_TRY_ASSIGN(
        sqlite::Statement handoff,
        connection.query("SELECT json_extract(payload_json,'$.checkpoint_id') FROM events WHERE "
                         "project_id=?1 AND session_id=?2 AND event_type='session.handoff_received' "
                         "ORDER BY project_revision DESC,created_at DESC,id DESC LIMIT 1",
                         project_id, session.id));
    KIV_TRY_ASSIGN(bool has_handoff, handoff.step());
    std::optional<std::string> handed;
    if (has_handoff) {
      KIV_TRY_ASSIGN(handed, handoff.get_optional_text(0));
    }
    if (handed) {
      if (auto valid = core::codec::check_ulid_text(*handed); !valid) {
        return core::fail(core::Error::storage(valid.error().text));
      }
      KIV_TRY_ASSIGN(sessions::CheckpointRecord c,
                     sessions::get_checkpoint(connection, project_id, core::ulid::canonical(*handed)));
      KIV_TRY_ASSIGN(sessions::SessionRecord saver,
                     sessions::get_session(connection, project_id, c.session_id));
      KIV_TRY(session_workstream_scope(connection, project_id, saver.id, session.id));
      if (saver.id == session.id || saver.work_item_id != session.work_item_id ||
          saver.branch_id != session.branch_id) {
        return core::fail(core::Error::storage("inherited checkpoint work/branch mismatch"));
      }
      inherited = std::move(c);
    }
  }

  if (own || inherited) {
    if (!own) return inherited;
    if (!inherited) return own;
    auto key = [](const sessions::CheckpointRecord& c) {
      return std::tie(c.project_revision, c.created_at, c.id);
    };
    return key(*inherited) > key(*own) ? inherited : own;
  }

  if (!session.work_item_id) return std::optional<sessions::CheckpointRecord>{};
  KIV_TRY_ASSIGN(std::optional<std::string> fallback,
                 connection.query_optional_value<std::string>(
                     "SELECT c.id FROM checkpoints c JOIN sessions s ON s.id=c.session_id "
                     "JOIN session_workstreams sw ON sw.project_id=s.project_id AND sw.session_id=s.id "
                     "JOIN session_workstreams origin ON origin.project_id=s.project_id AND origin.session_id=?4 "
                     "AND origin.workstream_id=sw.workstream_id AND origin.ownership_revision=sw.ownership_revision "
                     "WHERE s.project_id=?1 AND s.work_item_id=?2 AND s.branch_id IS ?3 AND s.status<>'active' "
                     "ORDER BY c.project_revision DESC,c.created_at DESC,c.id DESC LIMIT 1",
                     project_id, *session.work_item_id, session.branch_id, session.id));
  if (!fallback) return std::optional<sessions::CheckpointRecord>{};
  KIV_TRY_ASSIGN(sessions::CheckpointRecord c, sessions::get_checkpoint(connection, project_id, *fallback));
  return std::optional<sessions::CheckpointRecord>(std::move(c));
}

core::Result<core::Json> event_summary(sqlite::Connection& connection, const std::string& project_id,
                                       const std::string& event_id) {
  KIV_TRY_ASSIGN(
      sqlite::Statement row,
      connection.query("SELECT id,project_id,work_item_id,session_id,branch_id,event_type,importance,"
                       "substr(summary,1,240),project_revision,created_at,"
                       "CASE WHEN json_type(payload_json,'$.source_id')='text' "
                       "THEN json_extract(payload_json,'$.source_id') END,"
                       "CASE WHEN json_type(payload_json,'$.checkpoint_id')='text' "
                       "THEN json_extract(payload_json,'$.checkpoint_id') END,"
                       "CASE WHEN json_type(payload_json,'$.artifact_id')='text' "
                       "THEN json_extract(payload_json,'$.artifact_id') END,"
                       "length(summary)>240 FROM events WHERE project_id=?1 AND id=?2",
                       project_id, event_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  if (!found) return core::fail(core::Error::not_found(fmt::format("event {}", event_id)));
  auto optional_text = [&](int column) -> core::Result<core::Json> {
    KIV_TRY_ASSIGN(std::optional<std::string> v, row.get_optional_text(column));
    return v ? core::Json(*v) : core::Json(nullptr);
  };
  core::Json out = core::Json::object();
  KIV_TRY_ASSIGN(std::string id, get_ulid(row, 0));
  KIV_TRY_ASSIGN(std::string project, get_ulid(row, 1));
  out["id"] = id;
  out["project_id"] = project;
  const char* refs[] = {"work_item_id", "session_id", "branch_id"};
  for (int i = 0; i < 3; ++i) {
    KIV_TRY_ASSIGN(std::optional<std::string> ref, get_optional_ulid(row, 2 + i));
    out[refs[i]] = ref ? core::Json(*ref) : core::Json(nullptr);
  }
  KIV_TRY_ASSIGN(std::string type, row.get_text(5));
  KIV_TRY_ASSIGN(std::string importance, row.get_text(6));
  KIV_TRY_ASSIGN(std::string summary, row.get_text(7));
  KIV_TRY_ASSIGN(uint64_t revision, row.get_uint64(8));
  KIV_TRY_ASSIGN(int64_t created_at, row.get_int64(9));
  KIV_TRY_ASSIGN(bool longer, row.get_bool(13));
  out["type"] = type;
  out["importance"] = importance;
  out["summary"] = longer ? summary + "\u2026" : summary;
  out["project_revision"] = revision;
  out["created_at"] = created_at;
  KIV_TRY_ASSIGN(out["source_id"], optional_text(10));
  KIV_TRY_ASSIGN(out["checkpoint_id"], optional_text(11));
  KIV_TRY_ASSIGN(out["artifact_id"], optional_text(12));
  return out;
}

core::Json encode_actor_identity() {
  return core::Json{{"agent_id", nullptr}, {"origin", "not_recorded"}, {"identity_verified", false}};
}

}  // namespace kiv::store::events
