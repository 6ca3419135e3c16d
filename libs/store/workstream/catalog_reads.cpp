/*
 * Loads a project's catalog from one header row plus a JSON payload per active workstream, and
 * tests in SQL whether the sources and goals it depends on are still current. The loader and the
 * authority check take a bare connection and open no transaction, so they also work inside one the
 * caller holds. read_workstream_catalog wraps both in its own transaction, with the authority
 * check first. catalog_is_source_mode asks for the mode only after that full read has succeeded.
 */
#include "store/workstream/catalog_reads.hpp"

#include <cstdint>
#include <optional>

#include "core/codec/record.hpp"
#include "core/ulid.hpp"
#include "core/workstream/workstream_rules.hpp"
#include "store/sqlite/transaction.hpp"

namespace kiv::store::workstream {

core::Result<WorkstreamCatalog> load_workstream_catalog(sqlite::Connection& connection,
                                                        const std::string& project_id) {
  WorkstreamCatalog catalog;
  catalog.project_id = project_id;
  // Held as raw text until the rows are read, so an unparsable payload is reported before a bad
  // default.
  std::optional<std::string> legacy_default;
  {
    KIV_TRY_ASSIGN(
        sqlite::Statement header,
        connection.query("SELECT version,legacy_default FROM workstream_catalogs WHERE project_id=?1",
                         project_id));
    KIV_TRY_ASSIGN(bool found, header.step());
    if (!found) return core::fail(core::Error::not_found("workstream catalog"));
    KIV_TRY_ASSIGN(uint64_t version, header.get<uint64_t>(0));
    // Read as 64 bits so that 4294967296 is refused here instead of narrowing to 0; 4294967295
    // still passes.
    if (version > UINT32_MAX) return core::fail(core::Error::storage("invalid workstream catalog version"));
    catalog.version = static_cast<uint32_t>(version);
    KIV_TRY_ASSIGN(legacy_default, header.get<std::optional<std::string>>(1));
  }
  {
    KIV_TRY_ASSIGN(
        sqlite::Statement rows,
        connection.query(
            "SELECT payload_json FROM workstreams WHERE project_id=?1 AND active=1 ORDER BY external_key",
            project_id));
    for (;;) {
      KIV_TRY_ASSIGN(bool row, rows.step());
      if (!row) break;
      KIV_TRY_ASSIGN(Workstream w, core::codec::read_text<Workstream>(rows.column_text_view(0)));
      catalog.workstreams.push_back(std::move(w));
    }
  }
  if (legacy_default) {
    if (!core::ulid::is_valid(*legacy_default))
      return core::fail(core::Error::storage("invalid workstream default"));
    catalog.legacy_default = core::ulid::canonical(*legacy_default);
  }
  // Runs last because the rules need the header, the workstreams and the default together.
  KIV_TRY(core::workstream::validate_workstream_catalog(catalog));
  return catalog;
}

core::Status check_workstream_authority(sqlite::Connection& connection, const std::string& project_id) {
  // The LEFT JOIN keeps the catalog row when its source is gone, which s.id IS NULL then catches.
  // A catalog recorded at source revision 5 is stale once the source stands at 6. With no catalog
  // row, EXISTS yields 0 and the check passes.
  KIV_TRY_ASSIGN(bool stale_source,
                 connection.query_value<bool>(
                     "SELECT EXISTS(SELECT 1 FROM workstream_catalogs c\n"
                     "LEFT JOIN sources s ON s.project_id=c.project_id AND s.id=c.source_id\n"
                     "WHERE c.project_id=?1 AND c.mode='source' AND\n"
                     "(s.id IS NULL OR s.active!=1 OR s.freshness!='fresh'\n"
                     "OR s.fingerprint!=json_extract(c.source_ref_json,'$.source_fingerprint')\n"
                     "OR s.revision!=json_extract(c.source_ref_json,'$.source_revision')))",
                     project_id));
  if (stale_source)
    return core::fail(core::Error::source_stale("workstream authority requires a fresh source projection"));
  // json_each gives one row per goal key, so a workstream with an empty list adds nothing. One
  // active goal from a fresh, active source is enough for a key. The catalog's mode plays no part
  // in this query.
  KIV_TRY_ASSIGN(
      bool stale_goals,
      connection.query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM workstreams w,json_each(w.payload_json,'$.goal_keys') r\n"
          "WHERE w.project_id=?1 AND w.active=1 AND NOT EXISTS(SELECT 1 FROM goals g\n"
          "JOIN sources s ON s.project_id=g.project_id AND s.id=g.source_id\n"
          "WHERE g.project_id=w.project_id AND g.external_key=r.value AND g.active=1 AND s.active=1 AND "
          "s.freshness='fresh'))",
          project_id));
  if (stale_goals) {
    return core::fail(
        core::Error::source_stale("workstream goal references require current authoritative projections"));
  }
  return {};
}

core::Result<WorkstreamCatalog> read_workstream_catalog(opening::StoreHandle& store,
                                                        const std::string& project_id) {
  // Both reads must see the same database state; otherwise a write between them could load a
  // catalog the authority check never covered.
  KIV_TRY_ASSIGN(sqlite::Transaction tx,
                 sqlite::Transaction::begin(store.connection, sqlite::TransactionMode::Deferred));
  KIV_TRY(check_workstream_authority(store.connection, project_id));
  KIV_TRY_ASSIGN(WorkstreamCatalog catalog, load_workstream_catalog(store.connection, project_id));
  KIV_TRY(tx.commit());
  return catalog;
}

core::Result<bool> catalog_is_source_mode(opening::StoreHandle& store, const std::string& project_id) {
  // The catalog itself is dropped; only success matters. It also proves that the row queried next
  // was there, since a missing one fails as NotFound.
  KIV_TRY(read_workstream_catalog(store, project_id));
  return store.connection.query_value<bool>(
      "SELECT mode='source' FROM workstream_catalogs WHERE project_id=?1", project_id);
}

}  // namespace kiv::store::workstream
