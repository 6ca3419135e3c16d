/*
 * Plans one new ledger item and carries it out as the writer-specific half of the mutation
 * protocol. Planning picks the ledger, derives the item's key from the request's directory name
 * and prepares the new ledger text; the preview shows it, and an accepted plan is held in the
 * receipt beside both texts. The steps then replace the ledger, refresh the store and check the
 * item there, with the receipt's phase telling how far they came. Later stages compare the ledger
 * with the plan's before and after fingerprints, and recovery asks the store for the planned key
 * to tell whether the creation took place.
 */
#include "runtime/work_create/work_creation.hpp"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "runtime/mutation/file_write.hpp"
#include "runtime/mutation/protocol.hpp"
#include "runtime/work_graph/candidate_validation.hpp"
#include "source/locator/file_url.hpp"
#include "source/locator/snapshot.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/yaml_create/work_creation.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::work_create {
namespace {

using core::Json;
using store::opening::StoreHandle;

// Names the recovery directories and also marks where `plan` starts to cut the work key out of
// such a name, so both uses must share this one constant.
constexpr std::string_view kPrefix = "work-create-";

// The ledger's fingerprint as its one manifest mapping reads it now.
core::Result<std::optional<std::string>> current_ledger(const std::filesystem::path& root,
                                                        const store::records::Source& row) {
  // Goes through the source's registration row and not straight to a path, so the fingerprint is
  // that of the ledger as the project currently maps it. A failure to load is returned as an
  // error.
  KIV_TRY_ASSIGN(source::proposals::ProposalSource current,
                 source::proposals::load_proposal_source(root, row));
  // A source that loads may still be one that cannot be written; only a file location passes.
  if (!std::holds_alternative<source::locator::FileLocator>(current.location))
    return core::fail(core::Error::mutation_unsupported("creation cannot write Git sources"));
  // On success the optional holds a value; the type is the one the callers compare and hand on.
  return std::optional<std::string>(std::move(current.snapshot.fingerprint));
}

// Picks the ledger to write. A given id must name an active source of the `ledger` domain; without
// one, the source with the `primary` role is taken. The row is returned by value, since the plan
// keeps it as part of what is reviewed.
core::Result<store::records::Source> creation_source(StoreHandle& store, const std::string& project_id,
                                                     const std::optional<std::string>& source_id) {
  KIV_TRY_ASSIGN(std::vector<store::records::Source> sources,
                 store::sources::list_active_sources(store, project_id));
  std::vector<store::records::Source> candidates;
  for (store::records::Source& source : sources) {
    if (source.domain != "ledger") continue;
    // Both ids pass through `canonical`, so a request may spell the id differently from the store.
    // The role is not looked at when an id is given, so a ledger that is not primary can be chosen
    // by naming it.
    const bool chosen = source_id ? core::ulid::canonical(*source_id) == core::ulid::canonical(source.id)
                                  : source.role == "primary";
    if (chosen) candidates.push_back(std::move(source));
  }
  // None and several end in the same conflict: an unknown id, an id outside the `ledger` domain,
  // no primary ledger, or two of them. Guessing between two would put the item into a file the
  // caller did not name.
  if (candidates.size() != 1)
    return core::fail(
        core::Error::source_conflict("choose exactly one registered ledger source for creation"));
  return std::move(candidates.front());
}

// The id of the item the plan creates, as the store projects it now; none while it is not there.
core::Result<std::optional<std::string>> created_id(StoreHandle& store, const Plan& plan) {
  // Matches on the external key, which is known from planning on, because the store's own id
  // exists only once the item is indexed. An empty optional means absent; a failed listing stays
  // an error, so the two are not confused.
  KIV_TRY_ASSIGN(std::vector<store::projection::ProjectedWorkItem> items,
                 store::work::list_work_items(store, plan.project_id));
  for (const auto& item : items)
    if (item.record.meta.external_key == plan.external_key)
      return std::optional<std::string>(item.record.meta.id);
  return std::optional<std::string>{};
}

}  // namespace

// The work creation writer's part of the protocol.
struct CreationWriter {
  using Receipt = work_create::Receipt;
  using Outcome = mutation::Answer;
  // What planning hands to the later hooks. `plan` is the part that is recorded, `prepared` holds
  // the actual texts that become snapshots and preview, and `store_written` only feeds the
  // preview's answer.
  struct Planned {
    Plan plan;
    source::yaml_create::PreparedCreation prepared;
    bool store_written = false;
  };

  // `not_accepted` has a second use in `before_receipt`, so a ledger changed before the locks were
  // taken reads the same to the caller as a wrong fingerprint.
  static constexpr mutation::WriterWords kWords{
      .prefix = kPrefix,
      .noun = "creation",
      .not_directory = "creation recovery directory must be real",
      .binding = "creation receipt differs from its bound project or plan",
      .different_request = "request_key already belongs to different creation content",
      .pending = "creation is pending; inspect its receipt and explicitly recover instead of replaying",
      .not_found = "creation receipt",
      .not_accepted = "creation accept requires the exact reviewed preview and project revision",
      .snapshots_differ = "creation snapshots differ from the reviewed plan"};
  static constexpr uint64_t kReceiptBound = work_create::kReceiptBound;
  // The same rule is used by `request_identity_hash`; with another value here, the hash it returns
  // would no longer match the directory of the creation.
  static constexpr auto kKeyRule = mutation::RequestWriter::WorkCreation;
  static constexpr mutation::WriterKind kKind = mutation::WriterKind::WorkCreation;

  static const std::string& recorded_root(const Plan& plan) { return plan.project_root; }
  static const std::string& receipt_fingerprint(const Receipt& receipt) {
    return receipt.preview_fingerprint;
  }
  // In the order a creation passes through them. `steps` has one entry for each move from one
  // phase to the next, so a new phase needs a step as well.
  static constexpr std::array<std::string_view, 3> kPhases{mutation::kPhasePrepared, mutation::kPhaseApplied,
                                                           mutation::kPhaseCompleted};
  // The codec accepts any `uint32_t` version and any phase text. The plan and the request inside
  // it carry separate versions, and both must be 1.
  static core::Status check_form(const Receipt& receipt) {
    if (receipt.plan.version != 1 || receipt.plan.request.version != 1 ||
        !mutation::Hooks<CreationWriter>::known_phase(receipt.phase))
      return core::fail(core::Error::invalid_input("unsupported creation receipt version or phase"));
    return {};
  }

  // Swaps the machine's own root for a fixed marker and has the source row rewritten likewise, so
  // the recorded plan does not hang on where the project lies. The other fields pass through
  // untouched.
  static Plan portable(Plan plan, const mutation::ProjectPaths& paths) {
    plan.project_root = std::string(mutation::kPortableRoot);
    plan.source = paths.portable(std::move(plan.source));
    return plan;
  }
  // The reverse of `portable`, for use on the current machine: a project that has moved gets its
  // present root and a source row that fits it.
  static Plan resolved(Plan plan, const mutation::ProjectPaths& paths) {
    plan.project_root = paths.root().string();
    plan.source = paths.resolved(std::move(plan.source));
    return plan;
  }

  // Looks for secrets in the whole request, the free `fields` included, before the form is
  // checked. A request with both faults is thus refused for the secret.
  static core::Status screen(const CreateWorkInput& input) {
    KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(input)));
    if (input.version != 1 || !core::text::is_bounded_without_control(input.title, kMaxTitleBytes))
      return core::fail(core::Error::invalid_input(std::string(kCreationRule)));
    return {};
  }

  // Works out the complete change without replacing the ledger: the new text stays in `prepared`
  // until `write_ledger` runs. The order matters, since the source is chosen from the refreshed
  // project and the key must be known before the text can be made.
  static core::Result<Planned> plan(const mutation::Planning& planning, const CreateWorkInput& input,
                                    std::optional<uint64_t> expected_revision) {
    StoreHandle& store = planning.store;
    KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                   planning.refreshed_project("refresh every registered source before creating work",
                                              expected_revision));
    KIV_TRY_ASSIGN(store::records::Source source, creation_source(store, project.id, input.source_id));
    // Takes the first 32 of the 64 hex digits after `work-create-`: a name ending in `3fa9...`
    // gives `WORK-3fa9...`, 37 characters in all. The key depends on the project and the request
    // key alone, so planning the same request again gives the same one, whatever its title.
    const std::string key = "WORK-" + planning.directory.substr(kPrefix.size(), 32);
    KIV_TRY_ASSIGN(std::vector<store::projection::ProjectedWorkItem> items,
                   store::work::list_work_items(store, project.id));
    // The key repeats for the same request key, so an item may already carry it even though this
    // request is being planned anew. Going on would put a second item under one key.
    for (const auto& item : items)
      if (item.record.meta.external_key == key)
        return core::fail(core::Error::source_conflict(
            "generated work key already exists; inspect its source instead of overwriting"));
    KIV_TRY_ASSIGN(source::yaml_create::PreparedCreation prepared,
                   source::yaml_create::create_work_record(planning.project.root, source, key, input.title,
                                                           input.fields, &planning.reads));
    // The new ledger is validated while planning, so a request whose result is not acceptable
    // fails at the preview, before there is a receipt. It needs `source`, which is moved into the
    // plan just below.
    KIV_TRY(work_graph::validate_edited_candidate(store, planning.root(), source, prepared.before,
                                                  prepared.after, planning.reads));
    // The request and the fingerprints are copied while `source` is moved out and not used again
    // here. `prepared` must stay whole until its fingerprints are taken; it is moved only in the
    // return.
    Plan plan{.version = 1,
              .project_id = project.id,
              .project_root = planning.project.root,
              .project_revision = project.project_revision,
              .request = input,
              .source = std::move(source),
              .external_key = key,
              .before_fingerprint = prepared.before.fingerprint,
              .after_fingerprint = prepared.after.fingerprint};
    // Compares the project record from before the refresh with the one after it, so a preview can
    // report that planning itself wrote to the store.
    const bool written = mutation::store_written_since(planning.project.project, project);
    return Planned{.plan = std::move(plan), .prepared = std::move(prepared), .store_written = written};
  }

  // Shows `recorded`, the plan in the form handed in for the record, and not the planned one with
  // its local root. Both texts are screened before the view is built, so a refusal shows neither
  // of them.
  static core::Result<Outcome> preview(const mutation::Planning&, const Planned& planned,
                                       const Plan& recorded, const std::string& fingerprint) {
    KIV_TRY_ASSIGN(std::string_view before_text, source::locator::screened_text(planned.prepared.before));
    KIV_TRY_ASSIGN(std::string_view after_text, source::locator::screened_text(planned.prepared.after));
    Json view = mutation::preview_view(planned.plan.project_revision, fingerprint,
                                       core::codec::to_json(recorded), planned.store_written);
    // Copied into strings, so the answer does not hold views into `planned`.
    view["preview"]["before_text"] = std::string(before_text);
    view["preview"]["after_text"] = std::string(after_text);
    view["preview"]["new_record"] = planned.prepared.record;
    view["draft"] = true;
    view["completion_claimed"] = false;
    return Outcome{std::move(view), {}};
  }

  // One lock, named after the ledger's canonical id, so writers of the same source meet at the
  // same file however the id was spelled, while those of other ledgers do not wait for each other.
  static mutation::WriteLocks write_locks(const Plan& plan, const std::string&, const mutation::ProjectPaths&,
                                          bool) {
    return {.files = {fmt::format("{}.lock", core::ulid::canonical(plan.source.id))}};
  }
  // Under the locks: the ledger is still the one reviewed.
  static core::Status before_receipt(const mutation::Planning& planning, const Planned& planned) {
    // The plan was made before the locks were held, so another writer may have replaced the ledger
    // in between. Checked here, such a change refuses the accept before a receipt exists, and
    // nothing is left to recover.
    KIV_TRY_ASSIGN(std::optional<std::string> current, current_ledger(planning.root(), planned.plan.source));
    if (current != planned.plan.before_fingerprint)
      return core::fail(core::Error::source_conflict(std::string(kWords.not_accepted)));
    return {};
  }
  static void record_fingerprint(Receipt& receipt, const std::string& fingerprint) {
    receipt.preview_fingerprint = fingerprint;
  }
  // Fills in a work id of full length, 26 characters as in a ULID, so the receipt can be measured
  // at its largest before the work starts. The id is null at first: 4 bytes grow to 28 with the
  // quotes, and a receipt that just fitted would otherwise outgrow its bound once the ledger is
  // already written.
  static Receipt largest(Receipt receipt) {
    receipt.work_id = std::string(26, 'Z');
    return receipt;
  }
  // The names given here are the ones `snapshot_files` lists and `write_ledger` asks for; rename
  // one in all three places or recovery will not find its text.
  static std::vector<mutation::Snapshot> snapshots(const Planned& planned) {
    return {{"before.yaml", planned.prepared.before.bytes, kSnapshotBound},
            {"after.yaml", planned.prepared.after.bytes, kSnapshotBound}};
  }

  // Ties each stored text to the fingerprint in the reviewed plan, so a snapshot altered on disk
  // can be told from the one accepted.
  static core::Result<std::vector<mutation::SnapshotFile>> snapshot_files(const Plan& plan) {
    return std::vector<mutation::SnapshotFile>{
        {.name = "before.yaml", .bound = kSnapshotBound, .fingerprint = plan.before_fingerprint},
        {.name = "after.yaml", .bound = kSnapshotBound, .fingerprint = plan.after_fingerprint}};
  }
  // The ledger replaced, then every source refreshed and the created item checked.
  static mutation::Steps<CreationWriter> steps(const Receipt&) {
    // Each entry gives the phase it starts from, the phase it leads to and its work. A receipt
    // found `applied` has only the second left, so recovery from there does not write the ledger
    // again.
    static constexpr mutation::Step<CreationWriter> kSteps[] = {
        {mutation::kPhasePrepared, mutation::kPhaseApplied, &write_ledger},
        {mutation::kPhaseApplied, mutation::kPhaseCompleted, &index_creation}};
    return mutation::checked_steps<kSteps>();
  }
  static core::Status write_ledger(mutation::Run<CreationWriter>& run) {
    const Plan& plan = run.receipt.plan;
    auto ledger = source::locator::path_for_file_url(plan.source.locator);
    if (!ledger) return core::fail(core::Error::mutation_unsupported("creation cannot write Git sources"));
    // Both fingerprints go along because a recovered run may find the ledger already replaced: the
    // process can end after the write but before the phase is recorded. Text that matches neither
    // is somebody else's edit and is kept. `observe` reads the ledger through its registration
    // again, and `before_install` checks the project revision ahead of the replacement.
    KIV_TRY_ASSIGN(
        mutation::FileOutcome file,
        mutation::write_file(
            {.root = run.root(),
             .target = *ledger,
             .before_fingerprint = plan.before_fingerprint,
             .after_fingerprint = plan.after_fingerprint,
             .before = run.snapshot("before.yaml"),
             .after = run.snapshot("after.yaml"),
             .words = {.external_change = "creation recovery retains externally changed source bytes",
                       .changed = "ledger changed immediately before creation write",
                       .read_only = "ledger is read-only"},
             .observe = [&] { return current_ledger(run.root(), plan.source); },
             .before_install = [&] { return run.check_revision(); }}));
    // Tells whether this run replaced the file, which is not the same as the ledger holding the
    // new text.
    run.progress.source_write_performed = file.wrote;
    return {};
  }
  static core::Status index_creation(mutation::Run<CreationWriter>& run) {
    Receipt& receipt = run.receipt;
    const Plan& plan = receipt.plan;
    // The refresh comes before the listing, since the store knows nothing of the new item until
    // the ledger is indexed. If it fails or is incomplete, the ledger is already written and the
    // receipt stays `applied`, to be recovered.
    KIV_TRY_ASSIGN(core::records::ProjectionSummary summary, run.refresh());
    if (!summary.ok)
      return core::fail(
          core::Error::source_stale("creation source applied but project projection is incomplete"));
    KIV_TRY_ASSIGN(std::vector<store::projection::ProjectedWorkItem> items,
                   store::work::list_work_items(run.store, plan.project_id));
    // Points into `items`, which must stay alive and unchanged until the id is copied at the end.
    const store::projection::ProjectedWorkItem* created = nullptr;
    for (const auto& item : items) {
      if (item.record.meta.external_key == plan.external_key) {
        created = &item;
        break;
      }
    }
    if (created == nullptr)
      return core::fail(core::Error::source_conflict("created work is absent from its projection"));
    // The key alone does not prove that this is the reviewed item. It must come from the planned
    // source, from exactly the planned text, and bear the requested title.
    if (created->source->id != plan.source.id ||
        created->record.meta.source_ref.source_fingerprint != plan.after_fingerprint ||
        created->record.title != plan.request.title)
      return core::fail(
          core::Error::source_conflict("created work differs from the reviewed source identity"));
    // Read once more after the store was checked: an edit made since the refresh would otherwise
    // let the receipt claim completion for a text that is gone.
    KIV_TRY_ASSIGN(std::optional<std::string> finished, current_ledger(run.root(), plan.source));
    if (finished != plan.after_fingerprint)
      return core::fail(core::Error::source_conflict("ledger changed before creation finalization"));
    // Set only after the last check, so a failed step leaves the receipt without a work id. The
    // revision is that of the refresh, not the one the plan was made on.
    receipt.project_revision = summary.project_revision;
    receipt.work_id = created->record.meta.id;
    return {};
  }

  static std::vector<std::string> written_sources(const Plan& plan) { return {plan.source.id}; }
  // The planned item is the created key in the store, which the recover has refreshed: there, the
  // creation stands; missing from a ledger that indexes as it stands, it was never written.
  static core::Result<mutation::Found> found(mutation::Run<CreationWriter>& run) {
    const Plan& plan = run.receipt.plan;
    // The store is asked first, so a created item counts as present even if the ledger was edited
    // or registered differently afterwards.
    KIV_TRY_ASSIGN(std::optional<std::string> created, created_id(run.store, plan));
    if (created) return mutation::Found::Present;
    // With the registration gone there is no ledger to judge by, hence `Unknown`; other failures
    // are passed on, as they say nothing about the creation.
    auto row = store::sources::find_active_source(run.store, plan.project_id, plan.source.id);
    if (!row && row.error().kind == core::ErrorKind::NotFound) return mutation::Found::Unknown;
    if (!row) return core::fail(std::move(row.error()));
    // A changed locator or config means the row no longer describes the planned ledger, so the
    // item's absence there proves nothing about the file that was to be written.
    if (row->config != plan.source.config || row->locator != plan.source.locator)
      return mutation::Found::Unknown;
    KIV_TRY_ASSIGN(std::optional<std::string> current, current_ledger(run.root(), *row));
    // Absence from the store counts only if the store has indexed the very text now in the file.
    // Say the ledger was edited by hand and indexed cleanly: row and file agree, the key is
    // missing, and the answer is `Absent`. If they disagree, the item might be in the file unseen,
    // so this fails instead.
    if (row->freshness != core::SourceFreshness::Fresh || row->fingerprint != current)
      return core::fail(core::Error::source_stale(
          "the ledger does not index as it stands, so what the creation did cannot be told; fix the ledger, "
          "then recover the creation again"));
    return mutation::Found::Absent;
  }
  static core::Status settled(mutation::Run<CreationWriter>& run) {
    // Assigns the optional as it is, so an item no longer in the store clears the id in the
    // receipt.
    KIV_TRY_ASSIGN(run.receipt.work_id, created_id(run.store, run.receipt.plan));
    return {};
  }
  static std::vector<std::string> review_files(const mutation::Run<CreationWriter>& run) {
    // A locator that is not a file has no path to point to and gives an empty list, not an error.
    auto ledger = source::locator::path_for_file_url(run.receipt.plan.source.locator);
    if (!ledger) return {};
    return {run.paths.portable_path(ledger->string())};
  }

  static Json view(const Receipt& receipt, bool recorded) { return creation_outcome_view(receipt, recorded); }

  static core::Result<Outcome> inspected(StoreHandle&, const mutation::LocatedProject&,
                                         const mutation::HeldReceipt<Receipt, Plan>& held) {
    const Plan& plan = held.receipt.plan;
    Json view = creation_outcome_view(held.receipt, true);
    view["found"] = true;
    view["read_only"] = true;
    // The error is not passed on: an inspection still shows the receipt when the ledger cannot be
    // read, with a word saying so. Otherwise the word tells whether the file holds the before
    // text, the after text or neither.
    auto current = current_ledger(held.paths.root(), plan.source);
    view["current_source"] = current ? std::string(mutation::file_state_word(
                                           *current, plan.before_fingerprint, plan.after_fingerprint))
                                     : std::string("unavailable_or_registration_changed");
    return Outcome{std::move(view), {}};
  }

  // The hooks it overrides.
  static constexpr mutation::WriterHooks<CreationWriter> kHooks{.recorded_root = &recorded_root,
                                                                .receipt_fingerprint = &receipt_fingerprint,
                                                                .largest = &largest,
                                                                .record_fingerprint = &record_fingerprint,
                                                                .check_form = &check_form,
                                                                .before_receipt = &before_receipt,
                                                                .snapshot_files = &snapshot_files,
                                                                .written_sources = &written_sources,
                                                                .found = &found,
                                                                .settled = &settled,
                                                                .review_files = &review_files};
};

using Protocol = mutation::Protocol<CreationWriter>;

core::Result<std::string> request_identity_hash(std::string_view project_id, std::string_view request_key) {
  return mutation::request_hash(project_id, request_key, mutation::RequestWriter::WorkCreation);
}

// Shared by the answer of a creation and by `inspected`, so both show a receipt alike.
core::Json creation_outcome_view(const Receipt& receipt, bool already_recorded) {
  const Plan& plan = receipt.plan;
  Json view = Protocol::receipt_view(receipt, already_recorded);
  view["external_key"] = plan.external_key;
  // The key is set in both cases, with null until the item has been found in the store.
  view["work_id"] = receipt.work_id ? Json(*receipt.work_id) : Json(nullptr);
  view["source_id"] = plan.source.id;
  view["draft"] = true;
  view["completion_claimed"] = false;
  return view;
}

}  // namespace kiv::runtime::work_create

// Matches the `extern template` in the header, which keeps other users of the header from
// instantiating it themselves. It has to stand below `CreationWriter`, whose complete definition
// it needs.
template struct kiv::runtime::mutation::Operations<kiv::runtime::work_create::CreationWriter,
                                                   kiv::runtime::work_create::CreateWorkInput,
                                                   kiv::runtime::work_create::Receipt>;
