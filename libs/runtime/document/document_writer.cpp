#include "runtime/document/document_writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "platform/directory_files.hpp"
#include "platform/system_error.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/project_steps.hpp"
#include "runtime/mutation/source_locks.hpp"
#include "runtime/mutation/staged_replacement.hpp"
#include "source/access/exact_read.hpp"
#include "source/document/document_edit.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/locator/file_url.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/reviews/content_reviews.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::document {
namespace {

using core::Json;
using store::opening::StoreHandle;

constexpr mutation::RecoveryFileMessages kDocumentRecoveryFile{
    .oversized = "invalid or oversized document recovery file",
    .grew = "document recovery file exceeded its bound"};

std::string directory_name(std::string_view identity) {
  return fmt::format("document-{}", identity);
}

bool terminal(std::string_view phase) {
  return phase == mutation::kPhaseCompleted || phase == mutation::kPhaseNoChange;
}

core::Result<std::string> manifest_fingerprint(const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(std::string bytes,
                 mutation::read_bounded_recovery_file(root / ".kiv" / "project.toml", kManifestBound,
                                                      kDocumentRecoveryFile));
  return core::hash::sha256_fingerprint(bytes);
}

core::Status write_receipt(int directory, const Receipt& receipt) {
  const std::string text = core::codec::to_pretty_text(receipt);
  KIV_TRY(mutation::check_recovery_bound(text, kReceiptBound));
  return mutation::replace_receipt(directory, text);
}

core::Result<mutation::SourceLockGuard> path_lock(const std::filesystem::path& root, std::string_view path) {
  return mutation::check_source_lock(
      root, fmt::format("document-path-{}.lock", core::hash::sha256_hex(source::access::path_label(path))),
      std::nullopt);
}

// The locks of a write of `plan`, after the request lock: the document's path, then its source.
struct WriteLocks {
  mutation::SourceLockGuard path;
  mutation::SourceLockGuard source;
};
core::Result<WriteLocks> write_locks(const std::filesystem::path& root, const std::string& path,
                                     const std::optional<store::records::Source>& source) {
  WriteLocks locks;
  KIV_TRY_ASSIGN(locks.path, path_lock(root, path));
  if (source) {
    KIV_TRY_ASSIGN(locks.source, mutation::check_source_lock_named(root, source->id));
  }
  return locks;
}

source::document::DocumentEdit source_edit(const DocumentEdit& edit) {
  if (const auto* replace = std::get_if<DocumentEdit::Replace>(&edit.value))
    return source::document::ReplaceText{replace->text};
  const auto& fragment = std::get<DocumentEdit::Fragment>(edit.value);
  return source::document::ReplaceFragment{fragment.before, fragment.after};
}

}  // namespace

core::Result<source::document::PreparedDocument> prepare_change(store::opening::StoreHandle& store,
                                                                const std::filesystem::path& root,
                                                                const std::string& project_id,
                                                                std::string_view identity,
                                                                const DocumentAction& change) {
  if (const auto* draft = std::get_if<DocumentAction::CreateDraft>(&change.value))
    return source::document::prepare_document_draft(root, project_id, draft->path, draft->title, draft->body,
                                                    "DOC-" + std::string(identity.substr(0, 32)));
  const auto& edit = std::get<DocumentAction::Edit>(change.value);
  KIV_TRY_ASSIGN(
      store::records::Source source,
      store::sources::find_active_source(store, project_id, core::ulid::canonical(edit.source_id)));
  KIV_TRY_ASSIGN(store::sources::SourceObjectKeys keys,
                 store::sources::list_source_object_keys(store, source));
  source::document::KnownIds known;
  for (auto& [key, id] : keys)
    known.emplace(source::projection::ObjectKey{static_cast<core::EntityKind>(key.first), key.second}, id);
  return source::document::prepare_document_edit(root, source, edit.source_fingerprint,
                                                 source_edit(edit.edit), known);
}

namespace {

// The receipt in the largest form it reaches, so none is started that its reader would refuse.
core::Status check_receipt_bound(const Receipt& prepared) {
  Receipt largest = prepared;
  largest.phase = mutation::kPhaseCompleted;
  largest.source_id = std::string(26, 'Z');
  largest.project_revision = std::numeric_limits<uint64_t>::max();
  return mutation::check_recovery_bound(core::codec::to_pretty_text(largest), kReceiptBound);
}

// Snapshots and the prepared receipt written into a hidden directory that
// then takes its name: the request has no directory or a complete one.
core::Result<platform::UniqueFd> prepare_directory(const std::filesystem::path& root,
                                                   std::string_view identity, const std::string& before,
                                                   const std::string& after, const Receipt& receipt) {
  KIV_TRY(mutation::check_recovery_bound(before, kSnapshotBound));
  KIV_TRY(mutation::check_recovery_bound(after, kSnapshotBound));
  KIV_TRY(check_receipt_bound(receipt));
  KIV_TRY_ASSIGN(mutation::PreparingDirectory directory, mutation::prepare_mutation_directory(root));
  KIV_TRY(mutation::write_new_file(directory.fd(), "before.md", before));
  KIV_TRY(mutation::write_new_file(directory.fd(), "after.md", after));
  KIV_TRY(mutation::write_new_file(directory.fd(), "receipt.json", core::codec::to_pretty_text(receipt)));
  return std::move(directory).publish(directory_name(identity));
}

core::Status check_directory_writable(const std::filesystem::path& target) {
  KIV_TRY_ASSIGN(platform::UniqueFd parent, source::access::open_exact_directory(target.parent_path()));
  struct stat st {};
  if (::fstat(parent.get(), &st) != 0)
    return core::fail(platform::io_error(target.parent_path().native(), errno));
  if ((st.st_mode & 0222) == 0)
    return core::fail(core::Error::rule_violation("document directory is read-only"));
  return {};
}

struct WriteProgress {
  bool source_write_performed = false;
  std::optional<core::records::ProjectionSummary> index;
};

core::Status write_steps(StoreHandle& store, const std::filesystem::path& root, int directory,
                         Receipt& receipt, uint64_t expected_revision, WriteProgress& progress) {
  const Plan& plan = receipt.plan;
  KIV_TRY(mutation::check_project_revision(store, plan.project_id, expected_revision));
  KIV_TRY_ASSIGN(std::string before, mutation::read_bounded_recovery_file(
                                         directory, "before.md", kSnapshotBound, kDocumentRecoveryFile));
  KIV_TRY_ASSIGN(std::string after, mutation::read_bounded_recovery_file(
                                        directory, "after.md", kSnapshotBound, kDocumentRecoveryFile));
  if ((plan.before_fingerprint && core::hash::sha256_fingerprint(before) != *plan.before_fingerprint) ||
      core::hash::sha256_fingerprint(after) != plan.after_fingerprint)
    return core::fail(
        core::Error::source_conflict("document recovery snapshots differ from the reviewed plan"));

  KIV_TRY_ASSIGN(std::optional<std::string> current, check_document_mapping(root, plan));
  const bool at_before = current == plan.before_fingerprint;
  const bool at_after = current == plan.after_fingerprint;
  if (!at_before && !at_after)
    return core::fail(core::Error::source_conflict("document recovery preserves externally changed files"));
  const std::filesystem::path target(plan.path);
  // A writer killed between staging and install leaves its temporary file; only one holding exactly
  // this request's after text is ours to remove.
  KIV_TRY(mutation::remove_stale_temporaries(target, after));

  if (!at_after) {
    std::optional<mode_t> mode;
    if (plan.before_fingerprint) {
      KIV_TRY_ASSIGN(mutation::TargetMode existing, mutation::target_mode(target));
      if (existing.read_only)
        return core::fail(core::Error::rule_violation("document destination is read-only"));
      mode = existing.mode;
    } else {
      KIV_TRY(check_directory_writable(target));
    }
    KIV_TRY_ASSIGN(mutation::StagedReplacement staged, mutation::stage_replacement(target, after, mode));
    KIV_TRY_ASSIGN(std::optional<std::string> again, check_document_mapping(root, plan));
    if (again != current)
      return core::fail(core::Error::source_conflict("document changed immediately before writing"));
    KIV_TRY(mutation::check_project_revision(store, plan.project_id, expected_revision));
    if (plan.before_fingerprint) {
      KIV_TRY(staged.install_replacing());
    } else {
      KIV_TRY(staged.install_new());
    }
    progress.source_write_performed = true;
  }
  // The content review the new text took from the reviewed one, archived before anything reads it.
  if (plan.before_fingerprint && *plan.before_fingerprint != plan.after_fingerprint)
    KIV_TRY(source::reviews::archive_carried_review(root, target, before));

  if (plan.before_fingerprint == plan.after_fingerprint) {
    receipt.phase = mutation::kPhaseNoChange;
    return write_receipt(directory, receipt);
  }
  if (receipt.phase == mutation::kPhasePrepared) {
    receipt.phase = mutation::kPhaseApplied;
    KIV_TRY(write_receipt(directory, receipt));
  }

  KIV_TRY_ASSIGN(core::records::ProjectionSummary summary, mutation::refresh_registered_sources(store, root));
  progress.index = summary;
  receipt.project_revision = summary.project_revision;
  if (!summary.ok)
    return core::fail(core::Error::source_stale("document was applied but projections require recovery"));
  const std::optional<std::string> locator = source::locator::file_url_for_path(target);
  KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                 store::sources::list_active_sources(store, plan.project_id));
  const store::records::Source* written = nullptr;
  size_t matches = 0;
  for (const store::records::Source& source : sources) {
    if (locator && source.locator == *locator && source.domain == plan.spec.domain &&
        source.adapter == plan.spec.adapter) {
      written = &source;
      ++matches;
    }
  }
  const core::Error differs =
      core::Error::source_conflict("document projection differs from the applied source");
  if (matches != 1 || written->fingerprint != plan.after_fingerprint) return core::fail(differs);
  KIV_TRY_ASSIGN(std::optional<std::string> finished, check_document_mapping(root, plan));
  if (finished != plan.after_fingerprint) return core::fail(differs);
  receipt.source_id = written->id;
  receipt.phase = mutation::kPhaseCompleted;
  return write_receipt(directory, receipt);
}

DocumentOutcome write_or_recover_document(StoreHandle& store, const std::filesystem::path& root,
                                          int directory, Receipt receipt, uint64_t expected_revision) {
  WriteProgress progress;
  core::Status written = write_steps(store, root, directory, receipt, expected_revision, progress);
  Json view = document_outcome_view(receipt, false);
  view["source_write_performed"] = progress.source_write_performed;
  view["runtime_write_performed"] = true;
  if (progress.index) view["index"] = core::codec::to_json(*progress.index);
  if (!written) {
    mutation::mark_pending_recovery(view, written.error());
  }
  return DocumentOutcome{std::move(view), std::move(written)};
}

core::Result<mutation::SourceLockGuard> request_lock(const std::filesystem::path& root,
                                                     std::string_view identity) {
  return mutation::check_source_lock(root, fmt::format("{}.lock", directory_name(identity)), std::nullopt);
}

}  // namespace

core::Result<std::string> request_identity_hash(std::string_view project_id, std::string_view request_key) {
  return mutation::request_hash(project_id, request_key, mutation::RequestWriter::Document);
}

core::Result<std::optional<Receipt>> load_document_receipt(const std::filesystem::path& root,
                                                           std::string_view project_id,
                                                           std::string_view request_key) {
  KIV_TRY_ASSIGN(std::string identity, request_identity_hash(project_id, request_key));
  KIV_TRY_ASSIGN(std::optional<std::string> found,
                 mutation::read_mutation_receipt(
                     root, directory_name(identity), kReceiptBound,
                     {.not_directory = "invalid document receipt directory", .file = kDocumentRecoveryFile}));
  if (!found) return std::optional<Receipt>{};
  const std::string& text = *found;
  auto read = core::codec::read_text<Receipt>(text);
  if (!read) return core::fail(core::Error::json(read.error().text));
  Receipt receipt = std::move(*read);
  const bool known_phase = receipt.phase == mutation::kPhasePrepared ||
                           receipt.phase == mutation::kPhaseApplied || terminal(receipt.phase);
  if (receipt.plan.version != 1 || receipt.plan.request.version != 1 || !known_phase ||
      core::ulid::canonical(receipt.plan.project_id) != core::ulid::canonical(project_id) ||
      std::filesystem::path(receipt.plan.root) != root || receipt.plan.request.request_key != request_key ||
      plan_fingerprint(receipt.plan) != receipt.fingerprint)
    return core::fail(
        core::Error::source_conflict("document receipt differs from its bound project, version or plan"));
  return std::optional<Receipt>{std::move(receipt)};
}

core::Json document_outcome_view(const Receipt& receipt, bool already_recorded) {
  const bool done = terminal(receipt.phase);
  const std::string outcome = receipt.phase == mutation::kPhaseCompleted ? "applied"
                              : receipt.phase == mutation::kPhaseNoChange
                                  ? std::string(mutation::kPhaseNoChange)
                                  : std::string(mutation::kPendingRecovery);
  Json view = Json::object();
  view["ok"] = done;
  view["status"] = done ? receipt.phase : std::string(mutation::kPendingRecovery);
  view["phase"] = receipt.phase;
  view["write_outcome"] = outcome;
  view["request_key"] = receipt.plan.request.request_key;
  view["project_id"] = receipt.plan.project_id;
  view["project_revision"] = receipt.project_revision;
  view["source_id"] = receipt.source_id ? Json(*receipt.source_id) : Json(nullptr);
  view["preview_fingerprint"] = receipt.fingerprint;
  view["already_recorded"] = already_recorded;
  view["historical_outcome"] = already_recorded;
  view["source_write_performed"] = false;
  view["runtime_write_performed"] = false;
  auto identity = request_identity_hash(receipt.plan.project_id, receipt.plan.request.request_key);
  if (identity) view["recovery_directory"] = ".kiv/mutations/" + directory_name(*identity);
  return view;
}

core::Result<std::optional<std::string>> check_document_mapping(const std::filesystem::path& root,
                                                                const Plan& plan) {
  KIV_TRY_ASSIGN(std::string manifest, manifest_fingerprint(root));
  if (manifest != plan.manifest_fingerprint)
    return core::fail(core::Error::source_conflict("document source registration changed"));
  KIV_TRY_ASSIGN(source::manifest::SourceSpec spec,
                 source::document::resolve_document_target(root, plan.path));
  if (core::codec::to_json(spec) != core::codec::to_json(plan.spec))
    return core::fail(core::Error::source_conflict("document mapping changed"));
  if (!plan.source) {
    const std::filesystem::path target(plan.path);
    KIV_TRY_ASSIGN(platform::UniqueFd parent, source::access::open_exact_directory(target.parent_path()));
    KIV_TRY_ASSIGN(std::optional<struct stat> entry,
                   platform::entry_status(parent.get(), target.filename().string()));
    if (!entry) return std::optional<std::string>{};
    KIV_TRY_ASSIGN(std::string bytes,
                   mutation::read_bounded_recovery_file(target, kSnapshotBound, kDocumentRecoveryFile));
    return std::optional<std::string>{core::hash::sha256_fingerprint(bytes)};
  }
  KIV_TRY_ASSIGN(source::proposals::ProposalSource current,
                 source::proposals::load_proposal_source(root, *plan.source));
  return std::optional<std::string>{current.snapshot.fingerprint};
}

core::Result<DocumentOutcome> preview_or_accept_document(StoreHandle& store,
                                                         const std::filesystem::path& root_path,
                                                         const DocumentRequest& request, bool accept,
                                                         const std::optional<std::string>& expected_preview,
                                                         std::optional<uint64_t> expected_revision) {
  KIV_TRY_ASSIGN(mutation::LocatedProject located, mutation::locate_project(store, root_path));
  const std::filesystem::path root(located.root);
  KIV_TRY_ASSIGN(std::string identity, request_identity_hash(located.project.id, request.request_key));
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(request)));
  if (request.version != 1)
    return core::fail(core::Error::invalid_input("document request requires version 1"));

  mutation::SourceLockGuard request_guard;
  if (accept) {
    KIV_TRY_ASSIGN(request_guard, request_lock(root, identity));
  }
  KIV_TRY_ASSIGN(std::optional<Receipt> existing,
                 load_document_receipt(root, located.project.id, request.request_key));
  if (existing) {
    if (existing->plan.request != request)
      return core::fail(
          core::Error::source_conflict("document request key already belongs to different content"));
    if (!terminal(existing->phase))
      return core::fail(
          core::Error::mutation_conflict("inspect and explicitly recover the pending document operation"));
    return DocumentOutcome{document_outcome_view(*existing, true), {}};
  }

  KIV_TRY_ASSIGN(core::records::ProjectionSummary refreshed,
                 mutation::refresh_registered_sources(store, root));
  if (!refreshed.ok)
    return core::fail(source::indexer::incomplete_refresh_error(
        refreshed, "refresh registered sources before editing a document"));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                 store::sources::find_project_by_id(store, located.project.id));
  if (expected_revision && *expected_revision != project.project_revision)
    return core::fail(core::Error::revision_conflict(*expected_revision, project.project_revision));
  KIV_TRY_ASSIGN(source::document::PreparedDocument prepared,
                 prepare_change(store, root, project.id, identity, request.change));
  const bool draft = std::holds_alternative<DocumentAction::CreateDraft>(request.change.value);
  std::optional<store::records::Source> source;
  if (!draft) source = prepared.source;
  WriteLocks locks;
  if (accept) {
    KIV_TRY_ASSIGN(locks, write_locks(root, prepared.path, source));
  }
  KIV_TRY_ASSIGN(std::string manifest, manifest_fingerprint(root));
  Plan plan{.version = 1,
            .project_id = project.id,
            .root = located.root,
            .project_revision = project.project_revision,
            .request = request,
            .manifest_fingerprint = std::move(manifest),
            .path = prepared.path,
            .source = source,
            .spec = prepared.spec,
            .before_fingerprint =
                prepared.before ? std::optional<std::string>(prepared.before->fingerprint) : std::nullopt,
            .after_fingerprint = prepared.after.fingerprint};
  const std::string fingerprint = plan_fingerprint(plan);

  if (!accept) {
    Json before_text = nullptr;
    if (prepared.before) {
      KIV_TRY_ASSIGN(std::string_view text, source::locator::screened_text(*prepared.before));
      before_text = std::string(text);
    }
    KIV_TRY_ASSIGN(std::string_view after_text, source::locator::screened_text(prepared.after));
    Json preview = Json::object();
    preview["fingerprint"] = fingerprint;
    preview["plan"] = core::codec::to_json(plan);
    preview["before_text"] = std::move(before_text);
    preview["after_text"] = std::string(after_text);
    Json view = Json::object();
    view["ok"] = true;
    view["status"] = "preview";
    view["requires_accept"] = true;
    view["project_revision"] = project.project_revision;
    view["preview"] = std::move(preview);
    view["source_write_performed"] = false;
    view["runtime_write_performed"] = mutation::store_written_since(located.project, project);
    return DocumentOutcome{std::move(view), {}};
  }

  if (!expected_preview || *expected_preview != fingerprint || !expected_revision)
    return core::fail(core::Error::source_conflict(
        "document acceptance requires exact reviewed preview and project revision"));
  Receipt receipt{.plan = std::move(plan),
                  .fingerprint = fingerprint,
                  .phase = std::string(mutation::kPhasePrepared),
                  .project_revision = project.project_revision,
                  .source_id = source ? std::optional<std::string>(source->id) : std::nullopt};
  KIV_TRY_ASSIGN(platform::UniqueFd directory,
                 prepare_directory(root, identity, prepared.before ? prepared.before->bytes : std::string(),
                                   prepared.after.bytes, receipt));
  return write_or_recover_document(store, root, directory.get(), std::move(receipt), *expected_revision);
}

core::Result<DocumentOutcome> inspect_document(StoreHandle& store, const std::filesystem::path& root_path,
                                               std::string_view request_key) {
  KIV_TRY_ASSIGN(mutation::LocatedProject located, mutation::locate_project(store, root_path));
  KIV_TRY_ASSIGN(std::optional<Receipt> receipt,
                 load_document_receipt(located.root, located.project.id, request_key));
  if (!receipt) {
    return DocumentOutcome{Json{{"ok", true},
                                {"found", false},
                                {"read_only", true},
                                {"source_write_performed", false},
                                {"runtime_write_performed", false}},
                           {}};
  }
  Json view = document_outcome_view(*receipt, true);
  view["found"] = true;
  view["read_only"] = true;
  auto current = check_document_mapping(located.root, receipt->plan);
  std::string state = "unavailable_or_registration_changed";
  if (current) {
    const Plan& plan = receipt->plan;
    if (!*current)
      state = plan.before_fingerprint ? "externally_changed" : "before";
    else if (**current == plan.after_fingerprint)
      state = "after";
    else if (*current == plan.before_fingerprint)
      state = "before";
    else
      state = "externally_changed";
  }
  view["current_source"] = state;
  return DocumentOutcome{std::move(view), {}};
}

core::Result<DocumentOutcome> recover_document(StoreHandle& store, const std::filesystem::path& root_path,
                                               std::string_view request_key, uint64_t expected_revision) {
  KIV_TRY_ASSIGN(mutation::LocatedProject located, mutation::locate_project(store, root_path));
  const std::filesystem::path root(located.root);
  KIV_TRY_ASSIGN(std::string identity, request_identity_hash(located.project.id, request_key));
  KIV_TRY_ASSIGN(mutation::SourceLockGuard request_guard, request_lock(root, identity));
  KIV_TRY_ASSIGN(std::optional<Receipt> receipt,
                 load_document_receipt(root, located.project.id, request_key));
  if (!receipt) return core::fail(core::Error::not_found("document receipt"));
  if (terminal(receipt->phase)) return DocumentOutcome{document_outcome_view(*receipt, true), {}};
  KIV_TRY_ASSIGN(WriteLocks locks, write_locks(root, receipt->plan.path, receipt->plan.source));
  KIV_TRY_ASSIGN(platform::UniqueFd directory, source::access::open_exact_directory(
                                                   root / ".kiv" / "mutations" / directory_name(identity)));
  return write_or_recover_document(store, root, directory.get(), std::move(*receipt), expected_revision);
}

}  // namespace kiv::runtime::document
