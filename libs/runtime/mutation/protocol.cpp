/*
 * Carries a write from its locks to its outcome. Locks are taken in a fixed order, then the
 * snapshots and the receipt are published together as one directory under .kiv/mutations, which
 * recovery reads later. What became of a write is judged from the store first and from the file's
 * text second. A request that cannot go on is either withdrawn, by renaming its directory away, or
 * stopped, by a note inside it. The view functions only fill in JSON for the caller, and the later
 * marks overwrite fields that the earlier ones set.
 */
#include "runtime/mutation/protocol.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "core/codec/record.hpp"
#include "core/error_report.hpp"
#include "core/hash.hpp"
#include "core/ulid.hpp"
#include "platform/directory_files.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "runtime/mutation/text_judge.hpp"
#include "source/access/exact_read.hpp"
#include "source/indexer/source_indexer.hpp"
#include "store/mutation_apply/application.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::mutation {
namespace {

// Points at the step of the innermost live scope on this thread, or is null when there is none.
// Being per thread, a step set by one test thread does not run in another.
thread_local const std::function<void()>* before_write_locks = nullptr;

}  // namespace

// Remembers the step that was set before, so scopes can nest. They must end in reverse order and
// on the thread that made them, or the pointer would outlive its step.
ScopedBeforeWriteLocksForTesting::ScopedBeforeWriteLocksForTesting(std::function<void()> step)
    : step_(std::move(step)), previous_(before_write_locks) {
  before_write_locks = &step_;
}
ScopedBeforeWriteLocksForTesting::~ScopedBeforeWriteLocksForTesting() {
  before_write_locks = previous_;
}
void before_write_locks_for_testing() {
  if (before_write_locks) (*before_write_locks)();
}

core::Status HeldLocks::take_request(const std::filesystem::path& root, const std::string& name) {
  auto guard = check_source_lock(root, name, std::nullopt);
  // A request lock is held only while a write of that request runs: the one that holds it now is
  // still running, and there is nothing to recover until it has ended.
  if (!guard && guard.error().kind == core::ErrorKind::MutationConflict)
    return core::fail(core::Error::mutation_conflict(fmt::format(
        "{}: the write of this request is still running in another process, which holds its lock; wait "
        "until it ends, then inspect its status, and recover it only if that says it is pending",
        source::access::path_label(root / ".kiv" / "mutations" / name))));
  if (!guard) return core::fail(std::move(guard.error()));
  held_.push_back(std::move(*guard));
  return {};
}

// Request locks come first in the caller's order, then the file locks, then the store's transition
// lock. When a lock is refused, those already taken stay in `held_` for as long as this object
// keeps them.
core::Status HeldLocks::take(const std::filesystem::path& root, store::opening::StoreHandle& store,
                             const WriteLocks& locks) {
  for (const std::string& name : locks.requests) KIV_TRY(take_request(root, name));
  std::vector<std::string> files = locks.files;
  // Sorted, so that two writers of files a and b both start with a, instead of each holding the
  // one the other needs. A file named twice is locked once.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  for (const std::string& name : files) {
    KIV_TRY_ASSIGN(SourceLockGuard guard, check_source_lock(root, name, locks.intent, locks.torn));
    held_.push_back(std::move(guard));
  }
  if (locks.source_transition) {
    KIV_TRY_ASSIGN(store::sources::SourceLockGuard transition, store::sources::acquire_source_lock(store));
    transition_ = std::move(transition);
  }
  return {};
}

core::Result<platform::UniqueFd> publish_mutation_directory(
    const std::filesystem::path& root, const std::string& directory, const std::vector<Snapshot>& snapshots,
    std::string_view receipt, std::string_view largest_receipt, uint64_t receipt_bound) {
  // Every size is checked before anything is created, so an oversized write leaves nothing behind.
  // The receipt is held to its bound by `largest_receipt`, not by the text written now, which
  // leaves room for it to grow to that size.
  for (const Snapshot& snapshot : snapshots) KIV_TRY(check_recovery_bound(snapshot.bytes, snapshot.bound));
  KIV_TRY(check_recovery_bound(largest_receipt, receipt_bound));
  KIV_TRY_ASSIGN(PreparingDirectory preparing, prepare_mutation_directory(root));
  for (const Snapshot& snapshot : snapshots)
    KIV_TRY(write_new_file(preparing.fd(), snapshot.name, snapshot.bytes));
  KIV_TRY(write_new_file(preparing.fd(), "receipt.json", receipt));
  // The directory gets its request name only here, after all its files are written, so one found
  // under that name has its snapshots and its receipt.
  return std::move(preparing).publish(directory);
}

core::Result<platform::UniqueFd> open_mutation_directory(const std::filesystem::path& root,
                                                         const std::string& name) {
  return source::access::open_exact_directory(root / ".kiv" / "mutations" / name);
}

core::Result<std::vector<std::string>> request_directories(const std::filesystem::path& root,
                                                           std::string_view prefix) {
  std::vector<std::string> names;
  KIV_TRY_ASSIGN(std::optional<platform::UniqueFd> area, open_runtime_dir_if_present(root));
  // With no runtime directory there are no requests: the answer is an empty list, and nothing is
  // created.
  if (!area) return names;
  KIV_TRY_ASSIGN(std::vector<std::string> entries, platform::entry_names_at(area->get()));
  for (std::string& name : entries) {
    // Only the prefix followed by a SHA-256 in hex counts. A withdrawn directory ends in a ULID
    // instead and is passed over.
    if (!name.starts_with(prefix) || !core::hash::is_sha256_hex(std::string_view(name).substr(prefix.size())))
      continue;
    KIV_TRY_ASSIGN(std::optional<struct stat> entry, platform::entry_status(area->get(), name));
    // An entry that vanished after the listing has no status and is skipped, as is a plain file
    // with a fitting name.
    if (entry && S_ISDIR(entry->st_mode)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// `ok` is true because finding no receipt is an answer, not a failure.
core::Json absent_receipt_view() {
  return core::Json{{"ok", true},
                    {"found", false},
                    {"read_only", true},
                    {"source_write_performed", false},
                    {"runtime_write_performed", false}};
}

core::Status withdraw_directory(const std::filesystem::path& root, const std::string& name) {
  KIV_TRY_ASSIGN(platform::UniqueFd area, open_runtime_dir(root));
  const std::string hidden = std::string(kWithdrawnPrefix) + core::ulid::generate_now();
  // The rename is the withdrawal itself: it frees the request's name in one step. Deleting in
  // place could, if cut short, leave a half-empty directory under that name.
  KIV_TRY(platform::rename_no_replace_at(area.get(), name, area.get(), hidden));
  KIV_TRY(platform::fsync_fd(area.get()));
  // The synced rename already settled the matter, so a failed deletion only leaves a hidden
  // directory and is not reported.
  std::error_code ignored;
  std::filesystem::remove_all(root / ".kiv" / "mutations" / hidden, ignored);
  return {};
}

// Keeps the kind of the cause, so a caller that branches on the kind sees the same error as before
// the withdrawal.
core::Error withdrawn_error(const core::Error& cause, std::string_view noun) {
  return core::Error::with_text(
      cause.kind, fmt::format("{}; the {} wrote nothing and was withdrawn, so its request key is free for a "
                              "new preview",
                              cause.text, noun));
}

void mark_withdrawn(core::Json& view, const core::Error& error) {
  view["ok"] = false;
  view["status"] = "withdrawn";
  view["write_outcome"] = "not_applied";
  view["runtime_write_performed"] = true;
  view["recovery_directory"] = nullptr;
  view["error"] = core::codec::to_json(core::render_report(error));
}

std::string stop_text(const core::Error& cause, std::string_view noun,
                      const std::vector<std::string>& files) {
  std::string named;
  // Joins the names as prose: one gives "a", two give "a and b", three give "a, b and c".
  for (size_t i = 0; i < files.size(); ++i)
    named += (i == 0 ? "" : i + 1 == files.size() ? " and " : ", ") + files[i];
  if (named.empty()) named = "its files";
  return fmt::format(
      "{}; the {} can be neither finished nor withdrawn, so it is stopped for review: inspect {}, and make "
      "any new request under a new key",
      cause.text, noun, named);
}

core::Status publish_stop_note(int directory, std::string_view text) {
  // `NoReplace` keeps the first note: a second stop cannot overwrite the reason already recorded.
  return platform::publish_file_at(directory, std::string(kStopNote), text, platform::Publish::NoReplace);
}

// An empty optional means that the request was not stopped; a note that cannot be read is an
// error, so the two are not confused.
core::Result<std::optional<std::string>> read_stop_note(const std::filesystem::path& root,
                                                        const std::string& name,
                                                        const RecoveryFileMessages& messages) {
  KIV_TRY_ASSIGN(platform::UniqueFd directory, open_mutation_directory(root, name));
  KIV_TRY_ASSIGN(std::optional<struct stat> entry,
                 platform::entry_status(directory.get(), std::string(kStopNote)));
  if (!entry) return std::optional<std::string>{};
  KIV_TRY_ASSIGN(std::string text, read_bounded_recovery_file(directory.get(), std::string(kStopNote),
                                                              kStopNoteBound, messages));
  return std::optional<std::string>{std::move(text)};
}

void mark_stopped(core::Json& view, std::string_view text) {
  view["ok"] = false;
  view["status"] = "requires_review";
  view["write_outcome"] = "stopped";
  view["review"] = std::string(text);
}

void mark_in_progress(core::Json& view) {
  view["ok"] = false;
  view["status"] = "in_progress";
  view["write_outcome"] = "in_progress";
  view["in_progress"] =
      "another process is writing this request now; inspect it again once that has ended, and recover it "
      "only if it is then left pending";
}

core::Status check_sources_free(store::opening::StoreHandle& store, const std::string& project_id,
                                const std::vector<std::string>& sources,
                                const std::optional<std::string>& own) {
  for (const std::string& source : sources) {
    auto pending = store::mutation_apply::pending_apply_for_source(store, project_id, source);
    // A source no longer registered holds no application; the write's own steps refuse it.
    if (!pending && pending.error().kind == core::ErrorKind::NotFound) continue;
    if (!pending) return core::fail(std::move(pending.error()));
    // With `own` set to P1, a pending P1 passes and a pending P2 is refused. Without `own`, any
    // pending application is refused.
    if (*pending && (!own || (*pending)->proposal_id != *own))
      return core::fail(core::Error::mutation_conflict(
          "source has an unfinished application; inspect and recover it first"));
  }
  return {};
}

core::Result<bool> projected_since(store::opening::StoreHandle& store, const std::string& project_id,
                                   const std::string& fingerprint, uint64_t revision) {
  return store::sources::fingerprint_projected_since(store, project_id, fingerprint, revision);
}

core::Result<Found> found_in_file(store::opening::StoreHandle& store, const std::string& project_id,
                                  uint64_t revision, const PlannedFile& file) {
  KIV_TRY_ASSIGN(bool projected,
                 projected_since(store, project_id, std::string(file.after_fingerprint), revision));
  // The store is asked first because its record outlasts the file's text: once the planned text
  // was projected, the change counts as present even if a later write replaced it.
  if (projected) return Found::Present;
  std::optional<std::string> current;
  if (entry_exists(file.path)) {
    static constexpr RecoveryFileMessages kJudged{
        .oversized = "file to judge is not a plain file within its bound",
        .grew = "file to judge grew beyond its bound"};
    auto bytes = read_bounded_recovery_file(file.path, file.bound, kJudged);
    // A failed read says nothing about the change, so it is returned as an error. A file that is
    // not plain or exceeds its bound was seen but cannot be judged, hence Unknown.
    if (!bytes && bytes.error().kind == core::ErrorKind::Io) return core::fail(std::move(bytes.error()));
    if (!bytes) return Found::Unknown;
    current = std::move(*bytes);
  }
  const TextShows shows = judge_text(file.before, file.after, current);
  // The change is tested before the old text, so a text that shows both counts as Present.
  if (shows.change) return Found::Present;
  return shows.before ? Found::Absent : Found::Unknown;
}

// Files must agree: Present with Absent gives Unknown, as does any single Unknown. An empty list
// gives Present, since `all_of` holds for no elements.
Found found_in_files(std::span<const Found> files) {
  const auto all = [&](Found state) {
    return std::all_of(files.begin(), files.end(), [&](Found each) { return each == state; });
  };
  if (all(Found::Present)) return Found::Present;
  return all(Found::Absent) ? Found::Absent : Found::Unknown;
}

core::Json receipt_view(const ReceiptFacts& facts) {
  core::Json view = core::Json::object();
  view["ok"] = facts.terminal;
  view["status"] = facts.terminal ? std::string(facts.phase) : std::string(kPendingRecovery);
  view["phase"] = std::string(facts.phase);
  // A receipt that is not terminal reads as pending whatever its phase, a completed one as
  // "applied", and any other terminal one by the name of its phase.
  view["write_outcome"] = !facts.terminal                  ? std::string(kPendingRecovery)
                          : facts.phase == kPhaseCompleted ? std::string("applied")
                                                           : std::string(facts.phase);
  view["request_key"] = std::string(facts.request_key);
  view["project_id"] = std::string(facts.project_id);
  view["project_revision"] = facts.project_revision;
  view["preview_fingerprint"] = std::string(facts.preview_fingerprint);
  view["already_recorded"] = facts.recorded;
  view["historical_outcome"] = facts.recorded;
  // Reading a receipt writes nothing, so both flags start false; `mark_run` sets them when a run
  // did the work.
  view["source_write_performed"] = false;
  view["runtime_write_performed"] = false;
  if (!facts.directory.empty()) view["recovery_directory"] = ".kiv/mutations/" + std::string(facts.directory);
  return view;
}

core::Json preview_view(uint64_t project_revision, std::string_view fingerprint, core::Json recorded_plan,
                        bool store_written) {
  core::Json view = core::Json::object();
  view["ok"] = true;
  view["status"] = "preview";
  view["requires_accept"] = true;
  view["project_revision"] = project_revision;
  view["preview"] = core::Json{{"fingerprint", std::string(fingerprint)}, {"plan", std::move(recorded_plan)}};
  view["source_write_performed"] = false;
  // Even a preview can write to the store, when its refresh of the sources finds changes.
  view["runtime_write_performed"] = store_written;
  return view;
}

void mark_run(core::Json& view, const Progress& progress, const core::Status& status) {
  view["source_write_performed"] = progress.source_write_performed;
  view["runtime_write_performed"] = true;
  if (progress.index) view["index"] = core::codec::to_json(*progress.index);
  // Comes last, so that a failed run's pending state replaces the `ok`, status and outcome set
  // before.
  if (!status) mark_pending_recovery(view, status.error());
}

// All three must match: the right key with another plan's fingerprint does not bind. Project ids
// are compared in canonical form, the key and the fingerprint exactly.
bool binds(std::string_view plan_project, std::string_view project_id, std::string_view plan_key,
           std::string_view request_key, std::string_view fingerprint, std::string_view plan_fingerprint) {
  return core::ulid::canonical(plan_project) == core::ulid::canonical(project_id) &&
         plan_key == request_key && fingerprint == plan_fingerprint;
}

core::Result<store::sources::ProjectRecord> Planning::refreshed_project(
    std::string_view refusal, std::optional<uint64_t> expected) const {
  KIV_TRY_ASSIGN(core::records::ProjectionSummary refreshed,
                 refresh_registered_sources(store, root(), &reads));
  // An incomplete refresh is refused before the revision is looked at, so a matching revision
  // cannot hide it.
  if (!refreshed.ok) return core::fail(source::indexer::incomplete_refresh_error(refreshed, refusal));
  KIV_TRY_ASSIGN(store::sources::ProjectRecord current,
                 store::sources::find_project_by_id(store, project.project.id));
  // Compared after the refresh, which may itself advance the revision: if 7 is expected and the
  // refresh records an edited source as 8, the caller gets a conflict. The record returned is the
  // new one, not the older one in `project`.
  if (expected && *expected != current.project_revision)
    return core::fail(core::Error::revision_conflict(*expected, current.project_revision));
  return current;
}

}  // namespace kiv::runtime::mutation
