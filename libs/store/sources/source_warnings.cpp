#include "store/sources/source_warnings.hpp"

#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "core/codec/record.hpp"

namespace kiv::store::sources {

namespace {

// The warnings of the projection event at the statement's row.
core::Result<std::vector<std::string>> warnings_of_row(const sqlite::Statement& stmt) {
  KIV_TRY_ASSIGN(std::optional<std::string> warnings, stmt.get<std::optional<std::string>>(1));
  std::vector<std::string> list;
  if (warnings) {
    KIV_TRY_ASSIGN(list, core::codec::read_text<std::vector<std::string>>(*warnings));
  }
  return list;
}

// The project's projection events, each source's latest first among its own:
// the entries of the warnings index in descending order (each source's
// projections together, newest first), a walk that ends once `done`. `take`
// sees each row.
template <class Take, class Done>
core::Status walk_projections(opening::StoreHandle& store, const std::string& project_id, Take take,
                              Done done) {
  KIV_TRY_ASSIGN(sqlite::Statement stmt,
                 store.connection.query("SELECT json_extract(payload_json,'$.source_id'),"
                                        "json_extract(payload_json,'$.warnings') FROM events WHERE "
                                        "project_id=?1 AND event_type='source.projected'\n"
                                        "ORDER BY json_extract(payload_json,'$.source_id') DESC,"
                                        "project_revision DESC,created_at DESC,id DESC",
                                        project_id));
  while (!done()) {
    KIV_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    KIV_TRY(take(stmt));
  }
  return {};
}

}  // namespace

core::Result<std::map<std::string, std::vector<std::string>>> latest_warnings_by_source(
    opening::StoreHandle& store, const std::string& project_id) {
  std::map<std::string, std::vector<std::string>> out;
  // A source's latest projection comes first among its own: later ones of it are passed over.
  const auto take = [&](const sqlite::Statement& stmt) -> core::Status {
    KIV_TRY_ASSIGN(std::optional<std::string> source_id, stmt.get<std::optional<std::string>>(0));
    if (!source_id || out.contains(*source_id)) return {};
    KIV_TRY_ASSIGN(std::vector<std::string> list, warnings_of_row(stmt));
    out.emplace(std::move(*source_id), std::move(list));
    return {};
  };
  KIV_TRY(walk_projections(store, project_id, take, [] { return false; }));
  return out;
}

core::Result<LatestWarnings> latest_warnings_of_sources(opening::StoreHandle& store,
                                                        const std::string& project_id,
                                                        std::span<const std::string_view> source_ids) {
  LatestWarnings out(source_ids.size());
  std::unordered_map<std::string_view, size_t> position;  // the first place of each id
  position.reserve(source_ids.size());
  for (size_t i = 0; i < source_ids.size(); ++i) position.emplace(source_ids[i], i);
  size_t met = 0;
  const auto take = [&](const sqlite::Statement& stmt) -> core::Status {
    // The id is looked up in place; a row with no text there reads it checked, for its error.
    std::optional<std::string> checked;
    std::string_view id;
    if (const std::optional<std::string_view> text = stmt.text_cell(0)) {
      id = *text;
    } else {
      KIV_TRY_ASSIGN(checked, stmt.get<std::optional<std::string>>(0));
      if (!checked) return {};
      id = *checked;
    }
    auto named = position.find(id);
    if (named == position.end() || out[named->second]) return {};
    KIV_TRY_ASSIGN(out[named->second], warnings_of_row(stmt));
    ++met;
    return {};
  };
  if (!position.empty()) {
    KIV_TRY(walk_projections(store, project_id, take, [&] { return met == position.size(); }));
  }
  for (size_t i = 0; i < source_ids.size(); ++i) {
    const size_t first = position.at(source_ids[i]);
    if (first != i) out[i] = out[first];
  }
  return out;
}

}  // namespace kiv::store::sources
