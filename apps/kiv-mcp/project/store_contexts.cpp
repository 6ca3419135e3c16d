#include "kiv-mcp/project/store_contexts.hpp"

#include <string_view>
#include <utility>

#include "kiv-mcp/project/store_access.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/mcp/waits.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::mcp::project {
namespace {

constexpr std::string_view kRefreshIncomplete = "source refresh is incomplete; inspect kiv source reindex";

core::Result<core::records::ProjectionSummary> refresh(store::opening::StoreHandle& store,
                                                       const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  return source::indexer::refresh_project_sources(store, root, manifest, source::indexer::IndexMode::Refresh);
}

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
                                                const store::opening::McpOperationContext* identified) {
  KIV_TRY_ASSIGN(std::filesystem::path database, resolve_store_path(root));
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, store::opening::open_for_write(database));
  store.join_operation(identified);
  KIV_TRY_ASSIGN(store::sources::ProjectRecord before, store::sources::find_project_by_root(store, root));
  if (before.project_revision != expected_revision)
    return core::fail(core::Error::revision_conflict(expected_revision, before.project_revision));
  KIV_TRY_ASSIGN(core::records::ProjectionSummary summary, refresh(store, root));
  if (!summary.ok || summary.pending != 0)
    return core::fail(source::indexer::incomplete_refresh_error(summary, kRefreshIncomplete));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord after, store::sources::find_project_by_id(store, before.id));
  if (after.project_revision != expected_revision)
    return core::fail(core::Error::revision_conflict(expected_revision, after.project_revision));
  return WriteContext{std::move(store), std::move(after)};
}

}  // namespace kiv::mcp::project
