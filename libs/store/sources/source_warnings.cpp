#include "store/sources/source_warnings.hpp"

#include <sqlite3.h>

#include <optional>

#include "core/codec/record.hpp"

namespace kiv::store::sources {

namespace {

constexpr std::string_view kWarningsIndexName = "source_projection_warnings";

// Its WHERE repeats the event-type test of the read word for word, so SQLite
// can prove that the read's rows are all in it; the two extracted values make
// it hold everything the read returns, so no event row or payload is touched.
constexpr std::string_view kCreateWarningsIndex =
    "CREATE INDEX IF NOT EXISTS source_projection_warnings ON "
    "events(project_id,json_extract(payload_json,'$.source_id'),project_revision,created_at,id,"
    "json_extract(payload_json,'$.warnings')) WHERE event_type='source.projected'";

core::Result<bool> warnings_index_present(sqlite::Connection& connection) {
  KIV_TRY_ASSIGN(int64_t named, connection.query_value<int64_t>(
                                    "SELECT count(*) FROM sqlite_master WHERE type='index' AND name=?1 AND "
                                    "tbl_name='events'",
                                    kWarningsIndexName));
  return named != 0;
}

// One source's latest projection comes first among its own; a read that
// meets it adds its warnings unless the source is already in `out`.
template <class Only, class Out>
core::Status take_warnings(sqlite::Statement& stmt, const Only* only, Out& out) {
  // A source not named is passed over without copying its id.
  if (only && stmt.column_type(0) == SQLITE_TEXT && !only->contains(stmt.column_text_view(0))) return {};
  KIV_TRY_ASSIGN(std::optional<std::string> source_id, stmt.get<std::optional<std::string>>(0));
  if (!source_id || (only && !only->contains(*source_id)) || out.contains(*source_id)) return {};
  KIV_TRY_ASSIGN(std::optional<std::string> warnings, stmt.get<std::optional<std::string>>(1));
  std::vector<std::string> list;
  if (warnings) {
    KIV_TRY_ASSIGN(list, core::codec::read_text<std::vector<std::string>>(*warnings));
  }
  out.emplace(std::move(*source_id), std::move(list));
  return {};
}

// With the warnings index, its entries in descending order: each source's
// projections together, newest first. Without it, the project's events newest
// first in the order of its event index, so the first projection met for a
// source is its latest; with `only`, that walk ends once each named source
// has been met.
template <class Out, class Only>
core::Result<Out> read_latest_warnings(opening::StoreHandle& store, const std::string& project_id,
                                       const Only* only) {
  Out out;
  if (only && only->empty()) return out;
  KIV_TRY_ASSIGN(bool indexed, warnings_index_present(store.connection));
  if (indexed) {
    KIV_TRY_ASSIGN(sqlite::Statement stmt,
                   store.connection.query("SELECT json_extract(payload_json,'$.source_id'),"
                                          "json_extract(payload_json,'$.warnings') FROM events WHERE "
                                          "project_id=?1 AND event_type='source.projected'\n"
                                          "ORDER BY json_extract(payload_json,'$.source_id') DESC,"
                                          "project_revision DESC,created_at DESC,id DESC",
                                          project_id));
    while (true) {
      KIV_TRY_ASSIGN(bool row, stmt.step());
      if (!row) break;
      KIV_TRY(take_warnings(stmt, only, out));
    }
    return out;
  }
  KIV_TRY_ASSIGN(sqlite::Statement stmt,
                 store.connection.query("SELECT json_extract(payload_json,'$.source_id'),"
                                        "json_extract(payload_json,'$.warnings') FROM events WHERE "
                                        "project_id=?1 AND event_type='source.projected'\n"
                                        "ORDER BY project_revision DESC,created_at DESC,id DESC",
                                        project_id));
  while (!only || out.size() < only->size()) {
    KIV_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    KIV_TRY(take_warnings(stmt, only, out));
  }
  return out;
}

}  // namespace

core::Status ensure_projection_warnings_index(sqlite::Connection& connection) {
  KIV_TRY_ASSIGN(int64_t named, connection.query_value<int64_t>(
                                    "SELECT count(*) FROM sqlite_master WHERE name=?1", kWarningsIndexName));
  if (named != 0) return {};
  return connection.exec(kCreateWarningsIndex);
}

bool is_projection_warnings_index(std::string_view name) {
  return name == kWarningsIndexName;
}

core::Result<std::map<std::string, std::vector<std::string>>> latest_warnings_by_source(
    opening::StoreHandle& store, const std::string& project_id) {
  return read_latest_warnings<std::map<std::string, std::vector<std::string>>,
                              std::unordered_set<std::string_view>>(store, project_id, nullptr);
}

core::Result<WarningsBySource> latest_warnings_of_sources(
    opening::StoreHandle& store, const std::string& project_id,
    const std::unordered_set<std::string_view>& source_ids) {
  return read_latest_warnings<WarningsBySource>(store, project_id, &source_ids);
}

}  // namespace kiv::store::sources
