#include "store/lookups/store_lookups.hpp"

#include <fmt/format.h>

#include "store/records/claim_record.hpp"

namespace kiv::store::lookups {

core::Result<bool> branch_exists(sqlite::Connection& connection, const std::string& project_id,
                                 const std::string& branch_id) {
  return connection.query_value<bool>("SELECT EXISTS(SELECT 1 FROM branches WHERE project_id=?1 AND id=?2)",
                                      project_id, branch_id);
}

core::Result<std::optional<std::optional<int64_t>>> active_claim_expiry(sqlite::Connection& connection,
                                                                        const std::string& project_id,
                                                                        const std::string& session_id,
                                                                        int64_t now_ms) {
  static const std::string kSelect =
      fmt::format("SELECT expires_at FROM claims WHERE project_id=?1 AND session_id=?2 AND {}",
                  records::live_claim_condition("?3"));
  return connection.query_optional_value<std::optional<int64_t>>(kSelect, project_id, session_id, now_ms);
}

core::Result<std::string> enable_wal(sqlite::Connection& connection) {
  return connection.query_value<std::string>("PRAGMA journal_mode=WAL");
}

core::Result<std::string> sqlite_version(sqlite::Connection& connection) {
  return connection.query_value<std::string>("SELECT sqlite_version()");
}

core::Result<bool> event_identity_exists(sqlite::Connection& connection, const std::string& project_id,
                                         const std::string& event_id, uint64_t project_revision,
                                         int64_t created_at) {
  return connection.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM events WHERE project_id=?1 AND id=?2 AND project_revision=?3 AND "
      "created_at=?4)",
      project_id, event_id, project_revision, created_at);
}

core::Result<std::optional<std::string>> latest_event_id(sqlite::Connection& connection,
                                                         const std::string& project_id) {
  return connection.query_optional_value<std::string>(
      "SELECT id FROM events WHERE project_id=?1 ORDER BY project_revision DESC,created_at DESC,id DESC "
      "LIMIT 1",
      project_id);
}

core::Result<std::string> schema_stamp(sqlite::Connection& connection) {
  return connection.query_value<std::string>(
      "SELECT (SELECT schema_version FROM pragma_schema_version)||'.'||(SELECT user_version FROM "
      "pragma_user_version)");
}

core::Result<std::optional<int64_t>> next_claim_expiry(sqlite::Connection& connection,
                                                       const std::string& project_id, int64_t from_ms) {
  return connection.query_value<std::optional<int64_t>>(
      "SELECT min(expires_at) FROM claims WHERE project_id=?1 AND released_at IS NULL AND expires_at>=?2",
      project_id, from_ms);
}

core::Result<uint64_t> bump_project_revision(sqlite::Connection& connection, const std::string& project_id) {
  if (connection.autocommit())
    return core::fail(core::Error::storage("the project revision is bumped only inside a write transaction"));
  KIV_TRY_ASSIGN(
      std::optional<uint64_t> revision,
      connection.query_optional_value<uint64_t>(
          "UPDATE projects SET project_revision=project_revision+1 WHERE id=?1 RETURNING project_revision",
          project_id));
  if (!revision) return core::fail(core::Error::not_found(fmt::format("project {}", project_id)));
  return *revision;
}

}  // namespace kiv::store::lookups
