/*
 * Reads projects and their sources from the database into records. Each lookup builds its SELECT
 * from a row layout, so the column list and the reading order come from one place, and turns a
 * missing row into a NotFound error, except the version lookup, which reports absence as an empty
 * optional. The listings step through their rows in a fixed order. The full listing parses each
 * distinct configuration text once, while the version reads leave it as text for cheap comparison.
 */
#include "store/sources/source_record.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <system_error>

#include "core/text.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::sources {

// The order here is the order of the selected columns, and both project lookups share it.
KIV_ROW_LAYOUT(ProjectRecord, project_row, column<&R::id, AsUlid>(), column<&R::external_key>(),
               column<&R::name>(), column<&R::root>(), column<&R::current_branch_id, AsUlid>(),
               column<&R::project_revision>());

// Uses the error_code overload, so a path that doesn't exist or can't be resolved comes back as an
// Io error and not as an exception.
core::Result<std::string> canonical_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  if (ec) return core::fail(core::Error::io(ec.message()));
  // The path is bound and stored as text and put into error messages, so bytes that are not UTF-8
  // are refused here, before any query.
  if (!core::text::is_valid_utf8(canonical.native())) {
    return core::fail(core::Error::invalid_input("project root must be UTF-8"));
  }
  return canonical.native();
}

core::Result<ProjectRecord> find_project_by_root(opening::StoreHandle& store,
                                                 const std::filesystem::path& root) {
  // Built on the first call and reused after that; the text depends on the layout alone.
  static const std::string kSelect =
      fmt::format("SELECT {} FROM projects WHERE root=?1", project_row().select_list());
  // The root is resolved before the lookup, so a path through a symbolic link or with ".." in it
  // finds the project registered under the resolved path. A directory that has been removed
  // therefore fails with Io and not with NotFound.
  KIV_TRY_ASSIGN(std::string canonical, canonical_root(root));
  KIV_TRY_ASSIGN(sqlite::Statement row, store.connection.query(kSelect, canonical));
  KIV_TRY_ASSIGN(std::optional<ProjectRecord> found, project_row().read_first(row));
  if (!found) return core::fail(core::Error::not_found(fmt::format("project root {}", canonical)));
  return std::move(*found);
}

// Takes the bare connection, so it can also be called where no store handle is at hand.
core::Result<ProjectRecord> find_project_by_id(sqlite::Connection& connection,
                                               const std::string& project_id) {
  static const std::string kSelect =
      fmt::format("SELECT {} FROM projects WHERE id=?1", project_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id));
  KIV_TRY_ASSIGN(std::optional<ProjectRecord> found, project_row().read_first(row));
  if (!found) return core::fail(core::Error::not_found(fmt::format("project {}", project_id)));
  return std::move(*found);
}

core::Result<ProjectRecord> find_project_by_id(opening::StoreHandle& store, const std::string& project_id) {
  return find_project_by_id(store.connection, project_id);
}

// The one lookup here without an `active=1` condition, so it finds retired sources too.
core::Result<SourceWithState> find_source_any_state(opening::StoreHandle& store,
                                                    const std::string& project_id,
                                                    const std::string& source_id) {
  static const std::string kSelect =
      fmt::format("SELECT {},active FROM sources WHERE project_id=?1 AND id=?2", source_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, store.connection.query(kSelect, project_id, source_id));
  KIV_TRY_ASSIGN(std::optional<Source> found, source_row().read_first(row));
  if (!found) return core::fail(core::Error::not_found(fmt::format("source {}", source_id)));
  // `active` is selected right after the layout's columns, so its index equals the layout's size.
  // The statement still stands on the row that read_first took, which is why it can be read now.
  KIV_TRY_ASSIGN(bool active, row.get<bool>(static_cast<int>(source_row().size())));
  return SourceWithState{std::move(*found), active};
}

// A retired source gives the same NotFound error as an id that was never registered.
core::Result<Source> find_active_source(opening::StoreHandle& store, const std::string& project_id,
                                        const std::string& source_id) {
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM sources WHERE project_id=?1 AND id=?2 AND active=1", source_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, store.connection.query(kSelect, project_id, source_id));
  KIV_TRY_ASSIGN(std::optional<Source> found, source_row().read_first(row));
  if (!found) return core::fail(core::Error::not_found(fmt::format("source {}", source_id)));
  return std::move(*found);
}

core::Result<std::optional<StoredSourceVersion>> read_stored_source_version(opening::StoreHandle& store,
                                                                            const std::string& project_id,
                                                                            const std::string& source_id) {
  // The column indexes below follow this SELECT list, so the two must change together.
  KIV_TRY_ASSIGN(sqlite::Statement row,
                 store.connection.query("SELECT revision,fingerprint,config_json FROM sources "
                                        "WHERE project_id=?1 AND id=?2 AND active=1",
                                        project_id, source_id));
  KIV_TRY_ASSIGN(bool found, row.step());
  // Absence is an answer here, not an error: the caller learns that the source is no longer
  // active.
  if (!found) return std::nullopt;
  StoredSourceVersion out;
  KIV_TRY_ASSIGN(out.revision, row.get<uint64_t>(0));
  KIV_TRY_ASSIGN(out.fingerprint, row.get<std::string>(1));
  KIV_TRY_ASSIGN(out.config_json, row.get<std::string>(2));
  return out;
}

core::Result<std::vector<std::pair<std::string, StoredSourceVersion>>> read_stored_source_versions(
    opening::StoreHandle& store, const std::string& project_id) {
  // Keeps the same ORDER BY as list_active_sources, so that a caller can walk the two results side
  // by side.
  KIV_TRY_ASSIGN(sqlite::Statement rows,
                 store.connection.query("SELECT id,revision,fingerprint,config_json FROM sources "
                                        "WHERE project_id=?1 AND active=1 ORDER BY domain,locator,id",
                                        project_id));
  std::vector<std::pair<std::string, StoredSourceVersion>> out;
  while (true) {
    KIV_TRY_ASSIGN(bool found, rows.step());
    if (!found) break;
    KIV_TRY_ASSIGN(std::string id, rows.get<std::string>(0));
    StoredSourceVersion version;
    KIV_TRY_ASSIGN(version.revision, rows.get<uint64_t>(1));
    KIV_TRY_ASSIGN(version.fingerprint, rows.get<std::string>(2));
    KIV_TRY_ASSIGN(version.config_json, rows.get<std::string>(3));
    out.emplace_back(std::move(id), std::move(version));
  }
  return out;
}

namespace {

// The source columns but the configuration, which the listing reads after them.
KIV_ROW_LAYOUT(Source, listed_source_row, column<&R::id, AsUlid>(), column<&R::project_id, AsUlid>(),
               column<&R::domain>(), column<&R::role>(), column<&R::locator>(), column<&R::format>(),
               column<&R::adapter>(), column<&R::revision>(), column<&R::fingerprint>(),
               column<&R::freshness>());

}  // namespace

core::Result<std::vector<Source>> list_active_sources(opening::StoreHandle& store,
                                                      const std::string& project_id) {
  static const std::string kSelect = fmt::format(
      "SELECT {},config_json FROM sources WHERE project_id=?1 AND active=1 ORDER BY domain,locator,id",
      listed_source_row().select_list());
  // The layout covers columns 0 to 9, which puts config_json at 10.
  const int config_column = static_cast<int>(listed_source_row().size());
  KIV_TRY_ASSIGN(sqlite::Statement rows, store.connection.query(kSelect, project_id));
  // Each distinct configuration text, parsed; the rows of a folder share one.
  std::map<std::string, core::Json, std::less<>> parsed;
  std::vector<Source> out;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) return out;
    KIV_TRY_ASSIGN(Source row, listed_source_row().read(rows));
    // Only text parses; anything else takes the full read for its error.
    const std::optional<std::string_view> config_text = rows.text_cell(config_column);
    // The map's transparent comparator lets the cell's text be looked up as a view, without
    // building a string for each row.
    auto known = config_text ? parsed.find(*config_text) : parsed.end();
    if (known == parsed.end()) {
      // Reached on the first sight of a text, and for a cell that is not text. A parse failure
      // ends the whole listing with its error, not just this row.
      KIV_TRY_ASSIGN(core::Json config, rows.get_json(config_column));
      known = parsed.emplace(rows.column_text(config_column), std::move(config)).first;
    }
    // Each row gets its own copy of the parsed value, so changing one source's configuration
    // leaves the others alone.
    row.config = known->second;
    out.push_back(std::move(row));
  }
}

}  // namespace kiv::store::sources
