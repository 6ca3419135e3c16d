#include "store/records/listing_rows.hpp"

#include "store/sqlite/row_layout.hpp"

namespace kiv::store::records {
namespace {

struct IdRow {
  std::string id;
};
struct TextRow {
  std::string text;
};

KIV_ROW_LAYOUT(IdRow, id_row, column<&R::id, AsUlid>());
KIV_ROW_LAYOUT(TextRow, text_row, column<&R::text>());
KIV_ROW_LAYOUT(ArtifactSourceEvent, artifact_source_event_row, column<&R::artifact_id, AsUlid>("id"),
               column<&R::source_event_id, AsUlid>());

}  // namespace

core::Result<std::vector<std::string>> read_id_rows(sqlite::Statement& rows) {
  KIV_TRY_ASSIGN(std::vector<IdRow> read, id_row().read_all(rows));
  std::vector<std::string> ids;
  ids.reserve(read.size());
  for (IdRow& row : read) ids.push_back(std::move(row.id));
  return ids;
}

core::Result<std::set<std::string>> read_key_rows(sqlite::Statement& rows) {
  KIV_TRY_ASSIGN(std::vector<TextRow> read, text_row().read_all(rows));
  std::set<std::string> keys;
  for (TextRow& row : read) keys.insert(std::move(row.text));
  return keys;
}

core::Result<std::vector<std::string>> read_text_rows(sqlite::Statement& rows) {
  KIV_TRY_ASSIGN(std::vector<TextRow> read, text_row().read_all(rows));
  std::vector<std::string> texts;
  texts.reserve(read.size());
  for (TextRow& row : read) texts.push_back(std::move(row.text));
  return texts;
}

core::Result<std::vector<ArtifactSourceEvent>> read_artifact_source_event_rows(sqlite::Statement& rows) {
  return artifact_source_event_row().read_all(rows);
}

}  // namespace kiv::store::records
