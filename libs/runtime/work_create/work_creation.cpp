#include "runtime/work_create/work_creation.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "platform/directory_files.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/project_steps.hpp"
#include "runtime/mutation/source_locks.hpp"
#include "runtime/mutation/staged_replacement.hpp"
#include "runtime/work_graph/candidate_validation.hpp"
#include "source/access/exact_read.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/yaml_create/work_creation.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::work_create {
namespace {

using core::Json;
using store::opening::StoreHandle;

constexpr size_t kMaxTitle = kMaxTitleBytes;

std::string directory_name(std::string_view identity) {
  return fmt::format("work-create-{}", identity);
}

std::filesystem::path directory_path(const std::filesystem::path& root, std::string_view identity) {
  return root / ".kiv" / "mutations" / directory_name(identity);
}

core::Error pending_error() {
  return core::Error::mutation_conflict(
      "creation is pending; inspect its receipt and explicitly recover instead of replaying");
}

core::Status check_input(const CreateWorkInput& input) {
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(input)));
  if (input.version != 1 || !core::text::is_bounded_without_control(input.title, kMaxTitle))
    return core::fail(core::Error::invalid_input(std::string(kCreationRule)));
  return {};
}

// The registered ledger file of the plan's source as read now, refusing a Git source.
struct CurrentLedger {
  std::filesystem::path path;
  source::locator::SourceSnapshot snapshot;
};
core::Result<CurrentLedger> current_ledger(const std::filesystem::path& root,
                                           const store::records::Source& row) {
  KIV_TRY_ASSIGN(source::proposals::ProposalSource current,
                 source::proposals::load_proposal_source(root, row));
  const auto* file = std::get_if<source::locator::FileLocator>(&current.location);
  if (file == nullptr)
    return core::fail(core::Error::mutation_unsupported("creation cannot write Git sources"));
  return CurrentLedger{.path = file->path, .snapshot = std::move(current.snapshot)};
}

// A plan's receipt in the largest form it reaches, so a receipt that its
// reader would refuse is never started.
core::Status check_receipt_bound(const Receipt& prepared) {
  Receipt largest = prepared;
  largest.phase = mutation::kPhaseCompleted;
  largest.work_id = std::string(26, 'Z');
  largest.project_revision = std::numeric_limits<uint64_t>::max();
  return mutation::check_recovery_bound(core::codec::to_pretty_text(largest), kReceiptBound);
}

core::Status write_receipt(int directory, const Receipt& receipt) {
  const std::string text = core::codec::to_pretty_text(receipt);
  KIV_TRY(mutation::check_recovery_bound(text, kReceiptBound));
  return mutation::replace_receipt(directory, text);
}

Json base_view(const Receipt& receipt, bool already_recorded) {
  const bool completed = receipt.phase == mutation::kPhaseCompleted;
  const std::string outcome = completed ? "applied" : std::string(mutation::kPendingRecovery);
  Json view = Json::object();
  view["ok"] = completed;
  view["status"] =
      completed ? std::string(mutation::kPhaseCompleted) : std::string(mutation::kPendingRecovery);
  view["write_outcome"] = outcome;
  view["phase"] = receipt.phase;
  view["request_key"] = receipt.plan.request.request_key;
  view["external_key"] = receipt.plan.external_key;
  view["work_id"] = receipt.work_id ? Json(*receipt.work_id) : Json(nullptr);
  view["project_id"] = receipt.plan.project_id;
  view["project_revision"] = receipt.project_revision;
  view["source_id"] = receipt.plan.source.id;
  view["preview_fingerprint"] = receipt.preview_fingerprint;
  view["already_recorded"] = already_recorded;
  view["historical_outcome"] = already_recorded;
  view["source_write_performed"] = false;
  view["runtime_write_performed"] = !already_recorded;
  view["draft"] = true;
  view["completion_claimed"] = false;
  // A receipt was loaded or written under this key, so its identity holds.
  if (auto identity = request_identity_hash(receipt.plan.project_id, receipt.plan.request.request_key))
    view["recovery_directory"] = ".kiv/mutations/" + directory_name(*identity);
  return view;
}

// What one write call did, for its view.
struct WriteProgress {
  bool source_write_performed = false;
  std::optional<core::records::ProjectionSummary> index;
};

// From the prepared receipt to completed: the failure of any step is returned
// as is, and the caller turns it into the pending view of the receipt as it stands.
core::Status write_and_index_steps(StoreHandle& store, const std::filesystem::path& root, int directory,
                                   Receipt& receipt, uint64_t expected_revision, WriteProgress& progress) {
  const Plan& plan = receipt.plan;
  KIV_TRY(mutation::check_project_revision(store, plan.project_id, expected_revision));
  KIV_TRY_ASSIGN(std::string before,
                 mutation::read_bounded_recovery_file(directory, "before.yaml", kSnapshotBound));
  KIV_TRY_ASSIGN(std::string after,
                 mutation::read_bounded_recovery_file(directory, "after.yaml", kSnapshotBound));
  if (core::hash::sha256_fingerprint(before) != plan.before_fingerprint ||
      core::hash::sha256_fingerprint(after) != plan.after_fingerprint)
    return core::fail(core::Error::source_conflict("creation snapshots differ from the reviewed plan"));

  KIV_TRY_ASSIGN(CurrentLedger ledger, current_ledger(root, plan.source));
  const std::string& current = ledger.snapshot.fingerprint;
  if (current != plan.before_fingerprint && current != plan.after_fingerprint)
    return core::fail(
        core::Error::source_conflict("creation recovery retains externally changed source bytes"));
  // A writer killed between staging and install leaves its temporary file; only one holding exactly
  // this creation's after text is ours to remove.
  KIV_TRY(mutation::remove_stale_temporaries(ledger.path, after));

  if (current != plan.after_fingerprint) {
    KIV_TRY_ASSIGN(mutation::TargetMode mode, mutation::target_mode(ledger.path));
    if (mode.read_only) return core::fail(core::Error::rule_violation("ledger is read-only"));
    KIV_TRY_ASSIGN(mutation::StagedReplacement staged,
                   mutation::stage_replacement(ledger.path, after, mode.mode));
    KIV_TRY_ASSIGN(CurrentLedger again, current_ledger(root, plan.source));
    if (again.snapshot.fingerprint != plan.before_fingerprint)
      return core::fail(core::Error::source_conflict("ledger changed immediately before creation write"));
    KIV_TRY(mutation::check_project_revision(store, plan.project_id, expected_revision));
    KIV_TRY(staged.install_replacing());
    progress.source_write_performed = true;
  }
  if (receipt.phase == mutation::kPhasePrepared) {
    receipt.phase = mutation::kPhaseApplied;
    KIV_TRY(write_receipt(directory, receipt));
  }

  KIV_TRY_ASSIGN(core::records::ProjectionSummary summary, mutation::refresh_registered_sources(store, root));
  progress.index = summary;
  if (!summary.ok)
    return core::fail(
        core::Error::source_stale("creation source applied but project projection is incomplete"));
  KIV_TRY_ASSIGN(std::vector<store::projection::ProjectedWorkItem> items,
                 store::work::list_work_items(store, plan.project_id));
  const store::projection::ProjectedWorkItem* created = nullptr;
  for (const auto& item : items) {
    if (item.record.meta.external_key == plan.external_key) {
      created = &item;
      break;
    }
  }
  if (created == nullptr)
    return core::fail(core::Error::source_conflict("created work is absent from its projection"));
  if (created->source->id != plan.source.id ||
      created->record.meta.source_ref.source_fingerprint != plan.after_fingerprint ||
      created->record.title != plan.request.title)
    return core::fail(core::Error::source_conflict("created work differs from the reviewed source identity"));
  KIV_TRY_ASSIGN(CurrentLedger finished, current_ledger(root, plan.source));
  if (finished.snapshot.fingerprint != plan.after_fingerprint)
    return core::fail(core::Error::source_conflict("ledger changed before creation finalization"));
  Receipt completed = receipt;
  completed.project_revision = summary.project_revision;
  completed.work_id = created->record.meta.id;
  completed.phase = mutation::kPhaseCompleted;
  KIV_TRY(write_receipt(directory, completed));
  receipt = std::move(completed);
  return {};
}

CreationOutcome write_and_index_creation(StoreHandle& store, const std::filesystem::path& root, int directory,
                                         Receipt receipt, uint64_t expected_revision) {
  WriteProgress progress;
  core::Status written = write_and_index_steps(store, root, directory, receipt, expected_revision, progress);
  Json view = base_view(receipt, false);
  view["source_write_performed"] = progress.source_write_performed;
  view["runtime_write_performed"] = true;
  view["historical_outcome"] = false;
  if (progress.index) view["index"] = core::codec::to_json(*progress.index);
  if (!written) {
    mutation::mark_pending_recovery(view, written.error());
  }
  return CreationOutcome{std::move(view), std::move(written)};
}

core::Result<mutation::SourceLockGuard> request_lock(const std::filesystem::path& root,
                                                     std::string_view identity) {
  return mutation::check_source_lock(root, fmt::format("{}.lock", directory_name(identity)), std::nullopt);
}

core::Result<store::records::Source> creation_source(StoreHandle& store, const std::string& project_id,
                                                     const std::optional<std::string>& source_id) {
  KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                 store::sources::list_active_sources(store, project_id));
  std::vector<store::records::Source> candidates;
  for (store::records::Source& source : sources) {
    if (source.domain != "ledger") continue;
    const bool chosen = source_id ? core::ulid::canonical(*source_id) == core::ulid::canonical(source.id)
                                  : source.role == "primary";
    if (chosen) candidates.push_back(std::move(source));
  }
  if (candidates.size() != 1)
    return core::fail(
        core::Error::source_conflict("choose exactly one registered ledger source for creation"));
  return std::move(candidates.front());
}

// Writes the snapshots and the prepared receipt into a hidden directory and
// then gives it its name, so the request has no directory or a complete one.
core::Result<platform::UniqueFd> prepare_directory(const std::filesystem::path& root,
                                                   std::string_view identity,
                                                   const source::yaml_create::PreparedCreation& prepared,
                                                   const Receipt& receipt) {
  KIV_TRY(mutation::check_recovery_bound(prepared.before.bytes, kSnapshotBound));
  KIV_TRY(mutation::check_recovery_bound(prepared.after.bytes, kSnapshotBound));
  KIV_TRY(check_receipt_bound(receipt));
  KIV_TRY_ASSIGN(mutation::PreparingDirectory directory, mutation::prepare_mutation_directory(root));
  KIV_TRY(mutation::write_new_file(directory.fd(), "before.yaml", prepared.before.bytes));
  KIV_TRY(mutation::write_new_file(directory.fd(), "after.yaml", prepared.after.bytes));
  KIV_TRY(mutation::write_new_file(directory.fd(), "receipt.json", core::codec::to_pretty_text(receipt)));
  return std::move(directory).publish(directory_name(identity));
}

}  // namespace

core::Result<std::string> request_identity_hash(std::string_view project_id, std::string_view request_key) {
  return mutation::request_hash(project_id, request_key, mutation::RequestWriter::WorkCreation);
}

core::Result<std::optional<Receipt>> load_creation_receipt(const std::filesystem::path& root,
                                                           std::string_view project_id,
                                                           std::string_view request_key) {
  KIV_TRY_ASSIGN(std::string identity, request_identity_hash(project_id, request_key));
  KIV_TRY_ASSIGN(
      std::optional<std::string> found,
      mutation::read_mutation_receipt(root, directory_name(identity), kReceiptBound,
                                      {.not_directory = "creation recovery directory must be real"}));
  if (!found) return std::optional<Receipt>{};
  const std::string& text = *found;
  auto read = core::codec::read_text<Receipt>(text);
  if (!read) return core::fail(core::Error::json(read.error().text));
  Receipt receipt = std::move(*read);
  const bool known_phase = receipt.phase == mutation::kPhasePrepared ||
                           receipt.phase == mutation::kPhaseApplied ||
                           receipt.phase == mutation::kPhaseCompleted;
  if (receipt.plan.version != 1 || receipt.plan.request.version != 1 || !known_phase)
    return core::fail(core::Error::invalid_input("unsupported creation receipt version or phase"));
  if (core::ulid::canonical(receipt.plan.project_id) != core::ulid::canonical(project_id) ||
      receipt.plan.project_root != root.string() || receipt.plan.request.request_key != request_key ||
      preview_fingerprint(receipt.plan) != receipt.preview_fingerprint)
    return core::fail(
        core::Error::source_conflict("creation receipt differs from its bound project or plan"));
  return std::optional<Receipt>{std::move(receipt)};
}

core::Json creation_outcome_view(const Receipt& receipt, bool already_recorded) {
  return base_view(receipt, already_recorded);
}

core::Result<CreationOutcome> create_work(StoreHandle& store, const std::filesystem::path& root_path,
                                          const CreateWorkInput& input, bool accept,
                                          const std::optional<std::string>& reviewed_fingerprint,
                                          std::optional<uint64_t> expected_revision) {
  KIV_TRY_ASSIGN(mutation::LocatedProject located, mutation::locate_project(store, root_path));
  const std::filesystem::path root(located.root);
  KIV_TRY_ASSIGN(std::string identity, request_identity_hash(located.project.id, input.request_key));
  KIV_TRY(check_input(input));

  mutation::SourceLockGuard request_guard;
  if (accept) {
    KIV_TRY_ASSIGN(request_guard, request_lock(root, identity));
  }
  KIV_TRY_ASSIGN(std::optional<Receipt> existing,
                 load_creation_receipt(root, located.project.id, input.request_key));
  if (existing) {
    if (existing->plan.request != input)
      return core::fail(
          core::Error::source_conflict("request_key already belongs to different creation content"));
    if (existing->phase != mutation::kPhaseCompleted) return core::fail(pending_error());
    return CreationOutcome{creation_outcome_view(*existing, true), {}};
  }

  KIV_TRY_ASSIGN(core::records::ProjectionSummary refreshed,
                 mutation::refresh_registered_sources(store, root));
  if (!refreshed.ok)
    return core::fail(source::indexer::incomplete_refresh_error(
        refreshed, "refresh every registered source before creating work"));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, located.project.id));
  if (expected_revision && *expected_revision != project.project_revision)
    return core::fail(core::Error::revision_conflict(*expected_revision, project.project_revision));
  KIV_TRY_ASSIGN(store::records::Source source, creation_source(store, project.id, input.source_id));
  mutation::SourceLockGuard source_guard;
  if (accept) {
    KIV_TRY_ASSIGN(source_guard, mutation::check_source_lock_named(root, source.id));
  }

  const std::string key = "WORK-" + identity.substr(0, 32);
  KIV_TRY_ASSIGN(std::vector<store::projection::ProjectedWorkItem> items,
                 store::work::list_work_items(store, project.id));
  for (const auto& item : items)
    if (item.record.meta.external_key == key)
      return core::fail(core::Error::source_conflict(
          "generated work key already exists; inspect its source instead of overwriting"));
  KIV_TRY_ASSIGN(
      source::yaml_create::PreparedCreation prepared,
      source::yaml_create::create_work_record(located.root, source, key, input.title, input.fields));
  KIV_TRY(work_graph::validate_candidate_source(store, root, source, prepared.after));

  Plan plan{.version = 1,
            .project_id = project.id,
            .project_root = located.root,
            .project_revision = project.project_revision,
            .request = input,
            .source = source,
            .external_key = key,
            .before_fingerprint = prepared.before.fingerprint,
            .after_fingerprint = prepared.after.fingerprint};
  const std::string fingerprint = preview_fingerprint(plan);

  if (!accept) {
    KIV_TRY_ASSIGN(std::string_view before_text, source::locator::screened_text(prepared.before));
    KIV_TRY_ASSIGN(std::string_view after_text, source::locator::screened_text(prepared.after));
    Json preview = Json::object();
    preview["fingerprint"] = fingerprint;
    preview["plan"] = core::codec::to_json(plan);
    preview["before_text"] = std::string(before_text);
    preview["after_text"] = std::string(after_text);
    preview["new_record"] = prepared.record;
    Json view = Json::object();
    view["ok"] = true;
    view["status"] = "preview";
    view["project_revision"] = project.project_revision;
    view["requires_accept"] = true;
    view["preview"] = std::move(preview);
    view["source_write_performed"] = false;
    view["runtime_write_performed"] = mutation::store_written_since(located.project, project);
    view["draft"] = true;
    view["completion_claimed"] = false;
    return CreationOutcome{std::move(view), {}};
  }

  if (!expected_revision || !reviewed_fingerprint || *reviewed_fingerprint != fingerprint)
    return core::fail(core::Error::source_conflict(
        "creation accept requires the exact reviewed preview and project revision"));
  Receipt receipt{.plan = std::move(plan),
                  .preview_fingerprint = fingerprint,
                  .phase = std::string(mutation::kPhasePrepared),
                  .work_id = std::nullopt,
                  .project_revision = project.project_revision};
  KIV_TRY_ASSIGN(platform::UniqueFd directory, prepare_directory(root, identity, prepared, receipt));
  return write_and_index_creation(store, root, directory.get(), std::move(receipt), *expected_revision);
}

core::Result<CreationOutcome> inspect_creation(StoreHandle& store, const std::filesystem::path& root_path,
                                               std::string_view request_key) {
  KIV_TRY_ASSIGN(mutation::LocatedProject located, mutation::locate_project(store, root_path));
  KIV_TRY_ASSIGN(std::optional<Receipt> receipt,
                 load_creation_receipt(located.root, located.project.id, request_key));
  if (!receipt) {
    return CreationOutcome{Json{{"ok", true},
                                {"found", false},
                                {"read_only", true},
                                {"source_write_performed", false},
                                {"runtime_write_performed", false}},
                           {}};
  }
  Json view = creation_outcome_view(*receipt, true);
  view["found"] = true;
  view["read_only"] = true;
  auto current = source::proposals::load_proposal_source(located.root, receipt->plan.source);
  std::string state = "unavailable_or_registration_changed";
  if (current) {
    const std::string& fingerprint = current->snapshot.fingerprint;
    state = fingerprint == receipt->plan.after_fingerprint    ? "after"
            : fingerprint == receipt->plan.before_fingerprint ? "before"
                                                              : "externally_changed";
  }
  view["current_source"] = state;
  return CreationOutcome{std::move(view), {}};
}

core::Result<CreationOutcome> recover_creation(StoreHandle& store, const std::filesystem::path& root_path,
                                               std::string_view request_key, uint64_t expected_revision) {
  KIV_TRY_ASSIGN(mutation::LocatedProject located, mutation::locate_project(store, root_path));
  const std::filesystem::path root(located.root);
  KIV_TRY_ASSIGN(std::string identity, request_identity_hash(located.project.id, request_key));
  KIV_TRY_ASSIGN(mutation::SourceLockGuard request_guard, request_lock(root, identity));
  KIV_TRY_ASSIGN(std::optional<Receipt> receipt,
                 load_creation_receipt(root, located.project.id, request_key));
  if (!receipt) return core::fail(core::Error::not_found("creation receipt"));
  if (receipt->phase == mutation::kPhaseCompleted)
    return CreationOutcome{creation_outcome_view(*receipt, true), {}};
  KIV_TRY_ASSIGN(mutation::SourceLockGuard source_guard,
                 mutation::check_source_lock_named(root, receipt->plan.source.id));
  KIV_TRY_ASSIGN(platform::UniqueFd directory,
                 source::access::open_exact_directory(directory_path(root, identity)));
  return write_and_index_creation(store, root, directory.get(), std::move(*receipt), expected_revision);
}

}  // namespace kiv::runtime::work_create
