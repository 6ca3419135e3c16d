/*
 * Plans a batch of source changes and carries it out file by file, in a way that can be resumed. A
 * request is screened, each change is prepared into a before and an after text, and the results
 * become a `Plan` whose fingerprints drive all later checks. `write_files` then takes the source
 * intents and installs the files, saving the receipt after each one, and `index_files` refreshes
 * the store and compares it with the plan. `SourceObserver` supplies the current fingerprints, and
 * refuses when the manifest or a ledger that was only read has changed. A file already holding its
 * after text is accepted, which is what lets a stopped batch run again.
 */
#include "runtime/batch/batch_writer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <variant>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "platform/directory_files.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "platform/system_error.hpp"
#include "runtime/batch/ledger_sources.hpp"
#include "runtime/batch/prepared_changes.hpp"
#include "runtime/mutation/file_write.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/project_steps.hpp"
#include "runtime/mutation/source_locks.hpp"
#include "runtime/mutation/staged_replacement.hpp"
#include "runtime/work_graph/candidate_validation.hpp"
#include "source/access/exact_read.hpp"
#include "source/adapters/source_adapter.hpp"
#include "source/adoption/decision_adoption.hpp"
#include "source/document/document_edit.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/proposals/proposal_source.hpp"
#include "source/reviews/content_reviews.hpp"
#include "store/mutation_apply/application.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/work/work_edges.hpp"
#include "store/work/work_listing.hpp"

namespace kiv::runtime::batch {
namespace {

using core::Json;
using store::opening::StoreHandle;

// Counts the before and after texts of all planned files together, 64 MiB in total.
constexpr uint64_t kTextBudget = 67108864;
constexpr size_t kMaxReasonBytes = 4096;
constexpr size_t kMaxRelatedChanges = 100;

// Points into the `ScopedBeforeReindexForTesting` object that is alive on this thread; null means
// there is no step to run.
thread_local const std::function<void()>* before_reindex_for_testing = nullptr;

// Maps "a.lock" to "a.intent". A name without the suffix just gets ".intent" added, so "a" gives
// the same result.
std::string intent_name(std::string_view lock_name) {
  constexpr std::string_view suffix = ".lock";
  std::string_view stem =
      lock_name.ends_with(suffix) ? lock_name.substr(0, lock_name.size() - suffix.size()) : lock_name;
  return std::string(stem) + ".intent";
}

// Whole integers keep the full precision for equality tests: 1 second and 5 nanoseconds become
// 1000000005.
int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// `lstat` describes a link itself and not its target, so a path replaced by a link shows a
// different identity. Any failure gives an empty result, which makes the caller read the file
// instead of using a remembered fingerprint.
std::optional<struct stat> file_status(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// A replacement by rename shows in the inode, and an edit in place shows in the size or the times.
// The change time matters because the modification time can be set back by a program.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         nanoseconds(a.st_mtim) == nanoseconds(b.st_mtim) && nanoseconds(a.st_ctim) == nanoseconds(b.st_ctim);
}

// ---- planning -------------------------------------------------------------------

struct PlannedChanges {
  // The lists do not run in step with one another. An adoption that supersedes a document adds two
  // files but one outcome, while a ledger change adds one file and an outcome for each outcome it
  // prepared.
  std::vector<PreparedBatchChange> files;
  std::vector<std::string> archive_targets;
  std::vector<Json> outcomes;
  bool has_ledger = false;
};

// An absent earlier snapshot becomes an empty one, so later code can use `before` without testing
// for it.
PreparedBatchChange prepared_change(source::document::PreparedDocument prepared) {
  return {.path = prepared.path,
          .spec = std::move(prepared.spec),
          .source = std::move(prepared.source),
          .before = prepared.before ? std::move(*prepared.before) : source::locator::SourceSnapshot{},
          .after = std::move(prepared.after)};
}

// Whatever is not a `Replace` is taken as a `Fragment`; `std::get` throws if the edit holds
// anything else.
source::document::DocumentEdit source_edit(const document::DocumentEdit& edit) {
  if (const auto* replace = std::get_if<document::DocumentEdit::Replace>(&edit.value))
    return source::document::ReplaceText{replace->text};
  const auto& fragment = std::get<document::DocumentEdit::Fragment>(edit.value);
  return source::document::ReplaceFragment{fragment.before, fragment.after};
}

core::Status plan_document(StoreHandle& store, const std::filesystem::path& root,
                           const std::string& project_id, const RelatedChange::Document& change,
                           PlannedChanges& planned) {
  // The id is brought to its canonical form first, so that the lookup does not depend on how the
  // request spelled it.
  KIV_TRY_ASSIGN(
      store::records::Source source,
      store::sources::find_active_source(store, project_id, core::ulid::canonical(change.source_id)));
  KIV_TRY_ASSIGN(auto known, mutation::known_object_ids(store, source));
  // The fingerprint from the request goes along with the edit, tying the change to the content the
  // caller looked at. The object ids known to the store are gathered beforehand as input to the
  // preparation.
  KIV_TRY_ASSIGN(source::document::PreparedDocument prepared,
                 source::document::prepare_document_edit(root, source, change.source_fingerprint,
                                                         source_edit(change.edit), known));
  planned.outcomes.push_back(Json{{"operation", "document_edit"}, {"source_id", source.id}});
  planned.files.push_back(prepared_change(std::move(prepared)));
  return {};
}

// Prepares one side of an adoption. `plan_adoption` calls it once for the adopted document and
// once more, with the other mode, when a document is superseded. It adds a file but no outcome, as
// both sides share a single outcome.
core::Status plan_adoption_of(StoreHandle& store, const std::filesystem::path& root,
                              const std::string& project_id, const std::string& source_id,
                              const core::DecisionAdoption& adoption, source::adoption::AdoptionMode mode,
                              PlannedChanges& planned) {
  KIV_TRY_ASSIGN(store::records::Source source,
                 store::sources::find_active_source(store, project_id, core::ulid::canonical(source_id)));
  KIV_TRY_ASSIGN(auto known, mutation::known_object_ids(store, source));
  KIV_TRY_ASSIGN(source::document::PreparedDocument prepared,
                 source::adoption::prepare_adoption(root, source, adoption, mode, known));
  planned.files.push_back(prepared_change(std::move(prepared)));
  return {};
}

core::Status plan_adoption(StoreHandle& store, const std::filesystem::path& root,
                           const std::string& project_id, const BatchRequest& request,
                           const RelatedChange::Adopt& change, PlannedChanges& planned) {
  // Sharing either the source or the external key is enough to refuse. A candidate "ADR-2" in one
  // source therefore cannot supersede an "ADR-2" in another. The source ids are compared in
  // canonical form, so a different spelling does not hide a match.
  if (change.supersedes && (core::ulid::canonical(change.supersedes->source_id) ==
                                core::ulid::canonical(change.candidate.source_id) ||
                            change.supersedes->external_key == change.candidate.external_key))
    return core::fail(core::Error::invalid_input("supersession requires distinct old and new documents"));
  const core::DecisionAdoption adoption{.version = 1,
                                        .request_key = request.request_key,
                                        .actor = request.actor,
                                        .reason = request.reason,
                                        .candidate = change.candidate,
                                        .supersedes = change.supersedes,
                                        .content_fingerprint = ""};
  // The superseded document is planned first. `write_files` follows the order of the plan, so its
  // file is also written before the candidate's.
  if (change.supersedes)
    KIV_TRY(plan_adoption_of(store, root, project_id, change.supersedes->source_id, adoption,
                             source::adoption::AdoptionMode::Supersede, planned));
  KIV_TRY(plan_adoption_of(store, root, project_id, change.candidate.source_id, adoption,
                           source::adoption::AdoptionMode::Adopt, planned));
  // Reached only after both sides were prepared. Without a superseded document the entry still has
  // the `supersedes` key, holding null.
  planned.outcomes.push_back(Json{{"operation", "adopt"},
                                  {"candidate", core::codec::to_json(change.candidate)},
                                  {"supersedes", core::codec::to_json(change.supersedes)}});
  return {};
}

}  // namespace

// The work graph as the ledger change leaves it: required references and
// cycles, no archived work still claimed, and no live dependent left on an
// archived dependency.
core::Status check_batch_graph(StoreHandle& store, const std::string& project_id,
                               const std::string& source_id,
                               const source::ledger_batch::PreparedLedgerBatch& prepared) {
  // One read of the project's work serves the graph's check and the archive's.
  KIV_TRY_ASSIGN(const work_graph::StoredGraph graph, work_graph::read_stored_graph(store, project_id));
  KIV_TRY(work_graph::check_graph_diagnostics(store, project_id, source_id, graph, prepared.parsed));
  // An item that is still claimed must not be archived. `write_files` asks the same again before
  // writing, as a claim may be made between the review and the write.
  for (const std::string& target : prepared.archive_changes)
    KIV_TRY(store::work::ensure_work_unoccupied(store, project_id, target));
  const std::vector<store::projection::ProjectedWorkItem>& items = graph.items;
  // Holds the archived flag of each work item by key, as it will be after the change. Stored items
  // of the changed source are skipped and the candidate's are entered instead, so an item the
  // candidate drops is absent from the map.
  std::map<std::string, bool> archived;
  for (const auto& item : items)
    if (item.record.meta.source_ref.source_id != source_id)
      archived[item.record.meta.external_key] = item.record.archived;
  for (const core::WorkItem& item : prepared.parsed.work_items)
    archived[item.meta.external_key] = item.archived;
  const std::vector<store::work::WorkEdge>& stored = graph.dependencies;
  std::vector<core::Edge> edges;
  for (const auto& edge : stored)
    // The candidate's own edges replace those the store holds for its source.
    if (edge.source_ref.source_id != source_id)
      edges.push_back({.from_key = edge.from_key, .relation = "depends_on", .to_key = edge.to_key});
  // Adds the dependencies of the candidate to those of the other sources, so that edges crossing
  // between sources are judged in both directions.
  collect_depends_on_edges(edges, prepared.parsed.edges);
  // Only a live dependent on an archived dependency is refused. If W-2 depends on W-1 and the
  // batch archives W-1 alone, this fails. If it archives both, the dependent's flag is true and
  // the edge passes. An edge with an end not in the map is passed over here.
  for (const core::Edge& edge : edges) {
    auto dependent = archived.find(edge.from_key);
    auto dependency = archived.find(edge.to_key);
    if (dependent == archived.end() || dependent->second || dependency == archived.end() ||
        !dependency->second)
      continue;
    return core::fail(core::Error::rule_violation(
        fmt::format("{} still depends on archived {}; remove that dependency or explicitly archive its "
                    "dependent in the same batch",
                    edge.from_key, edge.to_key)));
  }
  return {};
}

namespace {

// Prepares the ledger's new text and checks the work graph that would result, before anything is
// added to the planned files. The order matters: the graph check needs the parsed candidate, and
// `source` is moved into the file entry only after its last use.
core::Status plan_ledger(StoreHandle& store, const std::filesystem::path& root, const std::string& project_id,
                         const RelatedChange::Ledger& change, PlannedChanges& planned,
                         source::yaml::DocumentReads& reads) {
  if (planned.has_ledger)
    return core::fail(
        core::Error::mutation_unsupported("a related batch supports one ledger plus associated documents"));
  // Set before the first lookup, so a second ledger change in the same request is refused without
  // reading the store.
  planned.has_ledger = true;
  KIV_TRY_ASSIGN(
      store::records::Source source,
      store::sources::find_active_source(store, project_id, core::ulid::canonical(change.source_id)));
  // Later steps work from the stored source, so a mismatch means the request was made against
  // other content and must stop here.
  if (source.fingerprint != change.source_fingerprint)
    return core::fail(core::Error::source_conflict("batch ledger fingerprint changed"));
  // The project's work is read only for an import, whose key no other source may hold.
  const bool imports =
      std::any_of(change.operations.begin(), change.operations.end(), [](const auto& operation) {
        return std::holds_alternative<source::ledger_batch::ImportOperation>(operation.value);
      });
  std::vector<store::projection::ProjectedWorkItem> items;
  // Without an import the list stays empty and the loop below finds nothing to compare.
  if (imports) {
    KIV_TRY_ASSIGN(items, store::work::list_work_items(store, project_id));
  }
  // Looks for an import key already held by another source. A key held by this same source passes,
  // since that is a matter of the import's own `duplicate` policy and not of two sources sharing
  // an identity.
  for (const LedgerBatchOperation& operation : change.operations) {
    const auto* import = std::get_if<source::ledger_batch::ImportOperation>(&operation.value);
    if (import == nullptr) continue;
    for (const auto& item : items)
      if (item.record.meta.external_key == import->external_key &&
          item.record.meta.source_ref.source_id != source.id)
        return core::fail(core::Error::source_conflict(
            "import key already belongs to another source in this project; link the existing task instead "
            "of creating an ambiguous identity"));
  }
  KIV_TRY_ASSIGN(auto known, mutation::known_object_ids(store, source));
  KIV_TRY_ASSIGN(
      source::ledger_batch::PreparedLedgerBatch prepared,
      source::ledger_batch::prepare_ledger_batch(root.string(), source, change.operations, known, &reads));
  // Runs on the prepared result, so one batch may archive an item together with its dependents
  // even though archiving the first alone would be refused.
  KIV_TRY(check_batch_graph(store, project_id, source.id, prepared));
  // Kept in the plan so that the write can check these items once more without parsing the ledger
  // again.
  planned.archive_targets.insert(planned.archive_targets.end(), prepared.archive_changes.begin(),
                                 prepared.archive_changes.end());
  for (const auto& outcome : prepared.outcomes)
    planned.outcomes.push_back(Json{{"external_key", outcome.external_key}, {"status", outcome.status}});
  planned.files.push_back({.path = prepared.path,
                           .spec = std::move(prepared.spec),
                           .source = std::move(source),
                           .before = std::move(prepared.before),
                           .after = std::move(prepared.after)});
  return {};
}

// Turns the single-ledger form into a list of one related change, so planning has one path for
// both forms. The result is a copy and the request stays as it was, which the plan needs because
// it records the request itself.
std::vector<RelatedChange> related_changes(const BatchChange& change) {
  if (const auto* ledger = std::get_if<BatchChange::Ledger>(&change.value))
    return {RelatedChange{
        RelatedChange::Ledger{ledger->source_id, ledger->source_fingerprint, ledger->operations}}};
  return std::get<BatchChange::Related>(change.value).changes;
}

// Prepares the changes in the order of the request, then judges the resulting files as a whole.
// The first failure ends planning, and nothing has been written to a source by then.
core::Result<PlannedChanges> plan_changes(StoreHandle& store, const std::filesystem::path& root,
                                          const std::string& project_id, const BatchRequest& request,
                                          source::yaml::DocumentReads& reads) {
  // Applies to the related form; the single-ledger form always makes exactly one change.
  if (const auto* related = std::get_if<BatchChange::Related>(&request.change.value);
      related && (related->changes.empty() || related->changes.size() > kMaxRelatedChanges))
    return core::fail(core::Error::invalid_input("related batch requires 1..100 changes"));
  PlannedChanges planned;
  for (const RelatedChange& change : related_changes(request.change)) {
    if (const auto* document = std::get_if<RelatedChange::Document>(&change.value)) {
      KIV_TRY(plan_document(store, root, project_id, *document, planned));
    } else if (const auto* adopt = std::get_if<RelatedChange::Adopt>(&change.value)) {
      KIV_TRY(plan_adoption(store, root, project_id, request, *adopt, planned));
    } else {
      KIV_TRY(plan_ledger(store, root, project_id, std::get<RelatedChange::Ledger>(change.value), planned,
                          reads));
    }
  }
  // Both the path and the source id must be unique. Each change is prepared from the text on disk,
  // so two changes to one file would each carry an after text without the other's edit, and the
  // second write would find an unexpected state.
  std::set<std::string> paths;
  std::set<std::string> sources;
  uint64_t total = 0;
  for (const PreparedBatchChange& file : planned.files) {
    if (!paths.insert(file.path.string()).second || !sources.insert(file.source.id).second)
      return core::fail(core::Error::invalid_input(
          "each source/path may occur only once in a related batch; finish its content edit before reviewing "
          "adoption"));
    // A proposal not yet finished for the same source would compete with the batch for the file.
    // `write_files` repeats this check, since one may begin after planning.
    KIV_TRY_ASSIGN(auto pending,
                   store::mutation_apply::pending_apply_for_source(store, project_id, file.source.id));
    if (pending)
      return core::fail(core::Error::mutation_conflict("finish pending source proposal before a batch"));
    // Both texts count because both are kept as snapshots: a file of 10 bytes that grows to 30
    // adds 40.
    total += file.before.bytes.size() + file.after.bytes.size();
  }
  // The file limit is separate from the limit on changes. 100 adoptions that each supersede a
  // document pass the earlier check but yield 200 files, and are refused here.
  if (planned.files.size() > kMaxFiles || total > kTextBudget)
    return core::fail(core::Error::budget_exceeded(total, kTextBudget));
  return planned;
}

// Screens the request by itself, without the store. The search for secret values covers the JSON
// of the whole request, because the request is recorded in the plan and so reaches the receipt on
// disk.
core::Status check_request(const BatchRequest& request) {
  KIV_TRY(core::secrets::reject_secret_value(core::codec::to_json(request)));
  KIV_TRY(core::validate_host_actor(request.actor));
  // The reason is measured in bytes, so 4096 is reached sooner with characters that take several
  // bytes in UTF-8.
  if (request.version != 1 || core::text::is_blank(request.reason) || request.reason.size() > kMaxReasonBytes)
    return core::fail(core::Error::invalid_input("batch requires version 1 and a bounded reason"));
  return {};
}

// ---- writing --------------------------------------------------------------------

core::Result<uint64_t> snapshot_bound(const FilePlan& file) {
  // The limit comes from the adapter of the source, so a file is read here under the same cap that
  // its adapter sets.
  KIV_TRY_ASSIGN(size_t cap, source::adapters::adapter_read_cap(file.source.adapter));
  return static_cast<uint64_t>(cap);
}

// True when no planned file with differing texts holds its after text now, read straight from its
// path: nothing of the batch stands in any source.
bool nothing_applied(const Plan& plan) {
  // Any doubt gives false: a file with no known bound or one that cannot be read counts as
  // possibly applied. `write_files` releases intents on a true result, so a wrong true would give
  // up the hold on a half-written batch.
  for (const FilePlan& file : plan.files) {
    if (file.before_fingerprint == file.after_fingerprint) continue;
    auto bound = snapshot_bound(file);
    if (!bound) return false;
    auto bytes = read_bounded_batch_file(file.path, *bound);
    if (!bytes || core::hash::sha256_fingerprint(*bytes) == file.after_fingerprint) return false;
  }
  return true;
}

// Recognises the refusals by their exact text. Two of these texts are made in
// `SourceObserver::observe`; rewording one there without changing it here would leave the intents
// of a batch that cannot go on in place.
bool is_registration_refusal(const core::Error& error) {
  return error.kind == core::ErrorKind::SourceConflict &&
         (error.text == "batch source registration changed" ||
          error.text == "a dependency source changed since batch review" ||
          error.text == "batch source mapping changed");
}

// Runs `step` on the intent file of each lock of the files, in lock order, in the open mutation area.
// The area is flushed once after the files it named or unnamed, also when a step failed: the
// intents made before the failure stay, and must be durable.
template <class Step>
core::Status each_intent(const std::filesystem::path& root, const std::vector<FilePlan>& files, Step step) {
  KIV_TRY_ASSIGN(platform::UniqueFd area, mutation::open_runtime_dir(root));
  bool changed = false;
  core::Status status;
  // The order given by `build_lock_names` is the same for acquiring and releasing. The first
  // failure ends the loop, and intents handled before it are not rolled back.
  for (const std::string& lock : build_lock_names(files)) {
    status = step(area.get(), intent_name(lock), changed);
    if (!status) break;
  }
  if (changed) {
    core::Status flushed = platform::fsync_fd(area.get());
    // The failure of a step takes precedence over a failed flush, as it tells the caller why the
    // work stopped.
    if (status && !flushed) return flushed;
  }
  return status;
}

constexpr std::string_view kAllSourceStates = "source changed while batch was in progress";

// Every planned file at its before or its after text.
core::Status check_file_states(const std::vector<std::string>& observed, const std::vector<FilePlan>& files) {
  // Relies on `observed` having one entry per file in plan order, which `SourceObserver::observe`
  // provides.
  for (size_t i = 0; i < files.size(); ++i)
    if (observed[i] != files[i].before_fingerprint && observed[i] != files[i].after_fingerprint)
      return core::fail(core::Error::source_conflict(std::string(kAllSourceStates)));
  return {};
}

}  // namespace

// The batch writer's part of the protocol. Its files are written one by one under the intents that
// hold every other writer off its sources, the receipt naming each file written.
struct BatchWriter {
  using Receipt = batch::Receipt;
  using Outcome = mutation::Answer;
  // `plan` holds fingerprints and `files` holds the texts behind them. Both have the same order,
  // and `snapshots` reads them by a shared index, so neither may be sorted or filtered alone.
  struct Planned {
    Plan plan;
    std::vector<PreparedBatchChange> files;
    std::vector<Json> entries;
    bool store_written = false;
  };

  static constexpr mutation::WriterWords kWords{
      .prefix = "batch-",
      .noun = "batch",
      .not_directory = "batch receipt directory must be real",
      .file = kBatchFileMessages,
      .binding = "batch receipt differs from its bound project, request or version",
      .different_request = "batch key already belongs to different content or actor",
      .pending = "explicitly recover the pending batch",
      .pending_view = true,
      .not_found = "batch receipt",
      .not_accepted = "batch acceptance requires the exact reviewed preview and revision",
      .snapshots_differ = "batch snapshots differ from the reviewed plan"};
  static constexpr uint64_t kReceiptBound = batch::kReceiptBound;
  // The same rule that `request_identity_hash` applies, so the key is judged and hashed alike
  // wherever the batch's name is derived.
  static constexpr auto kKeyRule = mutation::RequestWriter::Batch;
  static constexpr mutation::WriterKind kKind = mutation::WriterKind::Batch;

  static constexpr auto kPhases = mutation::kEveryPhase;
  // Accepts 1 to 100 files and version 1 for both the plan and its request. An empty file list
  // must not pass: `steps` would take it for a batch that changes nothing, since a test over no
  // files is true.
  static core::Status check_form(const Receipt& receipt) {
    const Plan& plan = receipt.plan;
    if (plan.version != 1 || plan.request.version != 1 || plan.files.empty() || plan.files.size() > kMaxFiles)
      return core::fail(core::Error::source_conflict(std::string(kWords.binding)));
    return {};
  }

  // Rewrites the root, the file paths and the sources, both written and observed, to a form
  // without the project's location. `resolved` is the reverse. A new field holding a path has to
  // be handled in both, or it would keep the old location after a read.
  static Plan portable(Plan plan, const mutation::ProjectPaths& paths) {
    plan.root = std::string(mutation::kPortableRoot);
    for (FilePlan& file : plan.files) {
      file.path = paths.portable_path(file.path);
      file.source = paths.portable(std::move(file.source));
    }
    for (store::records::Source& observed : plan.observations) observed = paths.portable(std::move(observed));
    return plan;
  }
  // Fills the given project root back in, so the plan's paths can be opened directly by the
  // observer and the writer.
  static Plan resolved(Plan plan, const mutation::ProjectPaths& paths) {
    plan.root = paths.root().string();
    for (FilePlan& file : plan.files) {
      file.path = paths.path(file.path);
      file.source = paths.resolved(std::move(file.source));
    }
    for (store::records::Source& observed : plan.observations) observed = paths.resolved(std::move(observed));
    return plan;
  }

  static core::Status screen(const BatchRequest& request) { return check_request(request); }

  // Builds the plan from a project that was refreshed first, so the stored fingerprints and the
  // work graph match what is on disk. It changes no source file; the texts stay in memory beside
  // the plan for the snapshots.
  static core::Result<Planned> plan(const mutation::Planning& planning, const BatchRequest& request,
                                    std::optional<uint64_t> expected_revision) {
    StoreHandle& store = planning.store;
    const std::filesystem::path& root = planning.root();
    // Passes the caller's expected revision on, so a review made against another state of the
    // project can be refused before any change is prepared.
    KIV_TRY_ASSIGN(
        store::sources::ProjectRecord project,
        planning.refreshed_project("refresh all registered sources before a batch", expected_revision));
    KIV_TRY_ASSIGN(PlannedChanges planned, plan_changes(store, root, project.id, request, planning.reads));
    KIV_TRY_ASSIGN(std::vector<store::records::Source> active,
                   store::sources::list_active_sources(store, project.id));
    // Ledgers that the batch does not write can still affect its result, through dependencies and
    // import keys. They are recorded with their fingerprints, and the observer refuses the batch
    // once one of them differs.
    std::vector<std::string> written_ids;
    for (const PreparedBatchChange& file : planned.files) written_ids.push_back(file.source.id);
    std::vector<store::records::Source> observations;
    for (store::records::Source& source : other_ledger_sources(active, written_ids))
      if (source.domain == "ledger") observations.push_back(std::move(source));
    KIV_TRY_ASSIGN(std::string manifest, batch_manifest_fingerprint(root));
    // Must come before `planned.files` is moved into the result, as must `file_plans_from_changes`
    // below: both read the texts' details from it.
    KIV_TRY_ASSIGN(std::vector<Json> entries, preview_file_entries(planned.files));
    Plan plan{.version = 1,
              .project_id = project.id,
              .root = root.string(),
              .project_revision = project.project_revision,
              .manifest_fingerprint = std::move(manifest),
              .request = request,
              .files = file_plans_from_changes(planned.files),
              .observations = std::move(observations),
              .archive_targets = std::move(planned.archive_targets),
              .outcomes = std::move(planned.outcomes)};
    // Compares the project as planning found it with the refreshed one, so the preview can report
    // that planning itself wrote to the store.
    const bool written = mutation::store_written_since(planning.project.project, project);
    return Planned{.plan = std::move(plan),
                   .files = std::move(planned.files),
                   .entries = std::move(entries),
                   .store_written = written};
  }

  static core::Result<Outcome> preview(const mutation::Planning&, const Planned& planned,
                                       const Plan& recorded, const std::string& fingerprint) {
    // Shows the recorded form of the plan, then replaces its `files` with the entries made for
    // reading. The fingerprint is passed in and not derived from this view, so the replacement
    // does not affect what the caller has to accept.
    Json view = mutation::preview_view(planned.plan.project_revision, fingerprint,
                                       core::codec::to_json(recorded), planned.store_written);
    view["preview"]["files"] = planned.entries;
    return Outcome{std::move(view), {}};
  }

  // The sorted lock set with the batch's identity as intent; a recover takes an intent it left torn.
  static mutation::WriteLocks write_locks(const Plan& plan, const std::string& name,
                                          const mutation::ProjectPaths&, bool recovering) {
    // The lock names are derived from the files alone, so a recovery of the same plan asks for the
    // same locks. A torn intent is claimed only when recovering; a first write has left none, so
    // one found then is refused.
    return {.files = build_lock_names(plan.files),
            .intent = name,
            .torn = recovering ? mutation::TornIntent::Claim : mutation::TornIntent::Refuse};
  }
  // Stricter than the check in `write_files`: nothing has been written yet, so only the before
  // text is right. The observer also refuses a changed manifest or dependency, which stops the
  // batch before it leaves a receipt behind.
  static core::Status before_receipt(const mutation::Planning& planning, const Planned& planned) {
    SourceObserver observer(planning.root(), planned.plan);
    KIV_TRY_ASSIGN(std::vector<std::string> observed, observer.observe());
    for (size_t i = 0; i < planned.plan.files.size(); ++i)
      if (observed[i] != planned.plan.files[i].before_fingerprint)
        return core::fail(core::Error::source_conflict("batch source changed after preflight"));
    return {};
  }

  // Lists each file index once, the longest `applied_files` that `write_files` builds from an
  // empty list. For three files that is 0, 1, 2. Measuring this form shows whether later saves
  // will fit, before the batch has begun to write.
  static Receipt largest(Receipt receipt) {
    receipt.applied_files.clear();
    for (size_t i = 0; i < receipt.plan.files.size(); ++i) receipt.applied_files.push_back(i);
    return receipt;
  }
  // Gives two snapshots per file, named by position: file 0 has "0.before" and "0.after".
  // `write_files` and `found` look them up by these names, so the order of the plan's files must
  // not change once they are stored.
  static std::vector<mutation::Snapshot> snapshots(const Planned& planned) {
    std::vector<mutation::Snapshot> out;
    for (size_t i = 0; i < planned.files.size(); ++i) {
      // An adapter without a cap refuses at planning; the bound only keeps what its reader takes.
      const uint64_t bound = snapshot_bound(planned.plan.files[i]).value_or(0);
      out.push_back({fmt::format("{}.before", i), planned.files[i].before.bytes, bound});
      out.push_back({fmt::format("{}.after", i), planned.files[i].after.bytes, bound});
    }
    return out;
  }

  // Describes the stored snapshots by the names and bounds used in `snapshots`, with the
  // fingerprints they must match. Here an adapter without a cap is an error and not a bound of
  // zero.
  static core::Result<std::vector<mutation::SnapshotFile>> snapshot_files(const Plan& plan) {
    std::vector<mutation::SnapshotFile> files;
    for (size_t i = 0; i < plan.files.size(); ++i) {
      const FilePlan& file = plan.files[i];
      KIV_TRY_ASSIGN(uint64_t bound, snapshot_bound(file));
      files.push_back(
          {.name = fmt::format("{}.before", i), .bound = bound, .fingerprint = file.before_fingerprint});
      files.push_back(
          {.name = fmt::format("{}.after", i), .bound = bound, .fingerprint = file.after_fingerprint});
    }
    return files;
  }
  // The files written one by one under the batch's intents, then re-indexed and checked; a batch
  // that changes nothing is only checked in place.
  static mutation::Steps<BatchWriter> steps(const Receipt& receipt) {
    // A changed batch moves from prepared to applied once its files are written, then to completed
    // once the store agrees. The two phases let a recovery continue with indexing alone when the
    // files are already in place.
    static constexpr mutation::Step<BatchWriter> kChanged[] = {
        {mutation::kPhasePrepared, mutation::kPhaseApplied, &write_files},
        {mutation::kPhaseApplied, mutation::kPhaseCompleted, &index_files}};
    // Uses the same write step, which for equal fingerprints only observes the sources and saves.
    // The store needs no refresh, so there is no index step.
    static constexpr mutation::Step<BatchWriter> kUnchanged[] = {
        {mutation::kPhasePrepared, mutation::kPhaseNoChange, &write_files}};
    const std::vector<FilePlan>& files = receipt.plan.files;
    // A single file with differing fingerprints makes the whole batch a changed one.
    const bool unchanged = std::all_of(files.begin(), files.end(), [](const FilePlan& file) {
      return file.before_fingerprint == file.after_fingerprint;
    });
    if (unchanged) return mutation::checked_steps<kUnchanged>();
    return mutation::checked_steps<kChanged>();
  }
  static core::Status write_files(mutation::Run<BatchWriter>& run);
  static core::Status index_files(mutation::Run<BatchWriter>& run);

  static std::vector<std::string> written_sources(const Plan& plan) {
    std::vector<std::string> ids;
    for (const FilePlan& file : plan.files) ids.push_back(file.source.id);
    return ids;
  }
  // Each changed file's change, which the file shows, or a projection since the plan recorded when
  // the file held it: every file there, the batch stands; none, it wrote nothing; else it cannot be
  // told.
  static core::Result<mutation::Found> found(mutation::Run<BatchWriter>& run) {
    const Plan& plan = run.receipt.plan;
    std::vector<mutation::Found> files;
    for (size_t i = 0; i < plan.files.size(); ++i) {
      const FilePlan& file = plan.files[i];
      // With equal texts, the content of the file says nothing about whether the batch ran, so it
      // must not take part in the verdict.
      if (file.before_fingerprint == file.after_fingerprint) continue;
      // The bound and both snapshots are passed along so the file can be compared by content,
      // while the revision from the plan limits which projections count as evidence.
      KIV_TRY_ASSIGN(uint64_t bound, snapshot_bound(file));
      KIV_TRY_ASSIGN(mutation::Found state,
                     mutation::found_in_file(run.store, plan.project_id, plan.project_revision,
                                             {.path = file.path,
                                              .before = run.snapshot(fmt::format("{}.before", i)),
                                              .after = run.snapshot(fmt::format("{}.after", i)),
                                              .after_fingerprint = file.after_fingerprint,
                                              .bound = bound}));
      files.push_back(state);
    }
    return mutation::found_in_files(files);
  }
  // Either sign is enough. The phase covers a batch whose files are all written, and a non-empty
  // list covers one that stopped between files while still in the prepared phase.
  static bool known_written(const Receipt& receipt) {
    return receipt.phase == mutation::kPhaseApplied || !receipt.applied_files.empty();
  }
  // A settled batch writes no more, so its intents hold no source any longer.
  static core::Status released(mutation::Run<BatchWriter>& run) {
    const Plan& plan = run.receipt.plan;
    // The owner is derived again from the recorded request and not stored separately, so it equals
    // the one under which `write_files` took the intents.
    KIV_TRY_ASSIGN(std::string owner, request_identity_hash(plan.project_id, plan.request.request_key));
    return release_source_intents(run.root(), plan.files, owner);
  }
  // The changed files that do not hold their planned text.
  static std::vector<std::string> review_files(const mutation::Run<BatchWriter>& run) {
    std::vector<std::string> named;
    for (const FilePlan& file : run.receipt.plan.files) {
      if (file.before_fingerprint == file.after_fingerprint) continue;
      std::string current;
      if (auto bound = snapshot_bound(file))
        if (auto bytes = read_bounded_batch_file(file.path, *bound))
          current = core::hash::sha256_fingerprint(*bytes);
      // A file that cannot be bounded or read leaves `current` empty and is named as well, so it
      // is brought to attention and not passed over.
      if (current != file.after_fingerprint) named.push_back(run.paths.portable_path(file.path));
    }
    return named;
  }

  static Json view(const Receipt& receipt, bool recorded) { return batch_outcome_view(receipt, recorded); }
  // Reports the state reached even when the write failed. The view carries the error as a pending
  // recovery, and the status is returned beside it so the caller still sees the failure.
  static core::Result<Outcome> written(mutation::Run<BatchWriter>& run, const core::Status& status) {
    Json view = batch_outcome_view(run.receipt, false);
    view["source_write_performed"] = run.progress.source_write_performed;
    view["runtime_write_performed"] = true;
    if (!status) mutation::mark_pending_recovery(view, status.error());
    return Outcome{std::move(view), status};
  }
  // A finished batch drops any intent it left behind.
  static core::Result<Outcome> finished(StoreHandle& store, const mutation::HeldReceipt<Receipt, Plan>& held,
                                        mutation::HeldLocks& locks, const mutation::WriteLocks& needed) {
    // The locks come first, because releasing reads and removes intent files that another writer
    // could otherwise be creating at that moment.
    KIV_TRY(locks.take(held.paths.root(), store, needed));
    KIV_TRY_ASSIGN(std::string owner,
                   mutation::Hooks<BatchWriter>::directory_name(held.receipt.plan.project_id,
                                                                held.receipt.plan.request.request_key));
    // Running this again is harmless to the outcome: an intent that is already gone counts as
    // released.
    KIV_TRY(release_source_intents(held.paths.root(), held.receipt.plan.files, owner));
    return Outcome{batch_outcome_view(held.receipt, true), {}};
  }
  static core::Result<Outcome> inspected(StoreHandle&, const mutation::LocatedProject&,
                                         const mutation::HeldReceipt<Receipt, Plan>& held) {
    Json view = batch_outcome_view(held.receipt, true);
    view["found"] = true;
    view["read_only"] = true;
    // The observation may fail, for example when the manifest has changed. An inspection still has
    // to answer, so the failure becomes a word in the view and not an error.
    SourceObserver observer(held.paths.root(), held.receipt.plan);
    auto observed = observer.observe();
    view["current_sources"] = observed ? Json(classify_file_states(*observed, held.receipt.plan.files))
                                       : Json("unavailable_or_registration_changed");
    return Outcome{std::move(view), {}};
  }

  // The hooks it overrides.
  static constexpr mutation::WriterHooks<BatchWriter> kHooks{.largest = &largest,
                                                             .check_form = &check_form,
                                                             .before_receipt = &before_receipt,
                                                             .snapshot_files = &snapshot_files,
                                                             .finished = &finished,
                                                             .written = &written,
                                                             .written_sources = &written_sources,
                                                             .found = &found,
                                                             .known_written = &known_written,
                                                             .released = &released,
                                                             .review_files = &review_files};
};

// Checks everything first, then takes the intents, then installs the files in plan order and saves
// progress after each. It serves a first write and a recovery alike: a file may be at its before
// or its after text, and any other content stops the batch so that outside edits survive.
core::Status BatchWriter::write_files(mutation::Run<BatchWriter>& run) {
  Receipt& receipt = run.receipt;
  const Plan& plan = receipt.plan;
  const std::vector<FilePlan>& files = plan.files;
  const std::filesystem::path& root = run.root();
  KIV_TRY_ASSIGN(std::string owner, request_identity_hash(plan.project_id, plan.request.request_key));
  // Done before the intents are taken, so an item claimed since the review stops the batch without
  // leaving anything to release.
  for (const std::string& target : plan.archive_targets)
    KIV_TRY(store::work::ensure_work_unoccupied(run.store, plan.project_id, target));
  // One observer serves the whole step. It remembers fingerprints by file state, which keeps the
  // repeated looks below from rereading files that have not changed.
  SourceObserver observer(root, plan);
  auto first = observer.observe();
  if (!first) {
    // A batch stopped by a changed registration or dependency can never be finished; while nothing
    // of it stands in any source, its intents would only block those sources for good.
    if (is_registration_refusal(first.error()) && nothing_applied(plan))
      KIV_TRY(release_source_intents(root, files, owner));
    return core::fail(std::move(first.error()));
  }
  const std::vector<std::string> observed = std::move(*first);

  // Goes over all files before the first is written. If the third of three is read-only or was
  // edited from outside, the first two are still untouched by this run.
  for (size_t i = 0; i < files.size(); ++i) {
    const FilePlan& file = files[i];
    KIV_TRY_ASSIGN(auto pending, store::mutation_apply::pending_apply_for_source(run.store, plan.project_id,
                                                                                 file.source.id));
    if (pending) return core::fail(core::Error::mutation_conflict("source proposal must be recovered first"));
    if (observed[i] != file.before_fingerprint && observed[i] != file.after_fingerprint)
      return core::fail(core::Error::source_conflict("batch recovery preserves external source changes"));
    KIV_TRY_ASSIGN(mutation::TargetMode target, mutation::target_mode(file.path));
    if (target.read_only) return core::fail(core::Error::rule_violation("batch destination is read-only"));
  }

  // On a recovery the intents may already be there under the same owner, which counts as held.
  // Should a later step fail, they stay, so the sources remain reserved until the batch is
  // recovered.
  KIV_TRY(acquire_source_intents(root, files, owner));
  for (size_t i = 0; i < files.size(); ++i) {
    const FilePlan& file = files[i];
    // Nothing is written and the index is not added to `applied_files`, but all sources are still
    // observed, so a batch of unchanged files also notices a change made meanwhile.
    if (file.before_fingerprint == file.after_fingerprint) {
      KIV_TRY_ASSIGN(std::vector<std::string> now, observer.observe());
      KIV_TRY(check_file_states(now, files));
      KIV_TRY(run.save());
      continue;
    }
    // Every file is observed each time, and must be as it was from the first look to the install.
    std::optional<std::vector<std::string>> seen;
    // Each install gets its own baseline in `seen`, as the previous install has changed one of the
    // files.
    KIV_TRY_ASSIGN(
        mutation::FileOutcome written,
        mutation::write_file({.root = root,
                              .target = file.path,
                              .before_fingerprint = file.before_fingerprint,
                              .after_fingerprint = file.after_fingerprint,
                              .before = run.snapshot(fmt::format("{}.before", i)),
                              .after = run.snapshot(fmt::format("{}.after", i)),
                              .words = {.external_change = kAllSourceStates,
                                        .changed = "batch source changed immediately before writing",
                                        .read_only = "batch destination is read-only"},
                              .observe = [&]() -> core::Result<std::optional<std::string>> {
                                // The first call accepts files at either planned text and
                                // remembers the whole list; each later call must find exactly that
                                // list. A file that moves from its before to its after text
                                // between two calls is therefore refused, although either state
                                // alone would be valid.
                                KIV_TRY_ASSIGN(std::vector<std::string> now, observer.observe());
                                if (!seen) {
                                  KIV_TRY(check_file_states(now, files));
                                  seen = now;
                                } else if (now != *seen) {
                                  return core::fail(core::Error::source_conflict(
                                      "batch source changed immediately before writing"));
                                }
                                // All files are compared, but only the fingerprint of the file
                                // being written is handed back.
                                return std::optional<std::string>(now[i]);
                              },
                              .before_install = [&] { return run.check_revision(); }}));
    if (written.wrote) run.progress.source_write_performed = true;
    // A recovery may meet a file that an earlier run has already listed, so the index is added
    // only if it is absent.
    if (std::find(receipt.applied_files.begin(), receipt.applied_files.end(), i) ==
        receipt.applied_files.end())
      receipt.applied_files.push_back(i);
    // Saved before the next file is touched. If the run stops after an install but before this
    // save, the receipt lacks that index; the next run accepts the file at its after text and adds
    // the index then.
    KIV_TRY(run.save());
  }
  return {};
}

// Brings the store up to date with the written files, then checks both sides against the plan: the
// files on disk and the rows in the store. Only when both hold the reviewed fingerprints does the
// step succeed.
core::Status BatchWriter::index_files(mutation::Run<BatchWriter>& run) {
  Receipt& receipt = run.receipt;
  const Plan& plan = receipt.plan;
  const std::vector<FilePlan>& files = plan.files;
  const std::filesystem::path& root = run.root();
  if (before_reindex_for_testing) (*before_reindex_for_testing)();
  KIV_TRY_ASSIGN(core::records::ProjectionSummary summary,
                 mutation::refresh_registered_sources(run.store, root, &run.reads()));
  // Set before the result is judged, so the revision reached is also saved when indexing was
  // incomplete.
  receipt.project_revision = summary.project_revision;
  if (!summary.ok) {
    // The save comes before the failure is returned, as the refresh has already moved the project
    // on and a recovery starts from this receipt.
    KIV_TRY(run.save());
    return core::fail(core::Error::source_stale("batch files were written but indexing requires recovery"));
  }
  // A new observer starts with nothing remembered, so the files are read afresh after the refresh.
  SourceObserver observer(root, plan);
  KIV_TRY_ASSIGN(std::vector<std::string> indexed, observer.observe());
  // Here the before text is no longer accepted: each file must hold its after text, which for an
  // unchanged file is the same as its before text.
  for (size_t i = 0; i < files.size(); ++i)
    if (indexed[i] != files[i].after_fingerprint)
      return core::fail(core::Error::source_conflict("indexed batch source changed"));
  // The file may be right while the store indexed something else, for instance if it changed
  // during the refresh, so the stored row is compared on its own.
  for (const FilePlan& file : files) {
    KIV_TRY_ASSIGN(store::records::Source row,
                   store::sources::find_active_source(run.store, plan.project_id, file.source.id));
    if (row.fingerprint != file.after_fingerprint)
      return core::fail(core::Error::source_conflict("batch projection differs from reviewed content"));
  }
  return {};
}

using Protocol = mutation::Protocol<BatchWriter>;

// The earlier step is saved before this one is installed, so scopes can be nested. The global
// points at the member `step_`, so the object has to stay where it is while it is installed.
ScopedBeforeReindexForTesting::ScopedBeforeReindexForTesting(std::function<void()> step)
    : step_(std::move(step)), previous_(before_reindex_for_testing) {
  before_reindex_for_testing = &step_;
}
// Restores the outer step. Nested objects must end in reverse order and on the thread that made
// them, because the pointer is kept per thread.
ScopedBeforeReindexForTesting::~ScopedBeforeReindexForTesting() {
  before_reindex_for_testing = previous_;
}

// Returns the current fingerprints of the planned files in plan order, so entry i belongs to
// `files[i]`. The manifest is checked first, then the ledgers that were only read, and the files
// last. A failure of an earlier check means no fingerprints are returned at all.
core::Result<std::vector<std::string>> SourceObserver::observe() {
  KIV_TRY_ASSIGN(std::string manifest, batch_manifest_fingerprint(root_));
  if (manifest != plan_.manifest_fingerprint)
    return core::fail(core::Error::source_conflict("batch source registration changed"));
  for (const store::records::Source& observed : plan_.observations) {
    // No planned file is passed, so the source is found through its registration and not through a
    // path from the plan.
    KIV_TRY_ASSIGN(std::string current, fingerprint(observed, nullptr));
    if (current != observed.fingerprint)
      return core::fail(core::Error::source_conflict("a dependency source changed since batch review"));
  }
  std::vector<std::string> fingerprints;
  fingerprints.reserve(plan_.files.size());
  for (const FilePlan& file : plan_.files) {
    KIV_TRY_ASSIGN(std::string current, fingerprint(file.source, &file));
    fingerprints.push_back(std::move(current));
  }
  return fingerprints;
}

// Answers from memory when the file's state is unchanged, and otherwise reads. A planned file has
// a known path, so its first read can already be remembered. An observed ledger has none at first:
// call one reads and learns the path, call two reads and remembers, and call three can answer
// without reading.
core::Result<std::string> SourceObserver::fingerprint(const store::records::Source& source,
                                                      const FilePlan* planned) {
  auto path = paths_.find(source.id);
  // `emplace` keeps an entry that already exists, so the path stored first for a source stays in
  // use.
  if (planned) path = paths_.emplace(source.id, planned->path).first;
  std::optional<struct stat> before;
  if (path != paths_.end()) {
    before = file_status(path->second);
    auto seen = seen_.find(source.id);
    // No user can set a file's change time, so an unchanged identity, size and both times mean
    // unchanged bytes.
    if (before && seen != seen_.end() && seen->second.device == before->st_dev &&
        seen->second.inode == before->st_ino && seen->second.size == before->st_size &&
        seen->second.mtime_ns == nanoseconds(before->st_mtim) &&
        seen->second.ctime_ns == nanoseconds(before->st_ctim))
      return seen->second.fingerprint;
  }
  // Counts actual reads; answers from memory return above and do not reach this.
  ++reads_;
  std::string current;
  if (planned) {
    KIV_TRY_ASSIGN(std::vector<std::string> one, observe_file_plan_fingerprint(root_, {*planned}));
    current = std::move(one.front());
  } else {
    KIV_TRY_ASSIGN(source::proposals::ProposalSource loaded,
                   source::proposals::load_proposal_source(root_, source));
    // Only a source located in a file gets a path. Any other kind keeps no status to compare and
    // is loaded on each call.
    if (const auto* file = std::get_if<source::locator::FileLocator>(&loaded.location))
      paths_[source.id] = file->path.string();
    current = std::move(loaded.snapshot.fingerprint);
  }
  // The old entry goes first, so that when the comparison below fails no outdated fingerprint is
  // left to be returned later.
  seen_.erase(source.id);
  if (before) {
    // The file is remembered only if its state was the same before and after the read. Otherwise
    // the text read might belong to neither state, and a later call would trust it wrongly.
    std::optional<struct stat> after = file_status(paths_[source.id]);
    if (after && same_file_state(*before, *after))
      seen_[source.id] = Seen{.device = after->st_dev,
                              .inode = after->st_ino,
                              .size = after->st_size,
                              .mtime_ns = nanoseconds(after->st_mtim),
                              .ctime_ns = nanoseconds(after->st_ctim),
                              .fingerprint = current};
  }
  return current;
}

// Writes the owner's name into the intent of each lock, and can be repeated after a stop. An
// intent that holds the full name is left as it is, a torn one of this owner is replaced, and one
// of another owner is a conflict. Intents published before a conflict remain, and a recovery of
// the same batch finds them as its own.
core::Status acquire_source_intents(const std::filesystem::path& root, const std::vector<FilePlan>& files,
                                    std::string_view owner) {
  std::vector<std::string> names;
  // All names are collected beforehand because the cleanup of staged files runs once, before the
  // first publish, and covers the whole set.
  for (const std::string& lock : build_lock_names(files)) names.push_back(intent_name(lock));
  bool cleared = false;
  return each_intent(root, files, [&](int area, const std::string& name, bool& changed) -> core::Status {
    KIV_TRY_ASSIGN(std::optional<struct stat> entry, platform::entry_status(area, name));
    if (entry) {
      KIV_TRY_ASSIGN(std::string bytes, read_bounded_batch_file(area, name, kIntentBound));
      // Leaves `changed` unset, so a run that finds all its intents in place causes no flush.
      if (bytes == owner) return {};
      // The locks were taken with this owner's intent, so a torn one found now is its own.
      if (!mutation::intent_is_own(bytes, owner, mutation::TornIntent::Claim))
        return core::fail(core::Error::mutation_conflict("another batch owns the source intent"));
    }
    // Published whole: a writer stopped here leaves a staged file, which the next one removes.
    if (!std::exchange(cleared, true)) KIV_TRY(platform::remove_staged_files_at(area, names));
    // Set before the publish, so the directory is flushed even if the publish fails after it has
    // begun.
    changed = true;
    // Replacement is asked for only where a torn intent was seen. Where there was no entry, one
    // that appears in the meantime must not be overwritten.
    return platform::publish_file_at(area, name, owner,
                                     entry ? platform::Publish::Replace : platform::Publish::NoReplace);
  });
}

// Removes the owner's intents one by one. A missing intent is fine, so a release that stopped
// halfway can simply be run again. An intent of another owner ends the loop with a conflict and
// stays in place, while those already removed stay removed.
core::Status release_source_intents(const std::filesystem::path& root, const std::vector<FilePlan>& files,
                                    std::string_view owner) {
  return each_intent(root, files, [&](int area, const std::string& name, bool& changed) -> core::Status {
    KIV_TRY_ASSIGN(std::optional<struct stat> entry, platform::entry_status(area, name));
    if (!entry) return {};
    KIV_TRY_ASSIGN(std::string bytes, read_bounded_batch_file(area, name, kIntentBound));
    // A torn intent that could be this owner's is accepted too, so a write cut off while
    // publishing does not block its source afterwards.
    if (!mutation::intent_is_own(bytes, owner, mutation::TornIntent::Claim))
      return core::fail(core::Error::mutation_conflict("batch cannot release another owner's intent"));
    changed = true;
    return platform::remove_file_at(area, name);
  });
}

// Adds the batch's own details to the common receipt view. It reads nothing but the receipt, so it
// tells what was recorded and not what the files hold now.
core::Json batch_outcome_view(const Receipt& receipt, bool historical) {
  const Plan& plan = receipt.plan;
  Json view = Protocol::receipt_view(receipt, historical);
  view["actor"] = core::codec::to_json(plan.request.actor);
  view["reason"] = plan.request.reason;
  view["outcomes"] = plan.outcomes;
  view["applied_files"] = receipt.applied_files;
  view["file_total"] = plan.files.size();
  // Files are installed one after another, so readers can see some of them changed and others not
  // yet.
  view["filesystem_atomic"] = false;
  // True while at least one file is listed as written and the batch has not reached a terminal
  // phase. With one of two files written in the prepared phase it is true; once the batch is
  // completed it is false.
  view["partial_apply"] = !receipt.applied_files.empty() && !mutation::Hooks<BatchWriter>::terminal(receipt);
  return view;
}

}  // namespace kiv::runtime::batch

// Generates the operations for this writer in this source file, the only place where `BatchWriter`
// is a complete type.
template struct kiv::runtime::mutation::Operations<
    kiv::runtime::batch::BatchWriter, kiv::runtime::batch::BatchRequest, kiv::runtime::batch::Receipt>;
