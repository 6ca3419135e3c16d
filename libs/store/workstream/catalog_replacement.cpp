#include "store/workstream/catalog_replacement.hpp"

#include "store/workstream/legacy_catalog.hpp"

namespace kiv::store::workstream {

core::Status replace_workstream_catalog(sqlite::Connection& connection, const std::string& project_id,
                                        const std::string& source_id,
                                        const std::optional<core::Json>& declaration) {
  KIV_TRY(create_legacy_catalog(connection, project_id));
  std::string mode;
  std::optional<std::string> catalog_source;
  {
    KIV_TRY_ASSIGN(
        sqlite::Statement row,
        connection.query("SELECT mode,source_id FROM workstream_catalogs WHERE project_id=?1", project_id));
    KIV_TRY_ASSIGN(bool found, row.step());
    if (!found) return core::fail(core::Error::not_found("workstream catalog of project " + project_id));
    KIV_TRY_ASSIGN(mode, row.get<std::string>(0));
    KIV_TRY_ASSIGN(catalog_source, row.get<std::optional<std::string>>(1));
  }
  if (declaration) {
    return core::fail(core::Error::unsupported_op("projecting workstream declarations is not supported yet"));
  }
  if (catalog_source == source_id) {
    return core::fail(
        core::Error::source_conflict("the authoritative ledger cannot drop its workstream declaration"));
  }
  if (mode != "source") return {};
  KIV_TRY_ASSIGN(
      bool unowned,
      connection.query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM work_items w LEFT JOIN workstream_ownership o\n"
          "ON o.project_id=w.project_id AND o.work_item_id=w.id WHERE w.project_id=?1 AND w.active=1 AND "
          "o.work_item_id IS NULL)",
          project_id));
  if (unowned)
    return core::fail(core::Error::source_conflict("new work requires an authoritative workstream binding"));
  return {};
}

}  // namespace kiv::store::workstream
