#include "store/sources/source_warnings.hpp"

#include <optional>

#include "core/codec/record.hpp"

namespace kiv::store::sources {

core::Result<std::map<std::string, std::vector<std::string>>> latest_warnings_by_source(
    opening::StoreHandle& store, const std::string& project_id) {
  KIV_TRY_ASSIGN(
      sqlite::Statement stmt,
      store.connection.query("SELECT json_extract(payload_json,'$.source_id'),"
                             "json_extract(payload_json,'$.warnings') FROM events WHERE project_id=?1\n"
                             "AND event_type='source.projected' ORDER BY project_revision ASC",
                             project_id));
  std::map<std::string, std::vector<std::string>> out;
  for (;;) {
    KIV_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    KIV_TRY_ASSIGN(std::optional<std::string> source_id, stmt.get<std::optional<std::string>>(0));
    KIV_TRY_ASSIGN(std::optional<std::string> warnings, stmt.get<std::optional<std::string>>(1));
    if (!source_id) continue;
    std::vector<std::string> list;
    if (warnings) {
      KIV_TRY_ASSIGN(list, core::codec::read_text<std::vector<std::string>>(*warnings));
    }
    out[*source_id] = std::move(list);  // later projections replace earlier ones
  }
  return out;
}

}  // namespace kiv::store::sources
