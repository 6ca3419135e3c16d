// Source batches: several registered files (one ledger's operations, or up
// to 100 document edits and adoptions with at most one ledger) changed as one
// reviewed unit, carried by the mutation protocol (runtime/mutation/protocol.hpp)
// with `.kiv/mutations/batch-<hex>/` holding `<i>.before`, `<i>.after` and the
// receipt. The file system gives no atomicity across files, so this writer's
// steps write the files one by one under intent files beside the source locks
// that hold every other writer off the batch's sources until it is finished,
// the receipt names the files already written, and a recover continues from
// whatever state the files are in, stopping only at a file that holds neither
// planned text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/batch/batch_records.hpp"
#include "runtime/mutation/protocol.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::batch {
struct BatchWriter;
}  // namespace kiv::runtime::batch

// Instantiated once, where the writer is (batch_writer.cpp).
extern template struct kiv::runtime::mutation::Operations<
    kiv::runtime::batch::BatchWriter, kiv::runtime::batch::BatchRequest, kiv::runtime::batch::Receipt>;

namespace kiv::runtime::batch {

// What a batch operation answers with: its view, and a failure recorded after
// the receipt (the view then shows it as pending recovery).
using BatchResponse = mutation::Answer;

// The batch writer's part of the mutation protocol (batch_writer.cpp), and the
// operations it offers: preview_or_apply_batch (without `accept` the preview;
// with it the outcome of the write; a key already recorded answers with its
// recorded outcome), inspect_batch (the receipt as it stands and the state of
// each planned file; no lock, no write), recover_batch (a pending batch
// finished with the project revision the caller observes now, from status or
// a RevisionConflict; a terminal one replays and drops any intent left behind)
// and list_batch_receipts (every batch directory, for the doctor).
using BatchOperations = mutation::Operations<BatchWriter, BatchRequest, Receipt>;
inline constexpr auto preview_or_apply_batch = &BatchOperations::submit;
inline constexpr auto inspect_batch = &BatchOperations::inspect;
inline constexpr auto recover_batch = &BatchOperations::recover;
inline constexpr auto list_batch_receipts = &BatchOperations::list;
inline constexpr auto load_batch_receipt = &BatchOperations::load;

// The work graph as a ledger change of `source_id` leaves it: required references and cycles, no
// archived work item still claimed, no live dependent of an archived dependency.
core::Status check_batch_graph(store::opening::StoreHandle& store, const std::string& project_id,
                               const std::string& source_id,
                               const source::ledger_batch::PreparedLedgerBatch& prepared);

core::Json batch_outcome_view(const Receipt& receipt, bool historical);

// "<stem>.intent" beside each lock of the files, holding `owner`: each
// published whole (written under a staged name, flushed, then linked into
// place), so a crash never leaves a part of one under its name. An intent of
// another owner is MutationConflict "another batch owns the source intent";
// one of this owner stays, and a torn one of this owner (the locks were taken
// for it) is published again.
core::Status acquire_source_intents(const std::filesystem::path& root, const std::vector<FilePlan>& files,
                                    std::string_view owner);
// Removes this owner's intents (absent ones are skipped), then flushes the area. MutationConflict
// "batch cannot release another owner's intent".
core::Status release_source_intents(const std::filesystem::path& root, const std::vector<FilePlan>& files,
                                    std::string_view owner);

// Tests only: while alive, `step` runs on this thread after a batch's files are written and before
// they are indexed, so a test can make that indexing fail, which no reviewed batch does on its own.
class ScopedBeforeReindexForTesting {
 public:
  explicit ScopedBeforeReindexForTesting(std::function<void()> step);
  ~ScopedBeforeReindexForTesting();
  ScopedBeforeReindexForTesting(const ScopedBeforeReindexForTesting&) = delete;
  ScopedBeforeReindexForTesting& operator=(const ScopedBeforeReindexForTesting&) = delete;

 private:
  std::function<void()> step_;
  const std::function<void()>* previous_;
};

// Reads every observed ledger and planned file of `plan`, after checking that
// the manifest is the plan's; within one observer a file whose identity,
// size and times are unchanged is not read again.
class SourceObserver {
 public:
  SourceObserver(std::filesystem::path root, const Plan& plan) : root_(std::move(root)), plan_(plan) {}
  // One current fingerprint per planned file, in plan order. SourceConflict
  // "batch source registration changed", "a dependency source changed since
  // batch review" or "batch source mapping changed".
  core::Result<std::vector<std::string>> observe();
  // Files read so far.
  uint64_t reads() const { return reads_; }

 private:
  struct Seen {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    std::string fingerprint;
  };
  core::Result<std::string> fingerprint(const store::records::Source& source, const FilePlan* planned);

  std::filesystem::path root_;
  const Plan& plan_;
  std::map<std::string, Seen> seen_;          // by source id
  std::map<std::string, std::string> paths_;  // source id to its file
  uint64_t reads_ = 0;
};

}  // namespace kiv::runtime::batch
