#include "store/artifacts/artifact_registry.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "core/event_payload/payloads.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "store/events/write_transaction.hpp"
#include "store/sources/source_record.hpp"
#include "store/sqlite/row_layout.hpp"

namespace kiv::store::artifacts {

KIV_ROW_LAYOUT(ArtifactRecord, artifact_row, column<&R::id, AsUlid>(), column<&R::project_id, AsUlid>(),
               column<&R::artifact_type>(), column<&R::locator>(), column<&R::sha256>(), column<&R::size>(),
               column<&R::mime>(), column<&R::source_event_id, AsUlid>(), column<&R::revision>());

namespace {

bool draft_acceptable(const compaction::ArtifactDraft& draft) {
  return !core::text::is_blank(draft.artifact_type) && !core::text::is_blank(draft.locator) &&
         !core::text::is_blank(draft.mime) && core::hash::is_sha256_hex(draft.sha256) &&
         draft.size <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

core::Result<ArtifactWrite> record_artifact(opening::StoreHandle& store, const std::string& project_id,
                                            uint64_t expected_revision,
                                            const compaction::ArtifactDraft& draft) {
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(draft)));
  if (!draft_acceptable(draft))
    return core::fail(core::Error::invalid_input("artifact requires type, locator, SHA256, size and MIME"));
  KIV_TRY_ASSIGN(auto written, events::run_write_transaction(
                                   store, project_id, expected_revision,
                                   events::new_event("artifact.recorded", "Registered external artifact"),
                                   [&](sqlite::Connection& c, uint64_t, events::NewEvent& e) {
                                     return record_artifact_inner(c, project_id, draft, e);
                                   }));
  return ArtifactWrite{std::move(written.value), std::move(written.event)};
}

core::Result<ArtifactRecord> record_artifact_inner(sqlite::Connection& connection,
                                                   const std::string& project_id,
                                                   const compaction::ArtifactDraft& draft,
                                                   events::NewEvent& event) {
  KIV_TRY_ASSIGN(
      sqlite::Statement source,
      connection.query("SELECT work_item_id,session_id,branch_id FROM events WHERE project_id=?1 AND id=?2",
                       project_id, draft.source_event_id));
  KIV_TRY_ASSIGN(bool found, source.step());
  if (!found) return core::fail(core::Error::not_found("source event " + draft.source_event_id));
  KIV_TRY_ASSIGN(event.work_item_id, source.get_optional_text(0));
  KIV_TRY_ASSIGN(event.session_id, source.get_optional_text(1));
  KIV_TRY_ASSIGN(event.branch_id, source.get_optional_text(2));

  KIV_TRY_ASSIGN(int64_t now, core::now_unix_millis());
  ArtifactRecord artifact{core::ulid::generate(now),
                          project_id,
                          draft.artifact_type,
                          draft.locator,
                          ascii_lower(draft.sha256),
                          draft.size,
                          draft.mime,
                          draft.source_event_id,
                          1};
  KIV_TRY(connection.execute(
      "INSERT INTO artifacts(id,project_id,artifact_type,locator,sha256,size,mime,source_event_id,revision) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,1)",
      artifact.id, artifact.project_id, artifact.artifact_type, artifact.locator, artifact.sha256,
      static_cast<int64_t>(artifact.size), artifact.mime, artifact.source_event_id));
  event.payload = core::codec::to_json(core::event_payload::ArtifactRecorded{
      artifact.id, artifact.source_event_id, artifact.sha256, artifact.size, artifact.locator});
  return artifact;
}

core::Result<ArtifactRecord> get_artifact(sqlite::Connection& connection, const std::string& project_id,
                                          const std::string& artifact_id) {
  static const std::string kSelect =
      fmt::format("SELECT {} FROM artifacts WHERE project_id=?1 AND id=?2", artifact_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement row, connection.query(kSelect, project_id, artifact_id));
  KIV_TRY_ASSIGN(std::optional<ArtifactRecord> found, artifact_row().read_first(row));
  if (!found) return core::fail(core::Error::not_found("artifact " + artifact_id));
  return std::move(*found);
}

core::Result<std::vector<ArtifactRecord>> list_artifacts(sqlite::Connection& connection,
                                                         const std::string& project_id) {
  KIV_TRY(sources::find_project_by_id(connection, project_id));
  static const std::string kSelect =
      fmt::format("SELECT {} FROM artifacts WHERE project_id=?1 ORDER BY id", artifact_row().select_list());
  KIV_TRY_ASSIGN(sqlite::Statement rows, connection.query(kSelect, project_id));
  return artifact_row().read_all(rows);
}

}  // namespace kiv::store::artifacts
