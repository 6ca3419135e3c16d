/*
 * Supplies the document-specific steps that the shared mutation protocol calls to change one
 * document or create a draft. A request becomes a Plan holding fingerprints of the manifest, the
 * old file and the new text; the plan goes into a Receipt, and the steps then write the file and
 * re-index it. check_document_mapping ties the stages together: it runs before the receipt, during
 * the write, after indexing and on inspection, and fails once the manifest or the document's
 * mapping differs from the plan. An empty before_fingerprint means the file did not exist when
 * planned, and an empty source means the request was a draft.
 */
#include "runtime/document/document_writer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "platform/directory_files.hpp"
#include "runtime/mutation/file_write.hpp"
#include "runtime/mutation/protocol.hpp"
#include "source/access/exact_read.hpp"
#include "source/document/document_edit.hpp"
#include "source/locator/file_url.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/proposals/proposal_source.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::document {
namespace {

using core::Json;
using store::opening::StoreHandle;

// Used for the manifest and for a draft's target file as well as for the protocol's own files, so
// errors from those reads carry these words too.
constexpr mutation::RecoveryFileMessages kDocumentRecoveryFile{
    .oversized = "invalid or oversized document recovery file",
    .grew = "document recovery file exceeded its bound"};
// plan() strips this many characters from the directory name to get the request's identity, so
// directory names must start with it.
constexpr std::string_view kPrefix = "document-";

// Hashes the raw bytes, so even a change to whitespace or a comment in project.toml gives a new
// fingerprint and makes check_document_mapping refuse plans made earlier.
core::Result<std::string> manifest_fingerprint(const std::filesystem::path& root) {
  KIV_TRY_ASSIGN(std::string bytes,
                 mutation::read_bounded_recovery_file(root / ".kiv" / "project.toml", kManifestBound,
                                                      kDocumentRecoveryFile));
  return core::hash::sha256_fingerprint(bytes);
}

source::document::DocumentEdit source_edit(const DocumentEdit& edit) {
  if (const auto* replace = std::get_if<DocumentEdit::Replace>(&edit.value))
    return source::document::ReplaceText{replace->text};
  // std::get throws if the variant holds something else, so a third kind of edit needs its own
  // branch above this line.
  const auto& fragment = std::get<DocumentEdit::Fragment>(edit.value);
  return source::document::ReplaceFragment{fragment.before, fragment.after};
}

}  // namespace

// The document writer's part of the protocol.
struct DocumentWriter {
  using Receipt = document::Receipt;
  using Outcome = mutation::Answer;
  // The plan is what gets recorded; `prepared` keeps the actual bytes, which preview() and
  // snapshots() need and the plan holds only as fingerprints.
  struct Planned {
    Plan plan;
    source::document::PreparedDocument prepared;
    bool store_written = false;
  };

  // Two of these are also returned directly by the hooks below: `binding` by check_form and
  // `not_accepted` by before_receipt.
  static constexpr mutation::WriterWords kWords{
      .prefix = kPrefix,
      .noun = "document change",
      .not_directory = "invalid document receipt directory",
      .file = kDocumentRecoveryFile,
      .binding = "document receipt differs from its bound project, version or plan",
      .different_request = "document request key already belongs to different content",
      .pending = "inspect and explicitly recover the pending document operation",
      .not_found = "document receipt",
      .not_accepted = "document acceptance requires exact reviewed preview and project revision",
      .snapshots_differ = "document recovery snapshots differ from the reviewed plan"};
  static constexpr uint64_t kReceiptBound = document::kReceiptBound;
  static constexpr auto kKeyRule = mutation::RequestWriter::Document;
  static constexpr mutation::WriterKind kKind = mutation::WriterKind::DocumentChange;

  static constexpr auto kPhases = mutation::kEveryPhase;
  // The codec reads any u32 as a version, so a receipt with version 0 parses without error and is
  // refused here.
  static core::Status check_form(const Receipt& receipt) {
    if (receipt.plan.version != 1 || receipt.plan.request.version != 1)
      return core::fail(core::Error::source_conflict(std::string(kWords.binding)));
    return {};
  }

  // Swaps the machine's own paths for portable ones in the three places that hold them: root, path
  // and the source. resolve_plan is the reverse, so a new path field in Plan has to be handled in
  // both.
  static Plan portable(Plan plan, const mutation::ProjectPaths& paths) {
    plan.root = std::string(mutation::kPortableRoot);
    plan.path = paths.portable_path(plan.path);
    if (plan.source) plan.source = paths.portable(std::move(*plan.source));
    return plan;
  }
  static Plan resolved(Plan plan, const mutation::ProjectPaths& paths) {
    return resolve_plan(std::move(plan), paths);
  }

  // The request was screened for secrets once, whole, by whoever made it: the command line's reader of the
  // request file (runtime/request_file.hpp), the host save's screen of the save that carries it. Its key is
  // screened with its identity, and the text it would write is screened as the new document.
  static core::Status screen(const DocumentRequest& request) {
    // A request with version 0 gets through the codec, so this check keeps it from being planned.
    if (request.version != 1)
      return core::fail(core::Error::invalid_input("document request requires version 1"));
    return {};
  }

  // Refreshes the project first, so the change is prepared against the revision that the plan
  // records. Any failure returns before a Planned exists.
  static core::Result<Planned> plan(const mutation::Planning& planning, const DocumentRequest& request,
                                    std::optional<uint64_t> expected_revision) {
    KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                   planning.refreshed_project("refresh registered sources before editing a document",
                                              expected_revision));
    // Drops the nine characters of the prefix: "document-ab12" gives "ab12". The view points into
    // planning.directory and stays valid only as long as that string.
    const std::string_view identity = std::string_view(planning.directory).substr(kPrefix.size());
    KIV_TRY_ASSIGN(source::document::PreparedDocument prepared,
                   prepare_change(planning.store, planning.root(), project.id, identity, request.change));
    // Set for an edit only. For a draft it stays empty, and that emptiness later selects the
    // direct file read in check_document_mapping, the path lock alone and an empty source_id.
    std::optional<store::records::Source> source;
    if (std::holds_alternative<DocumentAction::Edit>(request.change.value)) source = prepared.source;
    KIV_TRY_ASSIGN(std::string manifest, manifest_fingerprint(planning.root()));
    // The fields are copied from `prepared`, which is moved into the result below; the plan must
    // therefore be built before that move.
    Plan plan{.version = 1,
              .project_id = project.id,
              .root = planning.root().string(),
              .project_revision = project.project_revision,
              .request = request,
              .manifest_fingerprint = std::move(manifest),
              .path = prepared.path,
              .source = std::move(source),
              .spec = prepared.spec,
              .before_fingerprint =
                  prepared.before ? std::optional<std::string>(prepared.before->fingerprint) : std::nullopt,
              .after_fingerprint = prepared.after.fingerprint};
    // Compares the project record that planning already held with the one the refresh returned;
    // preview() passes the answer on to the view.
    const bool written = mutation::store_written_since(planning.project.project, project);
    return Planned{.plan = std::move(plan), .prepared = std::move(prepared), .store_written = written};
  }

  // The view shows `recorded`, the form of the plan the protocol hands in, while the texts come
  // from the bytes in `planned`. Both texts go through screened_text, and if either is refused
  // there is no preview at all.
  static core::Result<Outcome> preview(const mutation::Planning&, const Planned& planned,
                                       const Plan& recorded, const std::string& fingerprint) {
    const source::document::PreparedDocument& prepared = planned.prepared;
    // Stays null when no file existed, which a reader of the preview can tell apart from "", an
    // existing but empty file.
    Json before_text = nullptr;
    if (prepared.before) {
      KIV_TRY_ASSIGN(std::string_view text, source::locator::screened_text(*prepared.before));
      before_text = std::string(text);
    }
    KIV_TRY_ASSIGN(std::string_view after_text, source::locator::screened_text(prepared.after));
    Json view = mutation::preview_view(planned.plan.project_revision, fingerprint,
                                       core::codec::to_json(recorded), planned.store_written);
    view["preview"]["before_text"] = std::move(before_text);
    view["preview"]["after_text"] = std::string(after_text);
    return Outcome{std::move(view), {}};
  }

  static mutation::WriteLocks write_locks(const Plan& plan, const std::string&, const mutation::ProjectPaths&,
                                          bool) {
    return document_write_locks(plan);
  }
  // Under the locks: the document is still the one reviewed.
  static core::Status before_receipt(const mutation::Planning& planning, const Planned& planned) {
    // Compares two optionals. For a draft both are empty while the target is absent; if a file has
    // appeared there since the preview, `current` holds a fingerprint and the change is refused.
    KIV_TRY_ASSIGN(std::optional<std::string> current, check_document_mapping(planning.root(), planned.plan));
    if (current != planned.plan.before_fingerprint)
      return core::fail(core::Error::source_conflict(std::string(kWords.not_accepted)));
    return {};
  }

  // Fills in source_id alone, which is known in advance for an edit; for a draft it is empty until
  // index_document or settled finds the new source.
  static Receipt prepared(const Planned& planned, const mutation::Review&) {
    return Receipt{.source_id = planned.plan.source ? std::optional(planned.plan.source->id) : std::nullopt};
  }
  // A draft's receipt grows when its source_id is filled in later. Setting 26 characters, the
  // length of a ULID, gives the receipt its size with that field present.
  static Receipt largest(Receipt receipt) {
    receipt.source_id = std::string(26, 'Z');
    return receipt;
  }
  static std::vector<mutation::Snapshot> snapshots(const Planned& planned) {
    // Static, so that a view of it remains valid after the function returns. A draft gets an empty
    // before.md; that the file was absent is told by the plan's empty before_fingerprint, not by
    // this snapshot.
    static const std::string kNone;
    const auto& prepared = planned.prepared;
    return {{"before.md", prepared.before ? std::string_view(prepared.before->bytes) : kNone, kSnapshotBound},
            {"after.md", prepared.after.bytes, kSnapshotBound}};
  }

  static core::Result<std::vector<mutation::SnapshotFile>> snapshot_files(const Plan& plan) {
    // Names and bounds have to agree with snapshots() above, and the names with the run.snapshot()
    // calls below. For a draft the fingerprint of before.md is empty.
    return std::vector<mutation::SnapshotFile>{
        {.name = "before.md", .bound = kSnapshotBound, .fingerprint = plan.before_fingerprint},
        {.name = "after.md", .bound = kSnapshotBound, .fingerprint = plan.after_fingerprint}};
  }
  // The document written, then re-indexed and its projection checked; an edit that changes nothing
  // is only checked in place.
  static mutation::Steps<DocumentWriter> steps(const Receipt& receipt) {
    // Each step starts at the phase where the one before it ends, so a receipt's phase tells which
    // step comes next: one at kPhaseApplied still needs index_document but not the write.
    static constexpr mutation::Step<DocumentWriter> kChanged[] = {
        {mutation::kPhasePrepared, mutation::kPhaseApplied, &write_document},
        {mutation::kPhaseApplied, mutation::kPhaseCompleted, &index_document}};
    static constexpr mutation::Step<DocumentWriter> kUnchanged[] = {
        {mutation::kPhasePrepared, mutation::kPhaseNoChange, &write_document}};
    const Plan& plan = receipt.plan;
    // An empty before_fingerprint never equals a present one, so a draft takes the two-step path
    // even when its text is empty.
    if (plan.before_fingerprint == plan.after_fingerprint) return mutation::checked_steps<kUnchanged>();
    return mutation::checked_steps<kChanged>();
  }
  static core::Status write_document(mutation::Run<DocumentWriter>& run) {
    const Plan& plan = run.receipt.plan;
    // `observe` reports the file's current fingerprint and repeats the manifest and mapping checks
    // while doing so; `before_install` adds the project revision check. Both lambdas capture by
    // reference, so `plan` and `run` must outlive the call.
    KIV_TRY_ASSIGN(mutation::FileOutcome file,
                   mutation::write_file(
                       {.root = run.root(),
                        .target = plan.path,
                        .before_fingerprint = plan.before_fingerprint,
                        .after_fingerprint = plan.after_fingerprint,
                        .before = run.snapshot("before.md"),
                        .after = run.snapshot("after.md"),
                        .words = {.external_change = "document recovery preserves externally changed files",
                                  .changed = "document changed immediately before writing",
                                  .read_only = "document destination is read-only",
                                  .folder_read_only = "document directory is read-only"},
                        .observe = [&] { return check_document_mapping(run.root(), plan); },
                        .before_install = [&] { return run.check_revision(); }}));
    // Copies what write_file reports instead of assuming a write, since this step also serves the
    // edit that changes nothing.
    run.progress.source_write_performed = file.wrote;
    return {};
  }
  // Refreshes the project, then requires the store and the file on disk both to show the planned
  // result before the receipt gets its source id.
  static core::Status index_document(mutation::Run<DocumentWriter>& run) {
    Receipt& receipt = run.receipt;
    const Plan& plan = receipt.plan;
    KIV_TRY_ASSIGN(core::records::ProjectionSummary summary, run.refresh());
    // Set before the test of `ok`, so the receipt in memory has the new revision even when the
    // step fails on the next check.
    receipt.project_revision = summary.project_revision;
    if (!summary.ok)
      return core::fail(core::Error::source_stale("document was applied but projections require recovery"));
    // May be empty when the path has no file URL; then nothing matches in the loop and the step
    // ends in the conflict error.
    const std::optional<std::string> locator = source::locator::file_url_for_path(plan.path);
    KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                   store::sources::list_active_sources(run.store, plan.project_id));
    const store::records::Source* written = nullptr;
    size_t matches = 0;
    for (const store::records::Source& source : sources) {
      // The locator alone is not enough, because sources for other domains or adapters could point
      // at the same file. Such a source is passed over and does not add to `matches`.
      if (locator && source.locator == *locator && source.domain == plan.spec.domain &&
          source.adapter == plan.spec.adapter) {
        written = &source;
        ++matches;
      }
    }
    const core::Error differs =
        core::Error::source_conflict("document projection differs from the applied source");
    // The count is tested first, so `written` is followed only when exactly one source matched;
    // with none it is still null.
    if (matches != 1 || written->fingerprint != plan.after_fingerprint) return core::fail(differs);
    // The store can agree with the plan while the file has changed again since the refresh, so the
    // file is read once more.
    KIV_TRY_ASSIGN(std::optional<std::string> finished, check_document_mapping(run.root(), plan));
    if (finished != plan.after_fingerprint) return core::fail(differs);
    // `written` points into the local `sources`, so the id is copied into the receipt before that
    // vector goes away.
    receipt.source_id = written->id;
    return {};
  }

  // Empty for a draft, whose source has no id when the plan is made.
  static std::vector<std::string> written_sources(const Plan& plan) {
    if (!plan.source) return {};
    return {plan.source->id};
  }
  // The planned document is its change, which the file shows, or a projection since the plan
  // recorded when the file held it.
  static core::Result<mutation::Found> found(mutation::Run<DocumentWriter>& run) {
    const Plan& plan = run.receipt.plan;
    // Left empty for a draft, although a before.md snapshot is listed for it too; passing that
    // snapshot's empty text would claim that an empty file had been there.
    std::optional<std::string_view> before;
    if (plan.before_fingerprint) before = run.snapshot("before.md");
    return mutation::found_in_file(run.store, plan.project_id, plan.project_revision,
                                   {.path = plan.path,
                                    .before = before,
                                    .after = run.snapshot("after.md"),
                                    .after_fingerprint = plan.after_fingerprint,
                                    .bound = kSnapshotBound});
  }
  // Looser than index_document: it matches on the locator alone, takes the last match if there are
  // several, and leaves source_id as it was if there is none. Finding nothing is not an error
  // here.
  static core::Status settled(mutation::Run<DocumentWriter>& run) {
    const std::optional<std::string> locator = source::locator::file_url_for_path(run.receipt.plan.path);
    KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                   store::sources::list_active_sources(run.store, run.receipt.plan.project_id));
    for (const store::records::Source& source : sources)
      if (locator && source.locator == *locator) run.receipt.source_id = source.id;
    return {};
  }
  static std::vector<std::string> review_files(const mutation::Run<DocumentWriter>& run) {
    return {run.paths.portable_path(run.receipt.plan.path)};
  }

  static Json view(const Receipt& receipt, bool recorded) { return document_outcome_view(receipt, recorded); }

  static core::Result<Outcome> inspected(StoreHandle&, const mutation::LocatedProject&,
                                         const mutation::HeldReceipt<Receipt, Plan>& held) {
    Json view = document_outcome_view(held.receipt, true);
    view["found"] = true;
    view["read_only"] = true;
    const Plan& plan = held.receipt.plan;
    // The result is kept without KIV_TRY_ASSIGN, so a changed manifest or an unreadable file
    // becomes a word in the view and the receipt can still be inspected.
    auto current = check_document_mapping(held.paths.root(), plan);
    view["current_source"] = current ? std::string(mutation::file_state_word(
                                           *current, plan.before_fingerprint, plan.after_fingerprint))
                                     : std::string("unavailable_or_registration_changed");
    return Outcome{std::move(view), {}};
  }

  // The hooks it overrides.
  static constexpr mutation::WriterHooks<DocumentWriter> kHooks{.prepared = &prepared,
                                                                .largest = &largest,
                                                                .check_form = &check_form,
                                                                .before_receipt = &before_receipt,
                                                                .snapshot_files = &snapshot_files,
                                                                .written_sources = &written_sources,
                                                                .found = &found,
                                                                .settled = &settled,
                                                                .review_files = &review_files};
};

using Protocol = mutation::Protocol<DocumentWriter>;

// Shared preparation for both kinds of change. A draft needs no store lookup; an edit must find an
// active source, and its source_fingerprint goes along to prepare_document_edit.
core::Result<source::document::PreparedDocument> prepare_change(store::opening::StoreHandle& store,
                                                                const std::filesystem::path& root,
                                                                const std::string& project_id,
                                                                std::string_view identity,
                                                                const DocumentAction& change) {
  // The draft's id is "DOC-" and up to 32 leading characters of the identity, so planning again
  // under the same directory name gives the same id. A shorter identity is used whole.
  if (const auto* draft = std::get_if<DocumentAction::CreateDraft>(&change.value))
    return source::document::prepare_document_draft(root, project_id, draft->path, draft->title, draft->body,
                                                    "DOC-" + std::string(identity.substr(0, 32)));
  const auto& edit = std::get<DocumentAction::Edit>(change.value);
  // Ids keep the letter case in which they were typed when a request is read, so the lookup uses
  // the canonical form.
  KIV_TRY_ASSIGN(
      store::records::Source source,
      store::sources::find_active_source(store, project_id, core::ulid::canonical(edit.source_id)));
  KIV_TRY_ASSIGN(auto known, mutation::known_object_ids(store, source));
  return source::document::prepare_document_edit(root, source, edit.source_fingerprint,
                                                 source_edit(edit.edit), known);
}

Plan resolve_plan(Plan plan, const mutation::ProjectPaths& paths) {
  plan.root = paths.root().string();
  plan.path = paths.path(plan.path);
  if (plan.source) plan.source = paths.resolved(std::move(*plan.source));
  return plan;
}

// Takes the name from the same hook that names request directories, so a lock belongs to one
// project and key pair. If no name can be made from them, that error is returned.
core::Result<std::string> document_request_lock(std::string_view project_id, std::string_view request_key) {
  KIV_TRY_ASSIGN(std::string name, mutation::Hooks<DocumentWriter>::directory_name(project_id, request_key));
  return mutation::request_lock_name(name);
}

// The path lock makes two changes to one file exclude each other, drafts included. Hashing the
// path label yields a fixed-length name without separators: "document-path-", 64 hex digits,
// ".lock".
mutation::WriteLocks document_write_locks(const Plan& plan) {
  mutation::WriteLocks locks;
  locks.files.push_back(
      fmt::format("document-path-{}.lock", core::hash::sha256_hex(source::access::path_label(plan.path))));
  // An edit also locks its source by id. The canonical form gives one lock name for both the
  // lower-case and the upper-case spelling of the same id.
  if (plan.source) locks.files.push_back(fmt::format("{}.lock", core::ulid::canonical(plan.source->id)));
  return locks;
}

// Uses the same RequestWriter value as kKeyRule, so a hash made here follows the writer's own key
// rule.
core::Result<std::string> request_identity_hash(std::string_view project_id, std::string_view request_key) {
  return mutation::request_hash(project_id, request_key, mutation::RequestWriter::Document);
}

core::Json document_outcome_view(const Receipt& receipt, bool already_recorded) {
  Json view = Protocol::receipt_view(receipt, already_recorded);
  // Written even when empty, as null, so the key is present in the view for drafts that are not
  // yet indexed.
  view["source_id"] = receipt.source_id ? Json(*receipt.source_id) : Json(nullptr);
  return view;
}

// Returns the document's current fingerprint, or an empty optional if a draft's target does not
// exist. A failure means something else: registration or mapping has changed, or the file could
// not be read. Callers compare the value themselves, since the right one is the before or the
// after fingerprint depending on the stage.
core::Result<std::optional<std::string>> check_document_mapping(const std::filesystem::path& root,
                                                                const Plan& plan) {
  KIV_TRY_ASSIGN(std::string manifest, manifest_fingerprint(root));
  if (manifest != plan.manifest_fingerprint)
    return core::fail(core::Error::source_conflict("document source registration changed"));
  // Works the mapping out again from the path instead of relying on the recorded spec, so a
  // different domain, role, path or adapter is noticed.
  KIV_TRY_ASSIGN(source::manifest::SourceSpec spec,
                 source::document::resolve_document_target(root, plan.path));
  if (core::codec::to_json(spec) != core::codec::to_json(plan.spec))
    return core::fail(core::Error::source_conflict("document mapping changed"));
  if (!plan.source) {
    const std::filesystem::path target(plan.path);
    KIV_TRY_ASSIGN(platform::UniqueFd parent, source::access::open_exact_directory(target.parent_path()));
    // The entry is looked up by name within the directory just opened, which tells an absent file
    // from one that exists but cannot be read.
    KIV_TRY_ASSIGN(std::optional<struct stat> entry,
                   platform::entry_status(parent.get(), target.filename().string()));
    // Absence is a success with no value, and it equals the empty before_fingerprint of a draft.
    if (!entry) return std::optional<std::string>{};
    KIV_TRY_ASSIGN(std::string bytes,
                   mutation::read_bounded_recovery_file(target, kSnapshotBound, kDocumentRecoveryFile));
    return std::optional<std::string>{core::hash::sha256_fingerprint(bytes)};
  }
  // With a registered source the file is loaded through that source, so this path ends in a
  // fingerprint or an error and not in the empty optional.
  KIV_TRY_ASSIGN(source::proposals::ProposalSource current,
                 source::proposals::load_proposal_source(root, *plan.source));
  return std::optional<std::string>{current.snapshot.fingerprint};
}

}  // namespace kiv::runtime::document

// Explicit instantiation: the members of Operations for these three types are generated in this
// translation unit. It has to follow the complete definition of DocumentWriter and stand outside
// the document namespace, which does not enclose mutation.
template struct kiv::runtime::mutation::Operations<kiv::runtime::document::DocumentWriter,
                                                   kiv::runtime::document::DocumentRequest,
                                                   kiv::runtime::document::Receipt>;
