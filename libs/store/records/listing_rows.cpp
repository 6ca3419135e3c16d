/*
 * Turns the rows of a statement into lists, a set or small structs by way of row layouts.
 * Single-column readers go through a one-member struct, so the layout checks the column before the
 * value is unwrapped. Catalog rows are stepped by hand instead, because part of such a row may be
 * absent.
 */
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
// The member is named artifact_id but the selected column is id, so the column's name is given
// explicitly.
KIV_ROW_LAYOUT(ArtifactSourceEvent, artifact_source_event_row, column<&R::artifact_id, AsUlid>("id"),
               column<&R::source_event_id, AsUlid>());

KIV_ROW_LAYOUT(EdgeFromKey, edge_from_key_row, column<&R::edge_id, AsUlid>("id"), column<&R::from_key>());

struct ObjectColumn {
  core::Json object;
};
struct FlagColumn {
  bool active = false;
};
KIV_ROW_LAYOUT(ObjectColumn, object_column, column<&R::object, JsonText>());
KIV_ROW_LAYOUT(FlagColumn, flag_column, column<&R::active, AsFlag>());

// The object first, then the source only when it has one, then the flag.
core::Result<ObjectCatalogRow> read_object_catalog_row(const sqlite::Statement& row) {
  // The object follows the source's columns: eleven of them put it at index 11 and the flag at 12.
  // Taking the offset from the layout keeps it right when a source column is added, provided the
  // query adds it too.
  const int object_at = static_cast<int>(source_row().size());
  ObjectCatalogRow out;
  KIV_TRY_ASSIGN(ObjectColumn object, object_column().read(row, object_at));
  out.object = std::move(object.object);
  // Column 0 is the source's id, and a NULL there means no source. Reading the source regardless
  // would fail the row, since that id is required.
  KIV_TRY_ASSIGN(std::optional<std::string> source_id, row.get_optional_text(0));
  if (source_id) {
    KIV_TRY_ASSIGN(Source source, source_row().read(row, 0));
    out.source = std::move(source);
  }
  KIV_TRY_ASSIGN(FlagColumn flag, flag_column().read(row, object_at + 1));
  out.active = flag.active;
  return out;
}

}  // namespace

core::Result<std::vector<EdgeFromKey>> read_edge_from_key_rows(sqlite::Statement& rows) {
  return edge_from_key_row().read_all(rows);
}

core::Result<std::vector<ObjectCatalogRow>> read_object_catalog_rows(sqlite::Statement& rows) {
  std::vector<ObjectCatalogRow> out;
  for (;;) {
    KIV_TRY_ASSIGN(bool more, rows.step());
    if (!more) return out;
    KIV_TRY_ASSIGN(ObjectCatalogRow row, read_object_catalog_row(rows));
    out.push_back(std::move(row));
  }
}

core::Result<std::vector<std::string>> read_id_rows(sqlite::Statement& rows) {
  KIV_TRY_ASSIGN(std::vector<IdRow> read, id_row().read_all(rows));
  std::vector<std::string> ids;
  ids.reserve(read.size());
  for (IdRow& row : read) ids.push_back(std::move(row.id));
  return ids;
}

// The rows b, B, a, b give the set B, a, b.
core::Result<std::set<std::string>> read_key_rows(sqlite::Statement& rows) {
  KIV_TRY_ASSIGN(std::vector<TextRow> read, text_row().read_all(rows));
  std::set<std::string> keys;
  for (TextRow& row : read) keys.insert(std::move(row.text));
  return keys;
}

// Unlike read_key_rows, this keeps repeated texts.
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
