/*
 * Opens a store for writing in layers: open_write_store opens, joins and sweeps,
 * open_recorded_write adds the project of the root, and open_write adds the source refresh between
 * two revision checks. A failure at one layer is returned at once, and an opened store is handed
 * on by move. What the refresh commits outlives a later refusal, so the refusals after it name the
 * revision the project reached.
 */
#include "runtime/opened_write.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/error_details.hpp"
#include "runtime/leftover_sweep.hpp"
#include "runtime/opened_read.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::runtime {
namespace {

core::Status require_revision(std::optional<uint64_t> expected_revision, uint64_t actual,
                              WritePurpose purpose) {
  // Equality, not order: with 7 expected, both 6 and 8 are refused. Without an expected revision
  // any value passes.
  if (!expected_revision || actual == *expected_revision) return {};
  const uint64_t expected = *expected_revision;
  if (purpose == WritePurpose::Checkpoint)
    return core::fail(core::Error::checkpoint_revision_conflict(expected, actual));
  return core::fail(core::Error::revision_conflict(expected, actual));
}

// with_retry_revision finds this ending by building it again, so both places must take the wording
// from here.
std::string moved_to(uint64_t revision) {
  return fmt::format("; its refresh moved the project to revision {}, which a retry expects", revision);
}

// The refusal of a write whose refresh left the projection incomplete. What the refresh could index it
// committed, and that stays: the refusal then says the revision it left, so that the retry expects it.
core::Error incomplete_refresh(const core::records::ProjectionSummary& summary, uint64_t revision_before) {
  core::Error refused = source::indexer::incomplete_refresh_refusal(summary, kWriteRefreshIncomplete);
  // A revision that did not move needs no added ending, since the one read before the refresh is
  // still current.
  if (summary.project_revision == revision_before) return refused;
  const auto* held = refused.details<core::SourceIssuesDetails>();
  // A refusal without issue details still has to carry the revision, so it starts from an empty
  // list.
  core::SourceIssuesDetails details = held ? *held : core::SourceIssuesDetails{core::Json::array()};
  details.project_revision = summary.project_revision;
  return core::Error::with_details(refused.kind, refused.text + moved_to(summary.project_revision),
                                   std::move(details));
}

}  // namespace

core::Error with_retry_revision(core::Error refused, uint64_t revision) {
  const auto* held = refused.details<core::SourceIssuesDetails>();
  if (!held || !held->project_revision) return refused;
  const std::string named = moved_to(*held->project_revision);
  // Text and details must name the same revision. With 8 in the details and 9 passed in, the
  // ending that names 8 is cut off and one naming 9 appended; a text that ends otherwise is
  // returned untouched, details included.
  if (!refused.text.ends_with(named)) return refused;
  core::SourceIssuesDetails details = *held;
  details.project_revision = revision;
  return core::Error::with_details(
      refused.kind, refused.text.substr(0, refused.text.size() - named.size()) + moved_to(revision),
      std::move(details));
}

core::Result<store::opening::StoreHandle> open_write_store(
    const std::filesystem::path& database, const store::opening::McpOperationContext* identified) {
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, store::opening::open_for_write(database));
  store.join_operation(identified);
  sweep_after_write_opening(database, store);
  return store;
}

core::Status upgrade_store_for_write(const std::filesystem::path& database) {
  return store::opening::upgrade_older_store(database);
}

core::Result<OpenedWrite> open_recorded_write(const std::filesystem::path& root,
                                              const std::filesystem::path& database,
                                              const store::opening::McpOperationContext* identified) {
  KIV_TRY_ASSIGN(store::opening::StoreHandle store, open_write_store(database, identified));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord found, source::project::find_project_by_root(store, root));
  return OpenedWrite{std::move(store), std::move(found)};
}

core::Result<OpenedWrite> open_write(const std::filesystem::path& root, const std::filesystem::path& database,
                                     std::optional<uint64_t> expected_revision, WritePurpose purpose,
                                     const store::opening::McpOperationContext* identified) {
  KIV_TRY_ASSIGN(OpenedWrite write, open_recorded_write(root, database, identified));
  // Checked before the refresh, so a stale caller is refused without indexing anything.
  KIV_TRY(require_revision(expected_revision, write.project.project_revision, purpose));
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  KIV_TRY_ASSIGN(core::records::ProjectionSummary summary,
                 source::indexer::refresh_project_sources(write.store, root, manifest,
                                                          source::indexer::IndexMode::Refresh));
  // Tested before the second revision check, so a refresh that both moved the project and stayed
  // incomplete is refused for its issues.
  if (!summary.projection_complete)
    return core::fail(incomplete_refresh(summary, write.project.project_revision));
  // The record was read before the refresh, and without this reload the next check would compare
  // the old revision. With 7 expected and a refresh that reached 8, that check refuses.
  KIV_TRY_ASSIGN(write.project, store::sources::find_project_by_id(write.store, write.project.id));
  KIV_TRY(require_revision(expected_revision, write.project.project_revision, purpose));
  return write;
}

core::Result<std::optional<std::string>> select_branch(OpenedWrite& write,
                                                       const std::optional<std::string>& selector) {
  return select_branch(write.store, write.project, selector);
}

}  // namespace kiv::runtime
