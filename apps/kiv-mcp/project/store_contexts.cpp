#include "kiv-mcp/project/store_contexts.hpp"

#include <string_view>
#include <utility>

#include "kiv-mcp/project/store_access.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/mcp/waits.hpp"
#include "store/opening/store_open.hpp"
#include "store/schema/lazy_indexes.hpp"

namespace kiv::mcp::project {
namespace {

constexpr std::string_view kSnapshotChanged =
    "the read snapshot changed; run kiv source reindex and inspect again";
constexpr std::string_view kProjectionDiffers =
    "source files or mappings differ from their indexed projection; run kiv source reindex and inspect again";
constexpr std::string_view kRefreshIncomplete = "source refresh is incomplete; inspect kiv source reindex";

core::Result<core::records::ProjectionSummary> refresh(store::opening::StoreHandle& store,
                                                       const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  return source::indexer::refresh_project_sources(store, root, manifest, source::indexer::IndexMode::Refresh);
}

}  // namespace

core::Result<ReadContext> open_store_for_read(const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(std::filesystem::path database, resolve_store_path(root));
  KIV_TRY_ASSIGN(store::opening::StoreHandle snapshot,
                 store::opening::open_read_snapshot(database, store::opening::kReadSnapshotLimit));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project, store::sources::find_project_by_root(snapshot, root));
  KIV_TRY_ASSIGN(std::string fingerprint, source::snapshot::source_state_fingerprint(snapshot, project.id));
  ReadContext context{std::move(project), std::move(fingerprint), std::move(snapshot), 0};
  KIV_TRY(verify_read_snapshot(context, root));
  return context;
}

core::Status verify_read_snapshot(ReadContext& context, const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(store::sources::ProjectRecord now,
                 store::sources::find_project_by_id(context.snapshot, context.project.id));
  if (now.project_revision != context.project.project_revision)
    return core::fail(core::Error::source_stale(std::string(kSnapshotChanged)));
  KIV_TRY_ASSIGN(core::records::ProjectionSummary summary, refresh(context.snapshot, root));
  if (!summary.ok || summary.pending != 0 || summary.indexed != 0 || summary.retired != 0 ||
      summary.project_revision != context.project.project_revision)
    return core::fail(core::Error::source_stale(std::string(kProjectionDiffers)));
  uint64_t warnings = 0;
  for (const auto& source : summary.sources) warnings += source.warnings.size();
  context.source_warnings = warnings;
  return {};
}

core::Json source_freshness_json(const ReadContext& context) {
  const uint64_t revision = context.project.project_revision;
  return core::Json{
      {"freshness_basis", "source_verified_readonly"},
      {"ok", true},
      {"project_revision", revision},
      {"read_only", true},
      {"snapshot", core::Json{{"coherent", true},
                              {"project_revision", revision},
                              {"source_currentness_verified", true},
                              {"source_refresh_revision", nullptr},
                              {"source_state_fingerprint", context.source_state_fingerprint},
                              {"storage", "private_memory"},
                              {"version", 1}}},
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
  // The waiting gate that guards a session's writes reads through these.
  KIV_TRY(store::schema::ensure_wait_indexes(store.connection));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord before, store::sources::find_project_by_root(store, root));
  if (before.project_revision != expected_revision)
    return core::fail(core::Error::revision_conflict(expected_revision, before.project_revision));
  KIV_TRY_ASSIGN(core::records::ProjectionSummary summary, refresh(store, root));
  if (!summary.ok || summary.pending != 0)
    return core::fail(core::Error::source_stale(std::string(kRefreshIncomplete)));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord after, store::sources::find_project_by_id(store, before.id));
  if (after.project_revision != expected_revision)
    return core::fail(core::Error::revision_conflict(expected_revision, after.project_revision));
  return WriteContext{std::move(store), std::move(after)};
}

}  // namespace kiv::mcp::project
