// Store calls of the server alone: a read tool's answer is proven against the reviewed entities it shows.
#include "kiv-mcp/project/store_contexts.hpp"

#include <string_view>
#include <utility>

#include "kiv-mcp/project/store_access.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/content_review/reviewed_entities.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::mcp::project {
namespace {

uint64_t warnings_of(const core::records::ProjectionSummary& summary) {
  uint64_t warnings = 0;
  for (const auto& source : summary.sources) warnings += source.warnings.size();
  return warnings;
}

}  // namespace

core::Result<ReadContext> open_store_for_read(const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(std::filesystem::path database, resolve_store_path(root));
  KIV_TRY_ASSIGN(
      source::snapshot::QuerySnapshot read,
      source::snapshot::open_project_snapshot(root, database, source::snapshot::SourceBasis::Verified));
  const uint64_t warnings = warnings_of(read.projection_summary);
  return ReadContext{std::move(read.project), std::move(read.source_state_fingerprint),
                     std::move(read.snapshot_store), warnings};
}

core::Status verify_read_snapshot(ReadContext& context, const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(core::records::ProjectionSummary summary,
                 source::snapshot::verify_snapshot_sources(context.snapshot, root, context.project));
  context.source_warnings = warnings_of(summary);
  return {};
}

core::Status verify_reviewed_answer(ReadContext& context, const core::Json& answer) {
  return store::content_review::verify_reviewed_output(context.snapshot.connection, answer);
}

core::Json source_freshness_json(const ReadContext& context) {
  using source::snapshot::SourceBasis;
  return core::Json{
      {"freshness_basis", "source_verified_readonly"},
      {"ok", true},
      {"project_revision", context.project.project_revision},
      {"read_only", true},
      {"snapshot", source::snapshot::snapshot_metadata_json(context.project, context.source_state_fingerprint,
                                                            {}, SourceBasis::Verified)},
      {"source_issues", core::Json::array()},
      {"source_refresh_performed", false},
      {"source_warnings", context.source_warnings},
  };
}

core::Result<WriteContext> open_store_for_write(const std::filesystem::path& root, uint64_t expected_revision,
                                                const store::opening::McpOperationContext* identified,
                                                runtime::WritePurpose purpose) {
  KIV_TRY_ASSIGN(std::filesystem::path database, resolve_store_path(root));
  return runtime::open_write(root, database, expected_revision, purpose, identified);
}

core::Status upgrade_store_for_write(const std::filesystem::path& root) {
  core::Result<std::filesystem::path> database = resolve_store_path(root);
  if (!database) return {};
  return runtime::upgrade_store_for_write(*database);
}

core::Status upgrade_store_for_read(const std::filesystem::path& root) {
  core::Result<std::filesystem::path> database = resolve_store_path(root);
  // A store that may only be read, or with no room for the upgrade's write, is read as it stands.
  if (!database || !store::opening::database_writable(*database) ||
      store::opening::lacks_free_space(*database))
    return {};
  return store::opening::upgrade_older_store(*database);
}

core::Error reword_older_schema(const std::filesystem::path& root, core::Error error) {
  if (!store::opening::is_older_schema_error(error)) return error;
  // Every call upgrades a store this server may write (a read as its first step): a call that still meets
  // the older schema met a store it may only read, or one without room for the upgrade, which no tool
  // changes. The way on is named, and no tool that would fail the same way.
  std::string_view upgrade = kNextCallUpgrades;
  if (core::Result<std::filesystem::path> database = resolve_store_path(root)) {
    if (!store::opening::database_writable(*database))
      upgrade = kReadOnlyStoreUpgrade;
    else if (store::opening::lacks_free_space(*database))
      upgrade = kNoRoomUpgrade;
  }
  return store::opening::reword_older_schema_error(std::move(error), upgrade);
}

core::Result<WriteContext> open_store_as_recorded(const std::filesystem::path& root,
                                                  const store::opening::McpOperationContext* identified) {
  KIV_TRY_ASSIGN(std::filesystem::path database, resolve_store_path(root));
  return runtime::open_recorded_write(root, database, identified);
}

}  // namespace kiv::mcp::project
