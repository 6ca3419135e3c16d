#include "store/sources/source_warnings.hpp"

#include <optional>

#include "core/codec/record.hpp"

namespace kiv::store::sources {

namespace {

// Newest first in the order of the project's event index, so the first
// projection met for a source is its latest. With `only`, other sources are
// passed over and the walk ends once each named one has been met.
core::Result<std::map<std::string, std::vector<std::string>>> read_latest_warnings(
    opening::StoreHandle& store, const std::string& project_id, const std::set<std::string>* only) {
  std::map<std::string, std::vector<std::string>> out;
  if (only && only->empty()) return out;
  KIV_TRY_ASSIGN(sqlite::Statement stmt,
                 store.connection.query("SELECT json_extract(payload_json,'$.source_id'),"
                                        "json_extract(payload_json,'$.warnings') FROM events WHERE "
                                        "project_id=?1 AND event_type='source.projected'\n"
                                        "ORDER BY project_revision DESC,created_at DESC,id DESC",
                                        project_id));
  while (!only || out.size() < only->size()) {
    KIV_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    KIV_TRY_ASSIGN(std::optional<std::string> source_id, stmt.get<std::optional<std::string>>(0));
    if (!source_id || (only && !only->contains(*source_id)) || out.contains(*source_id)) continue;
    KIV_TRY_ASSIGN(std::optional<std::string> warnings, stmt.get<std::optional<std::string>>(1));
    std::vector<std::string> list;
    if (warnings) {
      KIV_TRY_ASSIGN(list, core::codec::read_text<std::vector<std::string>>(*warnings));
    }
    out.emplace(std::move(*source_id), std::move(list));
  }
  return out;
}

}  // namespace

core::Result<std::map<std::string, std::vector<std::string>>> latest_warnings_by_source(
    opening::StoreHandle& store, const std::string& project_id) {
  return read_latest_warnings(store, project_id, nullptr);
}

core::Result<std::map<std::string, std::vector<std::string>>> latest_warnings_of_sources(
    opening::StoreHandle& store, const std::string& project_id, const std::set<std::string>& source_ids) {
  return read_latest_warnings(store, project_id, &source_ids);
}

}  // namespace kiv::store::sources
