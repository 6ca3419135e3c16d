#include "runtime/branch/branch_operations.hpp"

#include <fmt/format.h>

#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "core/names.hpp"
#include "core/records/projection_summary.hpp"
#include "core/text.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/project/project_lookup.hpp"
#include "store/branch/branch_receipts.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::branch {
namespace {

namespace fs = std::filesystem;

// The project at its canonical root, still at the revision the caller saw.
struct CheckedProject {
  fs::path root;
  store::sources::ProjectRecord project;
};

core::Result<CheckedProject> checked_project(store::opening::StoreHandle& store, const fs::path& project_root,
                                             uint64_t expected_revision) {
  KIV_TRY_ASSIGN(std::string root, store::sources::canonical_root(project_root));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project, source::project::find_project_by_root(store, root));
  if (project.project_revision != expected_revision)
    return core::fail(core::Error::revision_conflict(expected_revision, project.project_revision));
  return CheckedProject{fs::path(root), std::move(project)};
}

core::Status check_closure_identity(const std::string& actor, const std::string& reason) {
  if (core::text::is_blank(actor) || actor.size() > 256 || core::text::is_blank(reason) ||
      reason.size() > 4096)
    return core::fail(
        core::Error::invalid_input("branch closure needs actor (1..256 bytes) and reason (1..4096 bytes)"));
  return {};
}

// Refreshes every source; a refresh that is not clean, or that moved the revision, stops the closure.
core::Status refresh_unchanged(store::opening::StoreHandle& store, const fs::path& root, uint64_t revision,
                               bool first) {
  KIV_TRY_ASSIGN(source::manifest::Manifest manifest, source::manifest::load_manifest(root));
  KIV_TRY_ASSIGN(
      core::records::ProjectionSummary refresh,
      source::indexer::refresh_project_sources(store, root, manifest, source::indexer::IndexMode::Refresh));
  if (!refresh.ok || refresh.pending != 0) {
    if (!first)
      return core::fail(core::Error::source_stale("sources became unavailable during branch closure"));
    return core::fail(core::Error::source_stale("branch closure source refresh failed: " +
                                                core::json::compact(core::codec::to_json(refresh.issues))));
  }
  if (refresh.project_revision != revision)
    return core::fail(core::Error::revision_conflict(revision, refresh.project_revision));
  return {};
}

core::Result<std::optional<store::branch::BranchMergeObservation>> observe_evidence(
    const fs::path& root, const core::branch::CloseBranchInput& input, const GitRunner& git) {
  if (!input.merge) return std::nullopt;
  KIV_TRY_ASSIGN(store::branch::BranchMergeObservation observed,
                 verify_merge_closure(root, *input.merge, git));
  return std::optional(std::move(observed));
}

}  // namespace

core::Result<store::events::WriteResult<store::branch::BranchRecord>> create_branch(
    store::opening::StoreHandle& store, const fs::path& project_root, const CreateBranchRequest& request,
    const GitRunner& git) {
  KIV_TRY_ASSIGN(CheckedProject checked, checked_project(store, project_root, request.expected_revision));
  const store::sources::ProjectRecord& project = checked.project;
  KIV_TRY(core::branch::validate_branch_name(request.name));
  std::optional<std::string> parent = project.current_branch_id;
  if (request.parent) {
    KIV_TRY_ASSIGN(parent, store::branch::resolve_branch(store, project.id, *request.parent));
  }
  std::optional<core::GitRefBinding> binding;
  if (request.git_ref) {
    KIV_TRY_ASSIGN(binding, observe_git_ref(checked.root, *request.git_ref, git));
  }
  return store::branch::create_branch(store, project.id, project.project_revision,
                                      {.parent_branch_id = std::move(parent),
                                       .git_binding = std::move(binding),
                                       .name = request.name,
                                       .actor = request.actor,
                                       .reason = request.reason});
}

core::Result<CreatedBranch> create_work_branch(store::opening::StoreHandle& store,
                                               const fs::path& project_root, const BranchCreateArgs& args) {
  KIV_TRY_ASSIGN(auto created, create_branch(store, project_root,
                                             {.name = args.name,
                                              .actor = args.actor,
                                              .reason = args.reason,
                                              .parent = args.parent,
                                              .git_ref = args.git_ref,
                                              .expected_revision = args.expected_revision}));
  const store::branch::BranchRecord& branch = created.value;
  KIV_TRY_ASSIGN(store::branch::VerifiedBranch verified,
                 store::branch::load_branch_checked(store, branch.project_id, branch.id));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 source::project::find_project_by_root(store, project_root.string()));
  return CreatedBranch{.verified = std::move(verified),
                       .current_branch_id = std::move(project.current_branch_id),
                       .event = std::move(created.event)};
}

core::Result<store::events::WriteResult<store::branch::BranchSwitch>> switch_branch(
    store::opening::StoreHandle& store, const fs::path& project_root, const std::string& selector,
    uint64_t expected_revision, const std::string& actor, const std::string& reason) {
  KIV_TRY_ASSIGN(CheckedProject checked, checked_project(store, project_root, expected_revision));
  KIV_TRY_ASSIGN(std::optional<std::string> target,
                 store::branch::resolve_branch(store, checked.project.id, selector));
  return store::branch::switch_branch(store, checked.project.id, expected_revision, target, actor, reason);
}

core::Result<store::branch_close::ClosedBranch> close_branch(store::opening::StoreHandle& store,
                                                             const fs::path& project_root,
                                                             const CloseBranchRequest& request,
                                                             const GitRunner& git) {
  KIV_TRY(core::branch::validate_close_branch_input(request.input));
  KIV_TRY(check_closure_identity(request.actor, request.reason));
  KIV_TRY_ASSIGN(CheckedProject checked, checked_project(store, project_root, request.expected_revision));
  const std::string& project_id = checked.project.id;
  const uint64_t revision = checked.project.project_revision;

  KIV_TRY_ASSIGN(std::optional<std::string> closing,
                 store::branch::resolve_branch(store, project_id, request.reference));
  if (!closing)
    return core::fail(core::Error::invalid_input("main is the persistent baseline and cannot close"));
  KIV_TRY_ASSIGN(std::optional<std::string> target,
                 store::branch::resolve_branch(store, project_id, request.into));
  if (target == closing) return core::fail(core::Error::invalid_input("branch cannot close into itself"));

  KIV_TRY_ASSIGN(store::branch_close::BranchCloseInventory plan,
                 store::branch_close::preview_branch_close(store, project_id, *closing));
  if (!plan.blockers.empty())
    return core::fail(core::Error::invalid_transition(fmt::format("{}", fmt::join(plan.blockers, "; "))));

  KIV_TRY_ASSIGN(auto first, observe_evidence(checked.root, request.input, git));
  KIV_TRY(refresh_unchanged(store, checked.root, revision, true));
  KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                 store::sources::list_active_sources(store, project_id));
  std::vector<core::branch::BranchSourceVersion> versions;
  versions.reserve(sources.size());
  for (const store::records::Source& s : sources)
    versions.push_back(core::branch::source_version_from_row({s.id, s.revision, s.fingerprint, s.locator}));
  KIV_TRY(refresh_unchanged(store, checked.root, revision, false));
  KIV_TRY_ASSIGN(auto second, observe_evidence(checked.root, request.input, git));
  if (!same_merge_observation(first, second))
    return core::fail(core::Error::source_conflict("external merge references moved during source refresh"));

  return store::branch_close::close_branch(store, project_id, *closing, revision,
                                           {.target_branch_id = std::move(target),
                                            .input = request.input,
                                            .actor = request.actor,
                                            .reason = request.reason,
                                            .source_versions = std::move(versions),
                                            .merge_observation = std::move(second)});
}

}  // namespace kiv::runtime::branch
