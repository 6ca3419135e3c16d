// The one protocol that carries a reviewed change of a project's own files,
// whichever writer asks for it (work creation, a document change, a batch, an
// organization change, a host save). `Protocol<W>` owns what every writer
// shares, once:
//
// - the request's identity (its mutation directory and request lock, named
//   from the request key by the writer's key rule) and every lock the write
//   takes, all taken before the receipt exists: a lock another writer holds is
//   waited for a bounded time, and when the wait ends the accept is refused
//   with nothing left behind;
// - the replay of a finished request, the refusal of another request under
//   the same key, and of an accept of a pending one;
// - the exact-preview-and-revision accept check;
// - the mutation directory, published whole with its snapshots and the
//   `prepared` receipt; the order of the phases: a run checks the revision
//   once, reads the snapshots back against the plan and walks the writer's
//   steps from the receipt's phase on, advancing the receipt after each (a
//   recover starts at the phase its receipt records); the terminal phases;
// - `inspect` and `recover`: the receipt read back and bound to its project,
//   key and plan, its files named from the project root as it is now (a moved
//   folder changes nothing a receipt holds), the write driven on from
//   whatever the files hold, or settled from them.
//
// A writer `W` gives only what is its own: its records (request, plan,
// receipt) and words, its planning and preview, the locks its plan needs, its
// steps (each file through write_file, its index and its checks), its outcome
// views, and the hooks it overrides (writer_hooks.hpp). docs/ARCHITECTURE.md
// lists what a new writer provides.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/codec/record.hpp"
#include "core/errors.hpp"
#include "core/hash.hpp"
#include "core/json/value.hpp"
#include "core/records/projection_summary.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/mutation/mutation_area.hpp"
#include "runtime/mutation/project_paths.hpp"
#include "runtime/mutation/project_steps.hpp"
#include "runtime/mutation/source_locks.hpp"
#include "runtime/mutation/writer_hooks.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/yaml/document_reads.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_lock.hpp"

namespace kiv::runtime::mutation {

// The phases of a writer that records its files applied before it indexes
// them, and an edit that changes nothing as such.
inline constexpr std::array<std::string_view, 4> kEveryPhase{kPhasePrepared, kPhaseApplied, kPhaseCompleted,
                                                             kPhaseNoChange};

// A writer's fixed words.
struct WriterWords {
  std::string_view prefix;         // of its directory names: "document-"
  std::string_view noun;           // what its texts call one write: "document change"
  std::string_view not_directory;  // RuleViolation: the request's entry is no real directory
  RecoveryFileMessages file = kCreationRecoveryFile;  // the refusals of its bounded reads
  MissingReceipt missing = MissingReceipt::Fails;
  std::string_view binding;            // SourceConflict: the receipt binds another project, key or plan
  std::string_view different_request;  // SourceConflict: the key holds another request
  std::string_view pending;            // MutationConflict: an accept of a key whose write is pending
  bool pending_view = false;           // that refusal comes with the receipt's view
  std::string_view not_found;          // NotFound: a recover of a key that has no receipt
  std::string_view not_accepted;       // SourceConflict: an accept that is not the reviewed preview
  std::string_view snapshots_differ;   // SourceConflict: a snapshot read back is not the plan's
};

// What a recover finds of the record a request planned, once its steps met files that hold neither
// planned text (or a plan that can no longer apply): there (the request's write stood, and another
// write changed the file since), not there, not to be told, or already stopped by the writer's own
// record (a host save's proposal a review ended, say), whose answer stands.
enum class Found : uint8_t { Present, Absent, Unknown, Stopped };

// What an accept repeats of the preview its caller was shown.
struct Review {
  std::optional<std::string> preview;
  std::optional<uint64_t> revision;
};

// What an operation of a writer answers: its view, and a failure it reports
// with that view (a write left pending recovery, say), which its caller
// prints and then fails with.
struct Answer {
  core::Json view;
  core::Status completion;
};

// Why a receipt is answered as it stands.
enum class Recorded : uint8_t { Replay, Recover };

// What a write run did, for its view.
struct Progress {
  bool source_write_performed = false;
  std::optional<core::records::ProjectionSummary> index;
};

// The locks a write of a plan takes after its request lock, all before its receipt: request locks of
// writers it calls (in this order), then the source and path locks (in ascending order, as every
// writer takes them, so two writers never wait on each other crosswise), then the store's
// source-transition lock.
struct WriteLocks {
  std::vector<std::string> requests;
  std::vector<std::string> files;
  std::optional<std::string> intent;  // a batch's owner identity, which its intent files hold
  TornIntent torn = TornIntent::Refuse;
  bool source_transition = false;
};

// The locks one write holds, to its end on every path.
class HeldLocks {
 public:
  core::Status take_request(const std::filesystem::path& root, const std::string& name);
  core::Status take(const std::filesystem::path& root, store::opening::StoreHandle& store,
                    const WriteLocks& locks);
  // The store's source-transition lock, when the write took it.
  const store::sources::SourceLockGuard* transition() const { return transition_ ? &*transition_ : nullptr; }

 private:
  std::vector<SourceLockGuard> held_;
  std::optional<store::sources::SourceLockGuard> transition_;
};

// A receipt as a writer works with it: the record with its plan's names
// resolved at the project root, and the plan as the receipt holds it (the
// text its fingerprint covers), which every later write of the receipt keeps.
template <class Receipt, class Plan>
struct HeldReceipt {
  Receipt receipt;
  Plan recorded;
  ProjectPaths paths;
  // Why the write was stopped for review (its directory's stop note), when it was.
  std::optional<std::string> review = std::nullopt;
};

// A snapshot a mutation directory holds beside its receipt.
struct Snapshot {
  std::string name;
  std::string_view bytes;
  uint64_t bound = 0;
};

// The request's identity in the mutation area.
inline std::string request_lock_name(std::string_view directory) {
  return std::string(directory) + ".lock";
}

// Publishes `<directory>` whole: the snapshots, then the receipt, flushed,
// under a hidden name that then takes the directory's; after checking each
// against its bound (and the receipt at `receipt_bound`), so that nothing is
// started that its own reader would refuse.
core::Result<platform::UniqueFd> publish_mutation_directory(
    const std::filesystem::path& root, const std::string& directory, const std::vector<Snapshot>& snapshots,
    std::string_view receipt, std::string_view largest_receipt, uint64_t receipt_bound);

// The mutation directory `name` opened exactly, relative to the mutation area.
core::Result<platform::UniqueFd> open_mutation_directory(const std::filesystem::path& root,
                                                         const std::string& name);

// The view of a key no receipt was written under.
core::Json absent_receipt_view();

// Settling a recover whose files hold neither planned text, one way for every writer:
//
// - a request whose planned record stands completes;
// - one that wrote nothing gives its key back: its directory is withdrawn (renamed to a hidden
//   name nothing reads, then removed), so a new preview may take the key;
// - one that cannot be told is stopped for review: a stop note beside its receipt says why and
//   names its files, and the key stays spent.
//
// The stop note: published whole, never rewritten.
inline constexpr std::string_view kStopNote = "stopped.txt";
inline constexpr uint64_t kStopNoteBound = 65536;

// Takes the mutation directory `name` away: renamed to a hidden name (kWithdrawnPrefix), which
// nothing reads, then removed. A crash in between leaves only that hidden name, which the next
// writer's prepare sweeps.
core::Status withdraw_directory(const std::filesystem::path& root, const std::string& name);
// `cause` of a write that wrote nothing and was withdrawn, in its words.
core::Error withdrawn_error(const core::Error& cause, std::string_view noun);
// The view of a withdrawn write: `ok` false, status "withdrawn", no directory, and the error's report.
void mark_withdrawn(core::Json& view, const core::Error& error);
// Why a write with `cause` is stopped for review, naming the `files` to review (relative to the
// project root).
std::string stop_text(const core::Error& cause, std::string_view noun, const std::vector<std::string>& files);
// Publishes the stop note `text` in the open mutation directory.
core::Status publish_stop_note(int directory, std::string_view text);
// The stop note of the mutation directory `name`, none without one.
core::Result<std::optional<std::string>> read_stop_note(const std::filesystem::path& root,
                                                        const std::string& name,
                                                        const RecoveryFileMessages& messages);
// The view of a write stopped for review: `ok` false, status "requires_review", write outcome
// "stopped", and the reason as `review`.
void mark_stopped(core::Json& view, std::string_view text);
// The view of a write another process is running now: status and write outcome "in_progress".
void mark_in_progress(core::Json& view);

// MutationConflict "source has an unfinished application; inspect and recover it first" when a
// proposal's application (other than `own`'s) is unfinished on any of `sources`: every writer of a
// source waits for that one to be recovered, and is refused before it records anything.
core::Status check_sources_free(store::opening::StoreHandle& store, const std::string& project_id,
                                const std::vector<std::string>& sources,
                                const std::optional<std::string>& own = std::nullopt);
// Whether a projection recorded some source of the project holding the bytes of `fingerprint` after
// `revision`: how a recover tells that a file it finds changed once held its after text.
core::Result<bool> projected_since(store::opening::StoreHandle& store, const std::string& project_id,
                                   const std::string& fingerprint, uint64_t revision);

// One changed file of a plan as a recover settling it reads it: where it stands and the texts the plan
// carries it between (its snapshots), judged by judge_text (text_judge.hpp).
struct PlannedFile {
  std::filesystem::path path;              // absolute
  std::optional<std::string_view> before;  // none: the plan makes the file
  std::string_view after;
  std::string_view after_fingerprint;
  uint64_t bound = 0;  // the largest file its writer reads
};
// What the file shows of its plan's change now: there when its text shows the change or a projection
// since `revision` recorded the after text (every later write of the file indexed it first); not
// there when it shows the before text and no such projection did; else not to be told (a file that
// cannot be read, say, as too large or no longer a plain file). Io fails, for another recover.
core::Result<Found> found_in_file(store::opening::StoreHandle& store, const std::string& project_id,
                                  uint64_t revision, const PlannedFile& file);
// The request of several files: every file there, it stands; none, it wrote nothing; else it cannot
// be told.
Found found_in_files(std::span<const Found> files);

// The members every outcome view of a receipt shares: `ok`, `status` and
// `write_outcome` (a terminal phase, else "pending_recovery"; "applied" for
// a completed write), the phase, the request, its project and revision, the
// preview fingerprint, whether the receipt was read back (`already_recorded`,
// `historical_outcome`), that this view wrote nothing, and the directory.
struct ReceiptFacts {
  std::string_view phase;
  bool terminal = false;
  std::string_view request_key;
  std::string_view project_id;
  uint64_t project_revision = 0;
  std::string_view preview_fingerprint;
  bool recorded = false;
  std::string_view directory;
};
core::Json receipt_view(const ReceiptFacts& facts);

// The members every preview shares: `ok`, status "preview", `requires_accept`,
// the project revision the accept repeats, `preview` {fingerprint, plan (as
// its receipt will record it)}, no file written, and the store written only
// when the preview's refresh of the sources wrote it.
core::Json preview_view(uint64_t project_revision, std::string_view fingerprint, core::Json recorded_plan,
                        bool store_written);

// A view of a run that wrote: what it did, and, when it failed after the
// receipt, `ok` false, "pending_recovery" and the error's report.
void mark_run(core::Json& view, const Progress& progress, const core::Status& status);

// Whether a receipt's plan binds this project and key, and its fingerprint is its plan's.
bool binds(std::string_view plan_project, std::string_view project_id, std::string_view plan_key,
           std::string_view request_key, std::string_view fingerprint, std::string_view plan_fingerprint);

template <class W>
class Protocol;
template <class W>
class Run;
template <class W>
struct Hooks;

// Tests only: while alive, `step` runs on this thread in every accept after its plan is made and before
// it takes its write locks, so that a test can change a file the plan was made from in between, which
// the accept's checks under the locks must then find. Runs it where one is set.
class ScopedBeforeWriteLocksForTesting {
 public:
  explicit ScopedBeforeWriteLocksForTesting(std::function<void()> step);
  ~ScopedBeforeWriteLocksForTesting();
  ScopedBeforeWriteLocksForTesting(const ScopedBeforeWriteLocksForTesting&) = delete;
  ScopedBeforeWriteLocksForTesting& operator=(const ScopedBeforeWriteLocksForTesting&) = delete;

 private:
  std::function<void()> step_;
  const std::function<void()>* previous_;
};
void before_write_locks_for_testing();

// A writer's plan is its receipt's, and its request the plan's.
template <class Receipt>
using PlanOf = std::remove_cvref_t<decltype(std::declval<Receipt&>().plan)>;
template <class Plan>
using RequestOf = std::remove_cvref_t<decltype(std::declval<Plan&>().request)>;

// What a writer's operations answer: its own `Outcome`, or an Answer.
template <class W>
struct OutcomeOfWriter {
  using type = Answer;
};
template <class W>
requires requires {
  typename W::Outcome;
}
struct OutcomeOfWriter<W> {
  using type = typename W::Outcome;
};
template <class W>
using OutcomeOf = typename OutcomeOfWriter<W>::type;

// One step of a writer's write: it runs while the receipt is at phase `at`; once it has run, the
// protocol advances the receipt to phase `then`. A writer lists its steps in their order in a
// constexpr table, and gives the table a receipt takes (`W::steps(receipt)`) as
// `mutation::checked_steps<kTable>()`; a run walks them from the one that starts at the receipt's
// phase: a recover starts where the receipt stands.
template <class W>
struct Step {
  std::string_view at;
  std::string_view then;
  core::Status (*run)(Run<W>&);
};

// A writer's steps as `checked_steps` gives them, and nothing else does.
template <class W>
class Steps {
 public:
  auto begin() const { return steps_.begin(); }
  auto end() const { return steps_.end(); }

 private:
  template <const auto& kTable>
  friend constexpr auto checked_steps();
  constexpr explicit Steps(std::span<const Step<W>> steps) : steps_(steps) {}
  std::span<const Step<W>> steps_;
};

// The checks of a writer's table of steps, each a class whose name and arguments say, where the check
// fails, which writer, which step (from 0) and which phases.
namespace step_checks {

// A phase as a template argument.
template <size_t N>
struct Phase {
  char text[N + 1] = {};
  constexpr explicit Phase(std::string_view phase) { std::copy_n(phase.data(), N, text); }
};

template <class W, size_t kStep, auto kPhase>
inline constexpr bool kKnown = false;

template <class W, size_t kStep, auto kPhase>
struct APhaseItsWriterDoesNotKnow {
  static_assert(kKnown<W, kStep, kPhase>,
                "a step names a phase that is not among its writer's kPhases, so its receipt would hold a "
                "phase its own reader refuses (the writer, the step and the phase are named above)");
};
template <class W, size_t kStep, auto kAt, auto kBefore>
struct AStepThatDoesNotStartWhereTheOneBeforeItEnded {
  static_assert(kKnown<W, kStep, kAt>,
                "a writer's steps stand out of order: the first starts at prepared, and each after it "
                "where the one before it ended (the writer, the step, its phase and the phase it should "
                "start at are named above)");
};
template <class W, size_t kStep, auto kThen>
struct AStepThatReachesAPhaseAgain {
  static_assert(kKnown<W, kStep, kThen>,
                "a writer's step ends at a phase its steps stood at before (the writer, the step and the "
                "phase are named above)");
};

template <class W>
W* writer_of(const Step<W>&);

template <class W>
constexpr bool known(std::string_view phase) {
  return std::find(W::kPhases.begin(), W::kPhases.end(), phase) != W::kPhases.end();
}

template <const auto& kTable, size_t kStep>
constexpr void check_step() {
  using W = std::remove_pointer_t<decltype(writer_of(kTable[0]))>;
  constexpr Step<W> step = kTable[kStep];
  constexpr std::string_view before = kStep == 0 ? kPhasePrepared : kTable[kStep == 0 ? 0 : kStep - 1].then;
  constexpr bool again = [] {
    for (size_t i = 0; i <= kStep; ++i)
      if (kTable[i].at == step.then) return true;
    return false;
  }();
  if constexpr (!known<W>(step.at)) {
    (void)APhaseItsWriterDoesNotKnow<W, kStep, Phase<step.at.size()>(step.at)>{};
  } else if constexpr (!known<W>(step.then)) {
    (void)APhaseItsWriterDoesNotKnow<W, kStep, Phase<step.then.size()>(step.then)>{};
  } else if constexpr (step.at != before) {
    (void)AStepThatDoesNotStartWhereTheOneBeforeItEnded<W, kStep, Phase<step.at.size()>(step.at),
                                                        Phase<before.size()>(before)>{};
  } else if constexpr (again) {
    (void)AStepThatReachesAPhaseAgain<W, kStep, Phase<step.then.size()>(step.then)>{};
  }
}

}  // namespace step_checks

// The steps of the constexpr table `kTable`, checked as they are given: every phase a step names is one
// of its writer's kPhases, the first step starts at prepared and each after it where the one before it
// ended, and no step ends at a phase its steps stood at before. A table that fails a check does not
// compile, naming the writer, the step and the phase.
template <const auto& kTable>
constexpr auto checked_steps() {
  using W = std::remove_pointer_t<decltype(step_checks::writer_of(kTable[0]))>;
  [&]<size_t... kStep>(std::index_sequence<kStep...>) {
    (step_checks::check_step<kTable, kStep>(), ...);
  }
  (std::make_index_sequence<std::size(kTable)>());
  return Steps<W>(kTable);
}

// A snapshot a run reads back before its steps: its name in the mutation directory, the bound it is
// read within, and the fingerprint the plan gives it (none: whatever it holds).
struct SnapshotFile {
  std::string name;
  uint64_t bound = 0;
  std::optional<std::string> fingerprint;
};

// One run of a write from its receipt on: its store and files, the receipt as
// it stands, the snapshots read back, and the means to save what a step adds to
// the receipt. The phases are the protocol's to move: a save keeps the phase the
// run is at, whatever the receipt's member says.
template <class W>
class Run {
 public:
  using Receipt = typename W::Receipt;
  using Plan = PlanOf<Receipt>;

  Run(store::opening::StoreHandle& store, HeldReceipt<Receipt, Plan>& held, int directory,
      uint64_t expected_revision, bool recovering, const HeldLocks& locks)
      : store(store),
        receipt(held.receipt),
        paths(held.paths),
        directory(directory),
        expected_revision(expected_revision),
        recovering(recovering),
        locks(locks),
        held_(held),
        saved_(held.receipt) {}

  store::opening::StoreHandle& store;
  Receipt& receipt;
  const ProjectPaths& paths;
  const int directory;
  const uint64_t expected_revision;
  const bool recovering;
  const HeldLocks& locks;
  Progress progress;

  const std::filesystem::path& root() const { return paths.root(); }
  // Writes the receipt as it stands, at the phase the run is at, its plan as
  // recorded. A receipt that could not be written goes back to what its file
  // holds, which its view shows.
  core::Status save() {
    receipt.phase = saved_.phase;
    return write_receipt();
  }
  // RevisionConflict unless the project is still at the revision the run was given.
  core::Status check_revision() {
    return check_project_revision(store, Hooks<W>::project_id(receipt.plan), expected_revision);
  }
  // The text of the snapshot `name`, as the run read it back before its steps.
  const std::string& snapshot(const std::string& name) const {
    static const std::string kNone;
    const auto found = snapshots_.find(name);
    return found == snapshots_.end() ? kNone : found->second;
  }
  // The YAML reads of the run's command: its plan's, for the run an accept makes.
  source::yaml::DocumentReads& reads() { return *reads_; }
  // Refreshes every registered source, keeping the summary for the view; under the store's
  // source-transition lock when the write holds it.
  core::Result<core::records::ProjectionSummary> refresh() {
    KIV_TRY_ASSIGN(core::records::ProjectionSummary summary,
                   locks.transition() ? refresh_sources_under(store, root(), *locks.transition(), reads_)
                                      : refresh_registered_sources(store, root(), reads_));
    progress.index = summary;
    return summary;
  }

 private:
  friend class Protocol<W>;
  core::Status advance(std::string_view phase) {
    receipt.phase = std::string(phase);
    return write_receipt();
  }
  core::Status write_receipt() {
    core::Status saved = Protocol<W>::save(directory, held_);
    if (saved)
      saved_ = receipt;
    else
      receipt = saved_;
    return saved;
  }

  HeldReceipt<Receipt, Plan>& held_;
  Receipt saved_;
  source::yaml::DocumentReads own_reads_;
  source::yaml::DocumentReads* reads_ = &own_reads_;
  std::map<std::string, std::string> snapshots_;
  bool revision_checked_ = false;
  bool snapshots_differ_ = false;
};

// What planning sees: the project, its paths, the request's directory name, and the YAML reads
// of the command, which an accept's run goes on with.
struct Planning {
  store::opening::StoreHandle& store;
  const LocatedProject& project;
  const ProjectPaths& paths;
  const std::string& directory;
  source::yaml::DocumentReads& reads;
  bool accept = false;
  const std::filesystem::path& root() const { return paths.root(); }
  // The sources refreshed, an incomplete refresh refused with `refusal`, and
  // the project as it then stands, at `expected` when that is given.
  core::Result<store::sources::ProjectRecord> refreshed_project(std::string_view refusal,
                                                                std::optional<uint64_t> expected) const;
};

// One mutation directory of a writer as a listing of the mutation area finds
// it: the key its receipt names, its phase, whether its write is over (at a
// terminal phase, or stopped for a review), and the error that kept it from
// being read or bound to this project (to the key whose name it bears).
struct ListedReceipt {
  std::string directory;
  std::optional<std::string> request_key;
  std::optional<std::string> phase;
  bool over = false;
  bool running = false;  // its write is running in another process now
  std::optional<core::Error> error;
};

// The operations a writer of one common form (a request, previewed or
// accepted with its reviewed preview and revision) offers its callers,
// declared apart from the writer `W`, which is complete only in its own file:
// that file instantiates them (`template struct Operations<...>`), and its
// header declares that instantiation (`extern template`) and names them.
template <class W, class Request, class Receipt>
struct Operations {
  // Without `accept` the preview (held to `expected_revision` when given);
  // with it the write that repeats the reviewed preview and revision.
  static core::Result<Answer> submit(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                     const Request& request, bool accept,
                                     const std::optional<std::string>& expected_preview,
                                     std::optional<uint64_t> expected_revision);
  static core::Result<Answer> inspect(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                      std::string_view request_key);
  static core::Result<Answer> recover(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                      std::string_view request_key, uint64_t expected_revision);
  static core::Result<std::vector<ListedReceipt>> list(const std::filesystem::path& root,
                                                       std::string_view project_id);
  // The receipt of the key, bound to this project and key, its names read at `root`; none without one.
  static core::Result<std::optional<Receipt>> load(const std::filesystem::path& root,
                                                   std::string_view project_id, std::string_view request_key);
};

// The names of the mutation directories in `root`'s area that start with `prefix` and then name a
// request (64 hexadecimal digits), in name order; none without an area.
core::Result<std::vector<std::string>> request_directories(const std::filesystem::path& root,
                                                           std::string_view prefix);

// The table of the hooks a writer `W` overrides, its `kHooks` (writer_hooks.hpp): one member per hook,
// named as the hook and of its type, none bound unless the writer binds it, by name, in the order
// declared here.
template <class W>
struct WriterHooks {
  using Receipt = typename W::Receipt;
  using Plan = PlanOf<Receipt>;
  using Request = RequestOf<Plan>;
  using Planned = typename W::Planned;
  using Outcome = OutcomeOf<W>;
  using Held = HeldReceipt<Receipt, Plan>;
#define KIV_WRITER_HOOK_MEMBER(name, ...) HookMember<__VA_ARGS__> name{};
  KIV_WRITER_HOOKS(KIV_WRITER_HOOK_MEMBER)
#undef KIV_WRITER_HOOK_MEMBER
};

// Each hook of a writer `W` (writer_hooks.hpp): what the writer's table binds
// it to where it binds it, else the default here. The protocol calls a
// writer's hooks only through these, and a writer calls a default it takes
// the same way.
template <class W>
struct Hooks {
  using Receipt = typename W::Receipt;
  using Plan = PlanOf<Receipt>;
  using Request = RequestOf<Plan>;
  using Planned = typename W::Planned;
  using Outcome = OutcomeOf<W>;
  using Held = HeldReceipt<Receipt, Plan>;

  // Identity. "<prefix><64 hex>", the hex named from the key by the writer's key rule (scoped to the
  // project by every rule but the organization change's, which names it by the key alone).
  static core::Result<std::string> directory_name(std::string_view project_id, std::string_view request_key) {
    if constexpr (hook_bound(W::kHooks.directory_name)) {
      return W::kHooks.directory_name(project_id, request_key);
    } else {
      KIV_TRY_ASSIGN(std::string hash, request_hash(project_id, request_key, W::kKeyRule));
      return std::string(W::kWords.prefix) + hash;
    }
  }
  static std::string_view request_key(const Request& request) {
    if constexpr (hook_bound(W::kHooks.request_key))
      return W::kHooks.request_key(request);
    else
      return request.request_key;
  }
  static const std::string& project_id(const Plan& plan) {
    if constexpr (hook_bound(W::kHooks.project_id))
      return W::kHooks.project_id(plan);
    else
      return plan.project_id;
  }
  static const std::string& recorded_root(const Plan& plan) {
    if constexpr (hook_bound(W::kHooks.recorded_root))
      return W::kHooks.recorded_root(plan);
    else
      return plan.root;
  }
  // Where a receipt keeps the preview fingerprint of its plan.
  static const std::string& receipt_fingerprint(const Receipt& receipt) {
    if constexpr (hook_bound(W::kHooks.receipt_fingerprint))
      return W::kHooks.receipt_fingerprint(receipt);
    else
      return receipt.fingerprint;
  }
  static const Plan& plan_of(const Planned& planned) {
    if constexpr (hook_bound(W::kHooks.plan_of))
      return W::kHooks.plan_of(planned);
    else
      return planned.plan;
  }
  static bool same_request(const Receipt& receipt, const Request& request, const Review& review) {
    if constexpr (hook_bound(W::kHooks.same_request))
      return W::kHooks.same_request(receipt, request, review);
    else
      return receipt.plan.request == request;
  }
  // The receipt's own members beside its plan, phase, revision and fingerprint (none by default).
  static Receipt prepared(const Planned& planned, const Review& review) {
    if constexpr (hook_bound(W::kHooks.prepared))
      return W::kHooks.prepared(planned, review);
    else
      return Receipt{};
  }
  // The receipt at its largest, its own members filled as far as they go.
  static Receipt largest(Receipt receipt) {
    if constexpr (hook_bound(W::kHooks.largest))
      return W::kHooks.largest(std::move(receipt));
    else
      return receipt;
  }
  static void record_fingerprint(Receipt& receipt, const std::string& fingerprint) {
    if constexpr (hook_bound(W::kHooks.record_fingerprint))
      W::kHooks.record_fingerprint(receipt, fingerprint);
    else
      receipt.fingerprint = fingerprint;
  }
  // "sha256:" and the digest of the plan's compact text, as a receipt records it.
  static std::string plan_fingerprint(const Plan& plan) {
    if constexpr (hook_bound(W::kHooks.plan_fingerprint))
      return W::kHooks.plan_fingerprint(plan);
    else
      return core::hash::sha256_fingerprint(core::codec::to_text(plan));
  }

  // Reading a receipt. Whether it may hold `phase` (one of the writer's kPhases).
  static bool known_phase(std::string_view phase) {
    if constexpr (hook_bound(W::kHooks.known_phase))
      return W::kHooks.known_phase(phase);
    else
      return std::find(W::kPhases.begin(), W::kPhases.end(), phase) != W::kPhases.end();
  }
  // A write is over at a terminal phase; a writer's phases name which it reaches.
  static bool terminal(const Receipt& receipt) {
    if constexpr (hook_bound(W::kHooks.terminal))
      return W::kHooks.terminal(receipt);
    else
      return receipt.phase == kPhaseCompleted || receipt.phase == kPhaseNoChange;
  }
  static core::Status check_form(const Receipt& receipt) {
    if constexpr (hook_bound(W::kHooks.check_form))
      return W::kHooks.check_form(receipt);
    else
      return {};
  }
  // The receipt's plan binds this key (and this project, where the key rule names the directory
  // from both), and its fingerprint is its plan's.
  static bool binds(const Receipt& receipt, std::string_view project_id, std::string_view request_key,
                    std::string_view plan_fingerprint) {
    if constexpr (hook_bound(W::kHooks.binds)) {
      return W::kHooks.binds(receipt, project_id, request_key, plan_fingerprint);
    } else {
      const std::string& plan_project = Hooks::project_id(receipt.plan);
      return mutation::binds(key_names_project(W::kKeyRule) ? plan_project : project_id, project_id,
                             receipt.plan.request.request_key, request_key, receipt_fingerprint(receipt),
                             plan_fingerprint);
    }
  }
  static uint64_t new_receipt_bound() {
    if constexpr (hook_bound(W::kHooks.new_receipt_bound))
      return W::kHooks.new_receipt_bound();
    else
      return W::kReceiptBound;
  }
  static std::string not_directory_text(const std::string& name) {
    if constexpr (hook_bound(W::kHooks.not_directory_text))
      return W::kHooks.not_directory_text(name);
    else
      return std::string(W::kWords.not_directory);
  }
  static constexpr bool compact_receipt() { return W::kHooks.compact_receipt; }
  // The receipt as its file holds it, and that file's receipt read back whole from its open
  // directory: by default the receipt holds everything itself. A writer whose plan holds large texts
  // keeps them in files of their own beside the receipt (its `snapshots`, written once), so that each
  // save of the receipt writes the small rest alone.
  static Receipt file_form(Receipt receipt) {
    if constexpr (hook_bound(W::kHooks.file_form))
      return W::kHooks.file_form(std::move(receipt));
    else
      return receipt;
  }
  static core::Status attached(Receipt& receipt, int directory) {
    if constexpr (hook_bound(W::kHooks.attached)) {
      return W::kHooks.attached(receipt, directory);
    } else {
      (void)receipt;
      (void)directory;
      return {};
    }
  }

  // Accepting. The exact reviewed preview and a revision (which planning held the project to).
  static core::Status check_accept(const Planned& planned, const std::string& fingerprint,
                                   const Review& review, const Request& request) {
    if constexpr (hook_bound(W::kHooks.check_accept)) {
      return W::kHooks.check_accept(planned, fingerprint, review, request);
    } else {
      if (!review.preview || *review.preview != fingerprint || !review.revision)
        return core::fail(core::Error::source_conflict(std::string(W::kWords.not_accepted)));
      return {};
    }
  }
  static uint64_t accepted_revision(const Planned& planned, const Review& review) {
    if constexpr (hook_bound(W::kHooks.accepted_revision))
      return W::kHooks.accepted_revision(planned, review);
    else
      return review.revision.value_or(0);
  }
  // What the writer checks again once its locks are held (nothing by default).
  static core::Status before_receipt(const Planning& planning, const Planned& planned) {
    if constexpr (hook_bound(W::kHooks.before_receipt))
      return W::kHooks.before_receipt(planning, planned);
    else
      return {};
  }
  static core::Status before_recover(store::opening::StoreHandle& store, const LocatedProject& located,
                                     const Held& held, uint64_t expected_revision) {
    if constexpr (hook_bound(W::kHooks.before_recover))
      return W::kHooks.before_recover(store, located, held, expected_revision);
    else
      return {};
  }
  // The snapshots a run reads back before its steps (none by default).
  static core::Result<std::vector<SnapshotFile>> snapshot_files(const Plan& plan) {
    if constexpr (hook_bound(W::kHooks.snapshot_files))
      return W::kHooks.snapshot_files(plan);
    else
      return std::vector<SnapshotFile>{};
  }

  // Answers.
  static core::Result<Outcome> absent() {
    if constexpr (hook_bound(W::kHooks.absent))
      return W::kHooks.absent();
    else
      return Answer{absent_receipt_view(), {}};
  }
  static core::Result<Outcome> recorded(store::opening::StoreHandle& store, const Held& held, Recorded why) {
    if constexpr (hook_bound(W::kHooks.recorded))
      return W::kHooks.recorded(store, held, why);
    else
      return Answer{W::view(held.receipt, true), {}};
  }
  static core::Result<Outcome> refused(const Held& held, core::Error pending) {
    if constexpr (hook_bound(W::kHooks.refused))
      return W::kHooks.refused(held, std::move(pending));
    else
      return Answer{W::view(held.receipt, true), core::fail(std::move(pending))};
  }
  static core::Result<Outcome> finished(store::opening::StoreHandle& store, const Held& held,
                                        HeldLocks& locks, const WriteLocks& needed) {
    if constexpr (hook_bound(W::kHooks.finished))
      return W::kHooks.finished(store, held, locks, needed);
    else
      return recorded(store, held, Recorded::Recover);
  }
  static core::Result<Outcome> written(Run<W>& run, const core::Status& status) {
    if constexpr (hook_bound(W::kHooks.written)) {
      return W::kHooks.written(run, status);
    } else {
      core::Json view = W::view(run.receipt, false);
      mark_run(view, run.progress, status);
      return Answer{std::move(view), status};
    }
  }

  // The sources a plan writes, which must have no other write's unfinished application (none by
  // default), and the proposal whose application is the write's own.
  static std::vector<std::string> written_sources(const Plan& plan) {
    if constexpr (hook_bound(W::kHooks.written_sources))
      return W::kHooks.written_sources(plan);
    else
      return {};
  }
  static std::optional<std::string> own_proposal(const Receipt& receipt) {
    if constexpr (hook_bound(W::kHooks.own_proposal))
      return W::kHooks.own_proposal(receipt);
    else
      return std::nullopt;
  }
  // A write the writer itself stopped for review (its own record says so); none by default.
  static bool stopped(const Receipt& receipt) {
    if constexpr (hook_bound(W::kHooks.stopped))
      return W::kHooks.stopped(receipt);
    else
      return false;
  }

  // Settling a recover that met files holding neither planned text. What the writer finds of its
  // planned record (once the sources are refreshed); a writer that cannot tell stops for review.
  static core::Result<Found> found(Run<W>& run) {
    if constexpr (hook_bound(W::kHooks.found))
      return W::kHooks.found(run);
    else
      return Found::Unknown;
  }
  // Whether the receipt says the request wrote its files (which a missing record then contradicts).
  static bool known_written(const Receipt& receipt) {
    if constexpr (hook_bound(W::kHooks.known_written))
      return W::kHooks.known_written(receipt);
    else
      return receipt.phase == kPhaseApplied;
  }
  // The receipt's own members of a request found complete, before it is recorded `completed`.
  static core::Status settled(Run<W>& run) {
    if constexpr (hook_bound(W::kHooks.settled))
      return W::kHooks.settled(run);
    else
      return {};
  }
  // What a write lets go of once it is over, whichever way it ended (nothing by default).
  static core::Status released(Run<W>& run) {
    if constexpr (hook_bound(W::kHooks.released))
      return W::kHooks.released(run);
    else
      return {};
  }
  // The files a review of a stopped request looks at, relative to the project root.
  static std::vector<std::string> review_files(const Run<W>& run) {
    if constexpr (hook_bound(W::kHooks.review_files))
      return W::kHooks.review_files(run);
    else
      return {};
  }

  // The answers of a settled request: withdrawn (the failure is its cause in withdrawn words),
  // stopped by this run, or found stopped.
  static core::Result<Outcome> withdrawn(Run<W>& run, core::Error error) {
    if constexpr (hook_bound(W::kHooks.withdrawn)) {
      return W::kHooks.withdrawn(run, std::move(error));
    } else {
      core::Json view = W::view(run.receipt, false);
      mark_withdrawn(view, error);
      return Answer{std::move(view), core::fail(std::move(error))};
    }
  }
  static core::Result<Outcome> stopped_run(Run<W>& run, const std::string& text) {
    if constexpr (hook_bound(W::kHooks.stopped_run)) {
      return W::kHooks.stopped_run(run, text);
    } else {
      core::Json view = W::view(run.receipt, false);
      mark_run(view, run.progress, {});
      mark_stopped(view, text);
      return Answer{std::move(view), core::fail(core::Error::source_conflict(text))};
    }
  }
  static core::Result<Outcome> stopped_recorded(const Held& held, const std::string& text) {
    if constexpr (hook_bound(W::kHooks.stopped_recorded)) {
      return W::kHooks.stopped_recorded(held, text);
    } else {
      core::Json view = W::view(held.receipt, true);
      mark_stopped(view, text);
      return Answer{std::move(view), core::fail(core::Error::source_conflict(text))};
    }
  }
  // An inspected outcome of a write stopped for review, or running in another process now.
  static void mark_review(Outcome& outcome, const std::string& text) {
    if constexpr (hook_bound(W::kHooks.mark_review))
      W::kHooks.mark_review(outcome, text);
    else
      mark_stopped(outcome.view, text);
  }
  static void mark_running(Outcome& outcome) {
    if constexpr (hook_bound(W::kHooks.mark_running))
      W::kHooks.mark_running(outcome);
    else
      mark_in_progress(outcome.view);
  }
};

template <class W>
class Protocol {
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(W::kHooks)>, WriterHooks<W>>,
                "a writer binds the hooks it overrides in its table: static constexpr WriterHooks<W> kHooks");
  // A member of the writer named as a hook is one it meant as that hook: its table binds it, or the
  // protocol would take the hook's default in silence.
#define KIV_WRITER_HOOK_NAME_IN_TABLE(name, ...)                    \
  static_assert(!hook_names::name<W> || hook_bound(W::kHooks.name), \
                "the writer has a member named as the hook " #name  \
                ", which its kHooks leaves "                        \
                "unbound: bind it as ." #name " (or rename the member)");
  KIV_WRITER_HOOKS(KIV_WRITER_HOOK_NAME_IN_TABLE)
#undef KIV_WRITER_HOOK_NAME_IN_TABLE
  static_assert(std::is_same_v<std::remove_cvref_t<decltype(W::kKind)>, WriterKind>,
                "a writer declares which writer it is (kKind)");
  static_assert(std::is_same_v<decltype(W::steps(std::declval<const typename W::Receipt&>())), Steps<W>>,
                "a writer gives its steps as mutation::checked_steps<its table>()");

 public:
  using H = Hooks<W>;
  using Receipt = typename W::Receipt;
  using Plan = PlanOf<Receipt>;
  using Request = RequestOf<Plan>;
  using Planned = typename W::Planned;
  using Outcome = OutcomeOf<W>;
  using Held = HeldReceipt<Receipt, Plan>;

  // The preview: the plan and its fingerprint, written nowhere. A key
  // already recorded answers with its recorded outcome.
  static core::Result<Outcome> preview(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                       const Request& request, std::optional<uint64_t> expected_revision) {
    const Review review{.revision = expected_revision};
    KIV_TRY_ASSIGN(Opened opened, open(store, root, request, review, false));
    if (opened.answer) return std::move(*opened.answer);
    const Planning planning = opened.planning(store, false);
    KIV_TRY_ASSIGN(Planned planned, W::plan(planning, request, expected_revision));
    const Plan recorded = W::portable(H::plan_of(planned), opened.paths);
    return W::preview(planning, planned, recorded, H::plan_fingerprint(recorded));
  }

  // The write `review` repeats the preview of. A key already recorded
  // answers with its recorded outcome.
  //
  // The plan is made before the write's locks are taken (they follow from
  // it); once they are held the project must still be at the plan's revision
  // and its files as planned (before_receipt), and its sources free of any
  // other write's unfinished application, so a writer that held a lock and
  // changed something meanwhile leaves this accept refused with nothing
  // written. That revision check is the run's one.
  static core::Result<Outcome> accept(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                      const Request& request, const Review& review) {
    KIV_TRY_ASSIGN(Opened opened, open(store, root, request, review, true));
    if (opened.answer) return std::move(*opened.answer);
    const ProjectPaths& paths = opened.paths;
    const Planning planning = opened.planning(store, true);
    KIV_TRY_ASSIGN(Planned planned, W::plan(planning, request, review.revision));
    Plan recorded = W::portable(H::plan_of(planned), paths);
    const std::string fingerprint = H::plan_fingerprint(recorded);
    KIV_TRY(H::check_accept(planned, fingerprint, review, request));
    before_write_locks_for_testing();
    KIV_TRY(opened.locks.take(paths.root(), store,
                              W::write_locks(H::plan_of(planned), opened.name, paths, false)));
    // Under the locks, the store and the files are still those the plan was made from.
    const uint64_t revision = H::accepted_revision(planned, review);
    KIV_TRY(check_project_revision(store, opened.located.project.id, revision));
    KIV_TRY(H::before_receipt(planning, planned));
    KIV_TRY(check_sources_free(store, opened.located.project.id, H::written_sources(H::plan_of(planned))));

    Held held{.receipt = H::prepared(planned, review), .recorded = std::move(recorded), .paths = paths};
    held.receipt.plan = H::plan_of(planned);
    H::record_fingerprint(held.receipt, fingerprint);
    held.receipt.phase = std::string(kPhasePrepared);
    held.receipt.project_revision = revision;
    const std::string text = text_of(held, held.receipt);
    Receipt largest = H::largest(held.receipt);
    largest.phase = std::string(kPhaseCompleted);  // as long as any phase word
    largest.project_revision = std::numeric_limits<uint64_t>::max();
    KIV_TRY_ASSIGN(platform::UniqueFd directory,
                   publish_mutation_directory(paths.root(), opened.name, W::snapshots(planned), text,
                                              text_of(held, std::move(largest)), H::new_receipt_bound()));
    Run<W> run(store, held, directory.get(), revision, false, opened.locks);
    run.revision_checked_ = true;
    run.reads_ = &opened.reads;
    const core::Status written = walk(run);
    return H::written(run, written);
  }

  // The receipt as it stands and how the files relate to it; no lock, no write.
  static core::Result<Outcome> inspect(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                       std::string_view request_key) {
    KIV_TRY_ASSIGN(LocatedProject located, locate_project(store, root));
    const std::filesystem::path canonical(located.root);
    KIV_TRY_ASSIGN(std::optional<Held> held, load(canonical, located.project.id, request_key));
    if (!held) return H::absent();
    KIV_TRY_ASSIGN(Outcome outcome, W::inspected(store, located, *held));
    if (held->review) {
      H::mark_review(outcome, *held->review);
    } else if (!H::terminal(held->receipt) && !H::stopped(held->receipt)) {
      KIV_TRY_ASSIGN(std::string name, H::directory_name(located.project.id, request_key));
      if (lock_held_elsewhere(canonical, request_lock_name(name))) H::mark_running(outcome);
    }
    return outcome;
  }

  // Drives a pending write on at the revision the caller observes now, from the phase its receipt
  // records; a finished one answers as it stands.
  static core::Result<Outcome> recover(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                       std::string_view request_key, uint64_t expected_revision) {
    KIV_TRY_ASSIGN(LocatedProject located, locate_project(store, root));
    KIV_TRY_ASSIGN(std::string name, H::directory_name(located.project.id, request_key));
    const std::filesystem::path canonical(located.root);
    HeldLocks locks;
    KIV_TRY(locks.take_request(canonical, request_lock_name(name)));
    KIV_TRY_ASSIGN(std::optional<Held> held, load(canonical, located.project.id, request_key));
    if (!held) return core::fail(core::Error::not_found(std::string(W::kWords.not_found)));
    KIV_TRY(H::before_recover(store, located, *held, expected_revision));
    const WriteLocks needed = W::write_locks(held->receipt.plan, name, held->paths, true);
    if (H::terminal(held->receipt)) return H::finished(store, *held, locks, needed);
    KIV_TRY(locks.take(canonical, store, needed));
    if (held->review) {
      // Stopped for review: what a run stopped on the way there left held, it lets go of now. The
      // answer names the store's revision of now, as the recover that stopped it did.
      KIV_TRY_ASSIGN(platform::UniqueFd directory, open_mutation_directory(canonical, name));
      Run<W> run(store, *held, directory.get(), expected_revision, true, locks);
      KIV_TRY(H::released(run));
      held->receipt.project_revision = located.project.project_revision;
      return H::stopped_recorded(*held, *held->review);
    }
    KIV_TRY(check_sources_free(store, located.project.id, H::written_sources(held->receipt.plan),
                               H::own_proposal(held->receipt)));
    KIV_TRY_ASSIGN(platform::UniqueFd directory, open_mutation_directory(canonical, name));
    Run<W> run(store, *held, directory.get(), expected_revision, true, locks);
    const core::Status written = walk(run);
    // A plan that can no longer apply as reviewed is settled from what its files and the store hold.
    if (!written && written.error().kind == core::ErrorKind::SourceConflict && !run.snapshots_differ_)
      return settle(run, name, written.error());
    return H::written(run, written);
  }

  // The receipt of `request_key`, bound to this project and key, its plan
  // resolved at `root`; none when the key has no directory.
  static core::Result<std::optional<Held>> load(const std::filesystem::path& root,
                                                std::string_view project_id, std::string_view request_key) {
    KIV_TRY_ASSIGN(std::string name, H::directory_name(project_id, request_key));
    KIV_TRY_ASSIGN(std::optional<std::string> text, read_receipt_text(root, name));
    if (!text) return std::optional<Held>{};
    KIV_TRY_ASSIGN(Held held, bind(root, name, *text, project_id, request_key));
    KIV_TRY_ASSIGN(held.review, read_stop_note(root, name, W::kWords.file));
    return std::optional<Held>{std::move(held)};
  }

  // A receipt's text read as this writer's and bound to `project_id` and
  // `request_key` (checked as W checks its form, then its binding).
  static core::Result<Held> bind(const std::filesystem::path& root, const std::string& name,
                                 std::string_view text, std::string_view project_id,
                                 std::string_view request_key) {
    auto read = core::codec::read_text<Receipt>(text);
    if (!read) return core::fail(core::Error::json(read.error().text));
    Receipt receipt = std::move(*read);
    if constexpr (hook_bound(W::kHooks.attached)) {
      KIV_TRY_ASSIGN(platform::UniqueFd directory, open_mutation_directory(root, name));
      KIV_TRY(H::attached(receipt, directory.get()));
    }
    KIV_TRY(H::check_form(receipt));
    const Plan& plan = receipt.plan;
    const std::string recorded_root = H::recorded_root(plan);
    const bool root_form =
        recorded_root == kPortableRoot || std::filesystem::path(recorded_root).is_absolute();
    if (!root_form || !H::known_phase(receipt.phase) ||
        !H::binds(receipt, project_id, request_key, H::plan_fingerprint(plan)))
      return core::fail(core::Error::source_conflict(std::string(W::kWords.binding)));
    ProjectPaths paths(root, recorded_root);
    Plan recorded = plan;
    receipt.plan = W::resolved(plan, paths);
    return Held{.receipt = std::move(receipt), .recorded = std::move(recorded), .paths = std::move(paths)};
  }

  // The members every outcome view of a receipt shares (mutation::receipt_view).
  static core::Json receipt_view(const Receipt& receipt, bool recorded) {
    const Plan& plan = receipt.plan;
    auto name = H::directory_name(H::project_id(plan), plan.request.request_key);
    return mutation::receipt_view({.phase = receipt.phase,
                                   .terminal = H::terminal(receipt),
                                   .request_key = plan.request.request_key,
                                   .project_id = H::project_id(plan),
                                   .project_revision = receipt.project_revision,
                                   .preview_fingerprint = H::receipt_fingerprint(receipt),
                                   .recorded = recorded,
                                   .directory = name ? *name : std::string()});
  }

  // Every directory of this writer in `root`'s mutation area.
  static core::Result<std::vector<ListedReceipt>> list(const std::filesystem::path& root,
                                                       std::string_view project_id) {
    KIV_TRY_ASSIGN(std::vector<std::string> names, request_directories(root, W::kWords.prefix));
    std::vector<ListedReceipt> listed;
    for (std::string& name : names) {
      ListedReceipt entry{.directory = std::move(name)};
      auto read = read_receipt_text(root, entry.directory);
      // A writer that takes a directory without its receipt for none has nothing there.
      if (read && !*read) continue;
      std::optional<Receipt> parsed;
      if (read && *read) {
        if (auto receipt = core::codec::read_text<Receipt>(**read)) parsed = std::move(*receipt);
      }
      if (parsed) {
        entry.request_key = parsed->plan.request.request_key;
        entry.phase = parsed->phase;
        entry.over = H::terminal(*parsed);
      }
      core::Result<Held> held = [&]() -> core::Result<Held> {
        if (!read) return core::fail(read.error());
        if (!*read || !parsed)
          return core::fail(core::Error::source_conflict(std::string(W::kWords.binding)));
        KIV_TRY_ASSIGN(std::string named, H::directory_name(project_id, *entry.request_key));
        if (named != entry.directory)
          return core::fail(core::Error::source_conflict(std::string(W::kWords.binding)));
        return bind(root, entry.directory, **read, project_id, *entry.request_key);
      }();
      if (!held) {
        entry.error = std::move(held.error());
      } else {
        auto review = read_stop_note(root, entry.directory, W::kWords.file);
        if (!review) entry.error = std::move(review.error());
        entry.over = entry.over || H::stopped(held->receipt) || (review && *review);
        entry.running = !entry.over && lock_held_elsewhere(root, request_lock_name(entry.directory));
      }
      listed.push_back(std::move(entry));
    }
    return listed;
  }

  // Writes the receipt into its open directory, its plan as recorded.
  static core::Status save(int directory, const Held& held) {
    const std::string text = text_of(held, held.receipt);
    KIV_TRY(check_recovery_bound(text, W::kReceiptBound));
    return replace_receipt(directory, text);
  }

 private:
  static core::Result<std::optional<std::string>> read_receipt_text(const std::filesystem::path& root,
                                                                    const std::string& name) {
    return read_mutation_receipt(
        root, name, W::kReceiptBound,
        {.not_directory = H::not_directory_text(name), .file = W::kWords.file, .missing = W::kWords.missing});
  }

  // The write from the receipt's phase on: the revision checked (once a run, where the accept did not
  // just check it under its locks), the snapshots read back and held to their plan, then each step
  // from the one that starts at the receipt's phase, the receipt advanced after each; at the end,
  // what the write lets go of.
  static core::Status walk(Run<W>& run) {
    const auto steps = W::steps(run.receipt);
    auto step =
        std::find_if(steps.begin(), steps.end(), [&](const Step<W>& s) { return s.at == run.receipt.phase; });
    if (step == steps.end())
      return core::fail(core::Error::invalid_transition(
          fmt::format("the {} has no step from phase {}", W::kWords.noun, run.receipt.phase)));
    if (!run.revision_checked_) KIV_TRY(run.check_revision());
    run.revision_checked_ = true;
    KIV_TRY_ASSIGN(std::vector<SnapshotFile> files, H::snapshot_files(run.receipt.plan));
    for (const SnapshotFile& file : files) {
      KIV_TRY_ASSIGN(std::string text,
                     read_bounded_recovery_file(run.directory, file.name, file.bound, W::kWords.file));
      if (file.fingerprint && core::hash::sha256_fingerprint(text) != *file.fingerprint) {
        run.snapshots_differ_ = true;
        return core::fail(core::Error::source_conflict(std::string(W::kWords.snapshots_differ)));
      }
      run.snapshots_.insert_or_assign(file.name, std::move(text));
    }
    for (; step != steps.end(); ++step) {
      KIV_TRY(step->run(run));
      KIV_TRY(run.advance(step->then));
    }
    return H::released(run);
  }

  // A request opened for a preview or an accept: its project, names and
  // locks, or the answer its key already has.
  struct Opened {
    LocatedProject located;
    std::string name;
    ProjectPaths paths;
    HeldLocks locks;
    std::optional<core::Result<Outcome>> answer;
    source::yaml::DocumentReads reads;
    Planning planning(store::opening::StoreHandle& store, bool accept) {
      return Planning{.store = store,
                      .project = located,
                      .paths = paths,
                      .directory = name,
                      .reads = reads,
                      .accept = accept};
    }
  };
  static core::Result<Opened> open(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                   const Request& request, const Review& review, bool accept) {
    KIV_TRY(W::screen(request));
    KIV_TRY_ASSIGN(LocatedProject located, locate_project(store, root));
    const std::string_view key = H::request_key(request);
    KIV_TRY_ASSIGN(std::string name, H::directory_name(located.project.id, key));
    Opened opened{.located = located,
                  .name = std::move(name),
                  .paths = ProjectPaths(std::filesystem::path(located.root)),
                  .locks = {},
                  .answer = std::nullopt};
    if (accept) KIV_TRY(opened.locks.take_request(opened.paths.root(), request_lock_name(opened.name)));
    KIV_TRY_ASSIGN(std::optional<Held> existing, load(opened.paths.root(), located.project.id, key));
    if (!existing) return opened;
    if (!H::same_request(existing->receipt, request, review))
      return core::fail(core::Error::source_conflict(std::string(W::kWords.different_request)));
    if (existing->review) {
      core::Error stopped = core::Error::source_conflict(*existing->review);
      if constexpr (W::kWords.pending_view)
        opened.answer = H::refused(*existing, std::move(stopped));
      else
        return core::fail(std::move(stopped));
    } else if (H::terminal(existing->receipt)) {
      opened.answer = H::recorded(store, *existing, Recorded::Replay);
    } else {
      core::Error pending = core::Error::mutation_conflict(std::string(W::kWords.pending));
      if constexpr (W::kWords.pending_view)
        opened.answer = H::refused(*existing, std::move(pending));
      else
        return core::fail(std::move(pending));
    }
    return opened;
  }

  // A recover whose steps failed with `cause` because its files hold neither planned text (or its
  // plan can no longer apply): what the request did is decided from what the files and the store
  // hold now. Its planned record found there completes it; found missing, with no sign that the
  // request wrote, it wrote nothing and is withdrawn, giving its key back; anything else is stopped
  // for review. A file another writer changed is never written. A step that fails on the way
  // leaves the request pending, with that failure, for another recover.
  static core::Result<Outcome> settle(Run<W>& run, const std::string& name, const core::Error& cause) {
    // A writer that stopped its write itself has answered already.
    if (H::stopped(run.receipt)) return H::written(run, core::fail(cause));
    auto summary = run.refresh();
    if (!summary) return H::written(run, core::fail(std::move(summary.error())));
    auto found = H::found(run);
    if (!found) return H::written(run, core::fail(std::move(found.error())));
    Found state = *found;
    if (state == Found::Stopped) return H::written(run, core::fail(cause));
    if (state == Found::Absent && H::known_written(run.receipt)) state = Found::Unknown;
    if (state == Found::Present && !summary->ok)
      return H::written(run, core::fail(source::indexer::incomplete_refresh_error(
                                 *summary, fmt::format("the {} stands in its files, but the sources do not "
                                                       "all index; fix what the refresh reports, then "
                                                       "recover it again",
                                                       W::kWords.noun))));
    // However it settles, its answer names the store as it stands now, which the next request starts
    // from (a stopped or withdrawn request's receipt on disk keeps the revision it was written at).
    run.receipt.project_revision = summary->project_revision;
    if (state == Found::Present) {
      core::Status done = H::settled(run);
      if (done) done = run.advance(kPhaseCompleted);
      if (done) done = H::released(run);
      return H::written(run, done);
    }
    if (state == Found::Absent) {
      core::Status withdrawn = H::released(run);
      if (withdrawn) withdrawn = withdraw_directory(run.root(), name);
      if (!withdrawn) return H::written(run, withdrawn);
      return H::withdrawn(run, withdrawn_error(cause, W::kWords.noun));
    }
    const std::string text = stop_text(cause, W::kWords.noun, H::review_files(run));
    core::Status stopped = publish_stop_note(run.directory, text);
    if (stopped) stopped = H::released(run);
    if (!stopped) return H::written(run, stopped);
    return H::stopped_run(run, text);
  }

  static std::string receipt_text(const Receipt& receipt) {
    return H::compact_receipt() ? core::codec::to_text(receipt) : core::codec::to_pretty_text(receipt);
  }
  static std::string text_of(const Held& held, Receipt receipt) {
    receipt.plan = held.recorded;
    return receipt_text(H::file_form(std::move(receipt)));
  }
};

template <class W, class Request, class Receipt>
core::Result<Answer> Operations<W, Request, Receipt>::submit(
    store::opening::StoreHandle& store, const std::filesystem::path& root, const Request& request,
    bool accept, const std::optional<std::string>& expected_preview,
    std::optional<uint64_t> expected_revision) {
  if (!accept) return Protocol<W>::preview(store, root, request, expected_revision);
  return Protocol<W>::accept(store, root, request,
                             {.preview = expected_preview, .revision = expected_revision});
}

template <class W, class Request, class Receipt>
core::Result<Answer> Operations<W, Request, Receipt>::inspect(store::opening::StoreHandle& store,
                                                              const std::filesystem::path& root,
                                                              std::string_view request_key) {
  return Protocol<W>::inspect(store, root, request_key);
}

template <class W, class Request, class Receipt>
core::Result<Answer> Operations<W, Request, Receipt>::recover(store::opening::StoreHandle& store,
                                                              const std::filesystem::path& root,
                                                              std::string_view request_key,
                                                              uint64_t expected_revision) {
  return Protocol<W>::recover(store, root, request_key, expected_revision);
}

template <class W, class Request, class Receipt>
core::Result<std::vector<ListedReceipt>> Operations<W, Request, Receipt>::list(
    const std::filesystem::path& root, std::string_view project_id) {
  return Protocol<W>::list(root, project_id);
}

template <class W, class Request, class Receipt>
core::Result<std::optional<Receipt>> Operations<W, Request, Receipt>::load(const std::filesystem::path& root,
                                                                           std::string_view project_id,
                                                                           std::string_view request_key) {
  KIV_TRY_ASSIGN(auto held, Protocol<W>::load(root, project_id, request_key));
  if (!held) return std::optional<Receipt>{};
  return std::optional<Receipt>{std::move(held->receipt)};
}

}  // namespace kiv::runtime::mutation
