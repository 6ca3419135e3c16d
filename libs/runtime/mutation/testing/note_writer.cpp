/*
 * Fits a one-file text note into the mutation protocol: NoteWriter supplies the types, messages
 * and static hooks, and the public functions at the end forward to Protocol<NoteWriter>. A plan
 * fingerprints the file as found and the requested text; the steps then take a receipt from
 * prepared through applied to completed. The file is read again before the receipt, for the write
 * and before indexing, and compared with the plan's fingerprints, so an outside edit shows up as a
 * conflict. A thread-local hook lets a test act right after planning.
 */
#include "runtime/mutation/testing/note_writer.hpp"

#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/codec/record_layout.hpp"
#include "core/hash.hpp"
#include "runtime/mutation/file_write.hpp"
#include "source/access/exact_read.hpp"

namespace kiv::core::codec {
using runtime::mutation::notes::NotePlan;
using runtime::mutation::notes::NoteReceipt;
using runtime::mutation::notes::NoteRequest;
KIV_RECORD_LAYOUT(NoteRequest, .fields = {field<&R::version>(), field<&R::request_key>(), field<&R::path>(),
                                          field<&R::text>()});
KIV_RECORD_LAYOUT(NotePlan,
                  .fields = {field<&R::version>(), field<&R::project_id, AsUlid>(), field<&R::root>(),
                             field<&R::project_revision>(), field<&R::request>(), field<&R::path>(),
                             field<&R::before_fingerprint>(), field<&R::after_fingerprint>()});
KIV_RECORD_LAYOUT(NoteReceipt, .fields = {field<&R::plan>(), field<&R::fingerprint>(), field<&R::phase>(),
                                          field<&R::project_revision>()});
}  // namespace kiv::core::codec

namespace kiv::runtime::mutation::notes {
namespace {

using core::Json;

// Points at the step inside a live ScopedAfterNotePlanned, null when there is none. Being
// thread-local, it leaves plans made on other threads alone.
thread_local const std::function<void()>* after_planned = nullptr;

// The note's fingerprint as the file holds it now; none without a file.
core::Result<std::optional<std::string>> note_fingerprint(const std::filesystem::path& path) {
  // A missing file is a successful answer of none, kept apart from a file that exists but cannot
  // be read, which is an error.
  if (!entry_exists(path)) return std::optional<std::string>{};
  KIV_TRY_ASSIGN(std::string bytes, read_bounded_recovery_file(path, kNoteBound));
  return std::optional<std::string>{core::hash::sha256_fingerprint(bytes)};
}

// Has static members only: what write_note and index_note need reaches them through the Run, its
// receipt and its snapshots.
struct NoteWriter {
  using Receipt = NoteReceipt;
  using Outcome = Answer;
  struct Planned {
    NotePlan plan;
    // The bytes behind the plan's before_fingerprint, kept for before.txt. Empty both for a new
    // note and for an empty file; only the fingerprint tells these two apart.
    std::string before;
  };

  static constexpr WriterWords kWords{
      .prefix = "note-",
      .noun = "note",
      .not_directory = "note receipt directory must be real",
      .binding = "note receipt differs from its bound project or plan",
      .different_request = "note key already belongs to another note",
      .pending = "note is pending; recover it",
      .not_found = "note receipt",
      .not_accepted = "note accept requires the exact reviewed preview and revision",
      .snapshots_differ = "note snapshots differ from the reviewed plan"};
  static constexpr uint64_t kReceiptBound = kNoteBound;
  static constexpr auto kKeyRule = RequestWriter::Document;
  static constexpr WriterKind kKind = WriterKind::Unlisted;

  // Listed in the order in which steps() passes through them.
  static constexpr std::array<std::string_view, 3> kPhases{kPhasePrepared, kPhaseApplied, kPhaseCompleted};
  // Replaces the two values tied to the folder's present place; resolved() fills them in again
  // from the paths it is given, so a plan in this form still fits after the project folder has
  // moved. The request's own path is relative already and stays as it is.
  static NotePlan portable(NotePlan plan, const ProjectPaths& paths) {
    plan.root = std::string(kPortableRoot);
    plan.path = paths.portable_path(plan.path);
    return plan;
  }
  static NotePlan resolved(NotePlan plan, const ProjectPaths& paths) {
    plan.root = paths.root().string();
    plan.path = paths.path(plan.path);
    return plan;
  }
  static core::Status screen(const NoteRequest& request) {
    // Judges the text of the path without touching the file system: "a/../b" normalizes to "b" and
    // passes, while "a/../../b" becomes "../b" and is refused.
    const std::filesystem::path named(request.path);
    if (request.version != 1 || named.empty() || named.is_absolute() ||
        named.lexically_normal().string().starts_with(".."))
      return core::fail(core::Error::invalid_input("a note needs version 1 and a path inside the project"));
    return {};
  }

  static core::Result<Planned> plan(const Planning& planning, const NoteRequest& request,
                                    std::optional<uint64_t> expected_revision) {
    KIV_TRY_ASSIGN(store::sources::ProjectRecord project,
                   planning.refreshed_project("refresh the sources before a note", expected_revision));
    // Normalized because note_lock hashes this spelling: "a/./b" and "a/b" must end up as one path
    // and so one lock.
    const std::filesystem::path path =
        planning.root() / std::filesystem::path(request.path).lexically_normal();
    Planned planned{.plan = {.version = 1,
                             .project_id = project.id,
                             .root = planning.root().string(),
                             .project_revision = project.project_revision,
                             .request = request,
                             .path = path.string(),
                             .before_fingerprint = std::nullopt,
                             .after_fingerprint = core::hash::sha256_fingerprint(request.text)}};
    if (entry_exists(path)) {
      // The fingerprint is taken from these same bytes, not from a second read, so before.txt and
      // before_fingerprint cannot disagree.
      KIV_TRY_ASSIGN(planned.before, read_bounded_recovery_file(path, kNoteBound));
      planned.plan.before_fingerprint = core::hash::sha256_fingerprint(planned.before);
    }
    // Runs after the file was read, so a change the test makes here is missing from the plan and
    // is left for before_receipt to notice.
    if (after_planned) (*after_planned)();
    return planned;
  }

  static core::Result<Outcome> preview(const Planning&, const Planned& planned, const NotePlan& recorded,
                                       const std::string& fingerprint) {
    // Shows the plan as `recorded`, the form handed in beside the fingerprint, rather than
    // planned.plan.
    return Outcome{
        Json{{"ok", true},
             {"status", "preview"},
             {"project_revision", planned.plan.project_revision},
             {"preview", {{"fingerprint", fingerprint}, {"plan", core::codec::to_json(recorded)}}}},
        {}};
  }
  static WriteLocks write_locks(const NotePlan& plan, const std::string&, const ProjectPaths&, bool) {
    // Keyed by the note's path and not by the request, so two requests with different keys for one
    // note still contend for the same lock.
    return {.files = {note_lock(plan.path)}};
  }
  static core::Status before_receipt(const Planning&, const Planned& planned) {
    // Compares optionals, so a new note passes only while the file is still absent: one created
    // since the plan has a fingerprint where the plan has none, and is a conflict.
    KIV_TRY_ASSIGN(std::optional<std::string> current, note_fingerprint(planned.plan.path));
    if (current != planned.plan.before_fingerprint)
      return core::fail(core::Error::source_conflict(std::string(kWords.not_accepted)));
    return {};
  }
  // These names must match those in snapshot_files and in the run.snapshot calls. before.txt is
  // listed for a new note too, with empty content.
  static std::vector<Snapshot> snapshots(const Planned& planned) {
    return {{"before.txt", planned.before, kNoteBound}, {"after.txt", planned.plan.request.text, kNoteBound}};
  }

  // Only after.txt carries a fingerprint here; before.txt is bounded in size alone.
  static core::Result<std::vector<SnapshotFile>> snapshot_files(const NotePlan& plan) {
    return std::vector<SnapshotFile>{
        {.name = "before.txt", .bound = kNoteBound},
        {.name = "after.txt", .bound = kNoteBound, .fingerprint = plan.after_fingerprint}};
  }
  // The note written, then the sources refreshed.
  static Steps<NoteWriter> steps(const NoteReceipt&) {
    // Each step starts at the phase where the one before it ends, so a receipt at the applied
    // phase has only index_note left. The array is static because a template argument can refer
    // only to an object with static storage.
    static constexpr Step<NoteWriter> kSteps[] = {{kPhasePrepared, kPhaseApplied, &write_note},
                                                  {kPhaseApplied, kPhaseCompleted, &index_note}};
    return checked_steps<kSteps>();
  }
  static core::Status write_note(Run<NoteWriter>& run) {
    const NotePlan& plan = run.receipt.plan;
    // The texts come from the snapshots, not from the request, so the same call serves a recovery,
    // which is given only a key. The two callbacks let write_file look at the note afresh and
    // check the project's revision before it installs.
    KIV_TRY_ASSIGN(FileOutcome file,
                   write_file({.root = run.root(),
                               .target = plan.path,
                               .before_fingerprint = plan.before_fingerprint,
                               .after_fingerprint = plan.after_fingerprint,
                               .before = run.snapshot("before.txt"),
                               .after = run.snapshot("after.txt"),
                               .words = {.external_change = "note recovery keeps an externally changed note",
                                         .changed = "note changed immediately before writing",
                                         .read_only = "note is read-only"},
                               .observe = [&] { return note_fingerprint(plan.path); },
                               .before_install = [&] { return run.check_revision(); }}));
    // Takes write_file's own answer instead of assuming that success means a write.
    run.progress.source_write_performed = file.wrote;
    return {};
  }
  static core::Status index_note(Run<NoteWriter>& run) {
    // Checked before the refresh, so that another person's later edit, or a deleted note, is not
    // taken in as this note's result.
    KIV_TRY_ASSIGN(std::optional<std::string> current, note_fingerprint(run.receipt.plan.path));
    if (current != run.receipt.plan.after_fingerprint)
      return core::fail(core::Error::source_conflict("note recovery keeps an externally changed note"));
    KIV_TRY_ASSIGN(core::records::ProjectionSummary summary, run.refresh());
    // The receipt now holds the revision after the refresh, while its plan keeps the revision it
    // was planned at.
    run.receipt.project_revision = summary.project_revision;
    return {};
  }

  // The planned record is the note's change, as its text shows it.
  static core::Result<Found> found(Run<NoteWriter>& run) {
    const NotePlan& plan = run.receipt.plan;
    std::optional<std::string_view> before;
    // Left unset for a new note: its before.txt is empty, and passing that on would make the note
    // look like a change to an existing empty file.
    if (plan.before_fingerprint) before = run.snapshot("before.txt");
    return found_in_file(run.store, plan.project_id, plan.project_revision,
                         {.path = plan.path,
                          .before = before,
                          .after = run.snapshot("after.txt"),
                          .after_fingerprint = plan.after_fingerprint,
                          .bound = kNoteBound});
  }
  static std::vector<std::string> review_files(const Run<NoteWriter>& run) {
    return {run.paths.portable_path(run.receipt.plan.path)};
  }

  static Json view(const Receipt& receipt, bool recorded) {
    return Protocol<NoteWriter>::receipt_view(receipt, recorded);
  }
  static core::Result<Outcome> inspected(store::opening::StoreHandle&, const LocatedProject&,
                                         const HeldReceipt<Receipt, NotePlan>& held) {
    // The local variable hides the static function of the same name, so the call has to be
    // qualified.
    Json view = NoteWriter::view(held.receipt, true);
    view["found"] = true;
    view["read_only"] = true;
    const NotePlan& plan = held.receipt.plan;
    // A failed read does not fail the inspection; it becomes a word in the view, and the rest of
    // the receipt is still shown.
    auto current = note_fingerprint(plan.path);
    view["current_source"] =
        current ? std::string(file_state_word(*current, plan.before_fingerprint, plan.after_fingerprint))
                : std::string("unavailable_or_registration_changed");
    return Outcome{std::move(view), {}};
  }

  // The hooks it overrides.
  static constexpr WriterHooks<NoteWriter> kHooks{.before_receipt = &before_receipt,
                                                  .snapshot_files = &snapshot_files,
                                                  .found = &found,
                                                  .review_files = &review_files};
};

}  // namespace

// The pointer aims at this object's own member, so the object must stay where it is; the deleted
// copy operations see to that.
ScopedAfterNotePlanned::ScopedAfterNotePlanned(std::function<void()> step) : step_(std::move(step)) {
  after_planned = &step_;
}
// Clears the hook instead of restoring an earlier one, so keep one of these alive at a time on a
// thread, and destroy it on the thread that made it.
ScopedAfterNotePlanned::~ScopedAfterNotePlanned() {
  after_planned = nullptr;
}

// Hashing gives a name of fixed length without separators, however deep the path is; 32 hex digits
// keep 128 bits of the digest.
std::string note_lock(const std::filesystem::path& path) {
  return "note-path-" + core::hash::sha256_hex(path.string()).substr(0, 32) + ".lock";
}

// Gives an empty string when no directory name can be formed, so a caller should test for that
// before joining it to a path.
std::string note_directory(std::string_view project_id, std::string_view request_key) {
  return Hooks<NoteWriter>::directory_name(project_id, request_key).value_or(std::string());
}

core::Result<Answer> preview_note(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                  const NoteRequest& request) {
  return Protocol<NoteWriter>::preview(store, root, request, std::nullopt);
}
core::Result<Answer> accept_note(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                 const NoteRequest& request, const Review& review) {
  return Protocol<NoteWriter>::accept(store, root, request, review);
}
core::Result<Answer> inspect_note(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                  std::string_view request_key) {
  return Protocol<NoteWriter>::inspect(store, root, request_key);
}
// Takes no request: the stored receipt and its snapshots supply the path and the text.
core::Result<Answer> recover_note(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                  std::string_view request_key, uint64_t expected_revision) {
  return Protocol<NoteWriter>::recover(store, root, request_key, expected_revision);
}

}  // namespace kiv::runtime::mutation::notes
