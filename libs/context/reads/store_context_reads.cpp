#include "context/reads/store_context_reads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/cross_check.hpp"
#include "core/query/scope_paths.hpp"
#include "store/branch/branch_receipts.hpp"
#include "store/content_review/reviewed_entities.hpp"
#include "store/projection/projected_query.hpp"
#include "store/scoped_context/scoped_context.hpp"
#include "store/scoped_read/scoped_read.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"
#include "store/workstream/catalog_reads.hpp"

namespace kiv::context::reads {

namespace {

SourcedWorkItem sourced(store::projection::ProjectedWorkItem row) {
  return SourcedWorkItem{std::move(row.record), *row.source, row.project_revision};
}

std::vector<SourcedWorkItem> sourced(std::vector<store::projection::ProjectedWorkItem> rows) {
  std::vector<SourcedWorkItem> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(sourced(std::move(row)));
  return out;
}

// A cross-checked build holds the current work sought by status against the whole listing's
// current items: the same items, records, sources and revisions, in the same order.
void check_current_work(const std::vector<SourcedWorkItem>& sought,
                        core::Result<std::vector<SourcedWorkItem>> listed) {
  constexpr std::string_view kPath = "the current work sought by status";
  if (!listed)
    core::cross_check_failed(kPath, fmt::format("the whole listing fails: {}", listed.error().display()));
  const std::vector<SourcedWorkItem> kept = keep_current_work(std::move(*listed));
  if (kept.size() != sought.size())
    core::cross_check_failed(kPath,
                             fmt::format("{} items, the whole listing {}", sought.size(), kept.size()));
  for (size_t i = 0; i < kept.size(); ++i)
    if (!(kept[i].item == sought[i].item) || kept[i].source.id != sought[i].source.id ||
        kept[i].project_revision != sought[i].project_revision)
      core::cross_check_failed(kPath, fmt::format("item {} differs from the whole listing's", i));
}

}  // namespace

core::Result<SourcedWorkItem> StoreScopedRead::resolve_visible_work(const std::string& key) {
  KIV_TRY_ASSIGN(store::projection::ProjectedWorkItem row,
                 store::scoped_context::resolve_visible_work(read_, key));
  return sourced(std::move(row));
}

core::Result<std::vector<SourcedWorkItem>> StoreScopedRead::list_visible_work_items() {
  KIV_TRY_ASSIGN(auto rows, store::scoped_context::list_visible_work_items(read_));
  return sourced(std::move(rows));
}

core::Result<std::vector<SourcedWorkItem>> StoreScopedRead::list_visible_current_work_items() {
  KIV_TRY_ASSIGN(auto rows, store::scoped_context::list_visible_current_work_items(read_));
  std::vector<SourcedWorkItem> out = sourced(std::move(rows));
  if constexpr (core::kCrossCheck) check_current_work(out, list_visible_work_items());
  return out;
}

core::Result<std::vector<Goal>> StoreScopedRead::list_visible_goals() {
  KIV_TRY_ASSIGN(auto rows, store::scoped_context::list_visible_goals(read_));
  std::vector<Goal> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.record));
  return out;
}

core::Result<SessionRecord> StoreScopedRead::resolve_visible_session(const std::string& session_id) {
  return store::scoped_context::resolve_visible_session(read_, session_id);
}

core::Result<SessionRecord> StoreScopedRead::find_visible_active_session(
    const std::optional<std::string>& work_item_id, const std::optional<std::string>& agent_id,
    const std::optional<std::string>& branch_id) {
  return store::scoped_context::find_visible_active_session(read_, work_item_id, agent_id, branch_id);
}

core::Result<StoreScopedRead*> as_store_scoped_read(ScopedRead& boundary) {
  auto* read = dynamic_cast<StoreScopedRead*>(&boundary);
  if (!read) return core::fail(core::Error::unsupported_op("workstream boundary is not read from the store"));
  return read;
}

core::Result<ProjectRecord> StoreContextReads::find_project_by_id(const std::string& project_id) {
  return store::sources::find_project_by_id(snapshot_, project_id);
}

core::Result<std::vector<values::SourceRecord>> StoreContextReads::list_active_sources(
    const std::string& project_id) {
  return store::sources::list_active_sources(snapshot_, project_id);
}

core::Result<SourcedWorkItem> StoreContextReads::find_work_item_by_key(const std::string& project_id,
                                                                       const std::string& key) {
  KIV_TRY_ASSIGN(std::vector<store::projection::ProjectedWorkItem> rows,
                 store::projection::query_projected_work_items(snapshot_.connection, project_id,
                                                               {.reference = key, .by_id = false}));
  if (rows.empty()) return core::fail(core::Error::not_found("work_items " + key));
  return sourced(std::move(rows.front()));
}

core::Result<SourcedWorkItem> StoreContextReads::work_external_key(const std::string& project_id,
                                                                   const std::string& work_item_id) {
  KIV_TRY_ASSIGN(store::projection::ProjectedWorkItem row,
                 store::sessions::work_external_key(snapshot_, project_id, work_item_id));
  return sourced(std::move(row));
}

core::Result<std::vector<SourcedWorkItem>> StoreContextReads::list_work_items(const std::string& project_id) {
  KIV_TRY_ASSIGN(auto rows, store::projection::query_projected_work_items(snapshot_.connection, project_id));
  return sourced(std::move(rows));
}

core::Result<std::vector<SourcedWorkItem>> StoreContextReads::list_current_work_items(
    const std::string& project_id) {
  KIV_TRY_ASSIGN(auto rows, store::projection::query_projected_work_items(snapshot_.connection, project_id,
                                                                          {.current_work = true}));
  std::vector<SourcedWorkItem> out = sourced(std::move(rows));
  if constexpr (core::kCrossCheck) check_current_work(out, list_work_items(project_id));
  return out;
}

core::Result<std::vector<values::RuleApplicability>> StoreContextReads::list_rules(
    const std::string& project_id, const request::WorkScope& scope,
    std::span<const core::query::PathScope> path_reach) {
  KIV_TRY(store::sources::find_project_by_id(snapshot_, project_id));
  KIV_TRY_ASSIGN(auto rows, store::projection::query_projected_rules(snapshot_.connection, project_id));
  const core::query::RuleScopeContext context{scope.project_key, scope.paths,
                                              scope.tags,        scope.work_item_key,
                                              scope.agent_id,    {path_reach.begin(), path_reach.end()}};
  std::vector<values::RuleApplicability> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    core::query::AssessedRule assessed =
        core::query::assess_rule_applicability(row.record, row.source->freshness, context);
    out.push_back({values::SourcedRule{std::move(row.record), *row.source, row.project_revision},
                   assessed.applicability, std::move(assessed.reasons)});
  }
  return out;
}

core::Status StoreContextReads::verify_reviewed_output(const core::Json& value) {
  return store::content_review::verify_reviewed_output(snapshot_.connection, value);
}

core::Status StoreContextReads::verify_reviewed_output_text(std::string_view compact,
                                                            const std::function<core::Json()>& build) {
  return store::content_review::verify_reviewed_output_text(snapshot_.connection, compact, build);
}

core::Status StoreContextReads::verify_reviewed_output_pieces(const CompactPieces& write,
                                                              const std::function<core::Json()>& build) {
  return store::content_review::verify_reviewed_output_pieces(snapshot_.connection, write, build);
}

core::Status StoreContextReads::verify_reviewed_items(const std::string& project_id,
                                                      const std::vector<budget::EntityRef>& entities,
                                                      const std::string& text) {
  std::vector<store::content_review::ReviewedEntityRef> items;
  items.reserve(entities.size());
  for (const budget::EntityRef& e : entities) items.push_back({e.id, e.kind, e.revision});
  return store::content_review::verify_reviewed_items(snapshot_, project_id, items, text);
}

core::Result<CheckedBranch> StoreContextReads::load_branch_checked(const std::string& project_id,
                                                                   const std::string& branch_id) {
  KIV_TRY_ASSIGN(store::branch::VerifiedBranch verified,
                 store::branch::load_branch_checked(snapshot_, project_id, branch_id));
  store::branch::BranchRecord& b = verified.branch;
  return CheckedBranch{
      BranchRecord{std::move(b.id), std::move(b.project_id), std::move(b.name), std::move(b.parent_branch_id),
                   std::move(b.git_ref), b.fork_project_revision, std::move(b.status), b.revision},
      std::move(verified.creation_event_id), std::move(verified.git_binding)};
}

core::Result<SessionRecord> StoreContextReads::load_session(const std::string& project_id,
                                                            const std::string& session_id) {
  return store::sessions::load_session(snapshot_, project_id, session_id);
}

core::Result<SessionRecord> StoreContextReads::select_active_session(
    const std::string& project_id, const std::optional<std::string>& session_id,
    const std::optional<std::string>& work_item_id, const std::optional<std::string>& agent_id,
    const std::optional<std::string>& branch_id) {
  return store::sessions::select_active_session(
      snapshot_, project_id,
      {.session_id = session_id, .work_item_id = work_item_id, .agent_id = agent_id, .branch_id = branch_id});
}

core::Result<bool> StoreContextReads::catalog_is_source_mode(const std::string& project_id) {
  return store::workstream::catalog_is_source_mode(snapshot_, project_id);
}

core::Result<std::vector<WorkstreamCatalogEntry>> StoreContextReads::read_workstream_catalog(
    const std::string& project_id) {
  KIV_TRY_ASSIGN(core::workstream::WorkstreamCatalog catalog,
                 store::workstream::read_workstream_catalog(snapshot_, project_id));
  std::vector<WorkstreamCatalogEntry> out;
  out.reserve(catalog.workstreams.size());
  for (const auto& w : catalog.workstreams) out.push_back({w.id, w.authority_version});
  return out;
}

core::Result<std::unique_ptr<ScopedRead>> StoreContextReads::open_scoped_read(
    const std::string& project_id, const ReadPrincipal& principal, const ScopedReadBinding& binding) {
  store::scoped_read::ReadPermission permission{principal.identity, principal.role, {}};
  for (const WorkstreamGrant& g : principal.grants)
    permission.scopes.push_back({g.workstream_id, g.authority_version, g.read, false, false});
  KIV_TRY_ASSIGN(store::scoped_read::ScopedRead read,
                 store::scoped_read::open_scoped_read_on_snapshot(snapshot_, project_id, permission,
                                                                  {.workstream = std::nullopt,
                                                                   .session = binding.session_id,
                                                                   .conversation = std::nullopt,
                                                                   .work = binding.work_item_key}));
  return std::unique_ptr<ScopedRead>(std::make_unique<StoreScopedRead>(std::move(read)));
}

core::Result<std::unique_ptr<ScopedRead>> HeldScopeContextReads::open_scoped_read(
    const std::string& project_id, const ReadPrincipal& principal, const ScopedReadBinding& /*binding*/) {
  const bool granted = std::any_of(principal.grants.begin(), principal.grants.end(), [&](const auto& g) {
    return g.read && g.workstream_id == held_.workstream.id &&
           g.authority_version == held_.workstream.authority_version;
  });
  if (project_id != held_.project_id || !granted)
    return core::fail(core::Error::from_workstream(core::WorkstreamErrorKind::AccessDenied));
  return std::unique_ptr<ScopedRead>(std::make_unique<StoreScopedRead>(held_));
}

}  // namespace kiv::context::reads
