#include "store/schema/lazy_indexes.hpp"

namespace kiv::store::schema {
namespace {

constexpr std::string_view kWaitIndexes[] = {"mcp_wait_id", "mcp_wait_reply_id", "mcp_wait_session",
                                             "session_resume_lineage", "session_start_binding"};

// Its WHERE repeats the event-type test of the read word for word, so SQLite
// can prove that the read's rows are all in it; the two extracted values make
// it hold everything the read returns, so no event row or payload is touched.
constexpr std::string_view kCreateWarningsIndex =
    "CREATE INDEX IF NOT EXISTS source_projection_warnings ON "
    "events(project_id,json_extract(payload_json,'$.source_id'),project_revision,created_at,id,"
    "json_extract(payload_json,'$.warnings')) WHERE event_type='source.projected'";

}  // namespace

// Each WHERE repeats the event-type test of the lookups word for word, so
// SQLite can prove that their rows are all in the index: a wait's states by
// its id, its reply by its id, the waits of a session, the resume events of a
// session that the lineage of its waits follows, and the start and resume
// events of a session that hold its binding.
core::Status ensure_wait_indexes(sqlite::Connection& connection) {
  return connection.exec(
      "CREATE INDEX IF NOT EXISTS mcp_wait_id ON "
      "events(project_id,json_extract(payload_json,'$.wait.id'),project_revision) WHERE event_type IN "
      "('mcp.wait_created','mcp.wait_replied');\n"
      "CREATE INDEX IF NOT EXISTS mcp_wait_reply_id ON "
      "events(project_id,json_extract(payload_json,'$.wait.id'),project_revision) WHERE "
      "event_type='mcp.wait_replied';\n"
      "CREATE INDEX IF NOT EXISTS mcp_wait_session ON events(session_id,project_revision) WHERE event_type "
      "IN "
      "('mcp.wait_created','mcp.wait_replied');\n"
      "CREATE INDEX IF NOT EXISTS session_resume_lineage ON events(project_id,session_id) WHERE "
      "event_type='session.resumed';\n"
      "CREATE INDEX IF NOT EXISTS session_start_binding ON events(project_id,session_id,project_revision,id) "
      "WHERE event_type IN ('session.started','session.resumed');\n");
}

bool is_wait_index(std::string_view name) {
  for (std::string_view known : kWaitIndexes)
    if (name == known) return true;
  return false;
}

// Each partial index's WHERE repeats the event-type test of its lookups word
// for word, so SQLite can prove that a lookup's rows are all in the index.
// The lookups order by `+project_revision`: without statistics SQLite would
// otherwise walk the whole log in revision order to save a sort of a few rows.
core::Status ensure_session_binding_indexes(sqlite::Connection& connection) {
  return connection.exec(
      "CREATE INDEX IF NOT EXISTS mcp_binding_conversation ON "
      "events(project_id,json_extract(payload_json,'$.mcp_binding.client'),"
      "json_extract(payload_json,'$.mcp_binding.conversation'),project_revision) WHERE event_type IN "
      "('session.started','session.resumed');\n"
      "CREATE INDEX IF NOT EXISTS mcp_session_events ON "
      "events(project_id,event_type,session_id,project_revision);\n"
      "CREATE INDEX IF NOT EXISTS mcp_resumed_from ON "
      "events(project_id,json_extract(payload_json,'$.from_session_id'),project_revision) "
      "WHERE event_type='session.resumed';\n"
      "CREATE INDEX IF NOT EXISTS mcp_wait_replied ON "
      "events(project_id,json_extract(payload_json,'$.wait.id'),project_revision) "
      "WHERE event_type='mcp.wait_replied';\n");
}

bool is_session_binding_index(std::string_view name) {
  return name == "mcp_binding_conversation" || name == "mcp_session_events" || name == "mcp_resumed_from" ||
         name == "mcp_wait_replied";
}

core::Status ensure_projection_warnings_index(sqlite::Connection& connection) {
  KIV_TRY_ASSIGN(int64_t named,
                 connection.query_value<int64_t>("SELECT count(*) FROM sqlite_master WHERE name=?1",
                                                 kProjectionWarningsIndex));
  if (named != 0) return {};
  return connection.exec(kCreateWarningsIndex);
}

bool is_projection_warnings_index(std::string_view name) {
  return name == kProjectionWarningsIndex;
}

}  // namespace kiv::store::schema
