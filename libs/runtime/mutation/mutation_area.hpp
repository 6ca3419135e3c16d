// The project's mutation area `.kiv/mutations/` and the per-change mutation
// directories inside it, shared by every writer of source files.
//
// A mutation directory is never seen half-made: its files are written into a
// hidden `.prepare-<ULID>` directory, flushed, and only then is that directory
// moved to its final name (never over an existing one), so a crash leaves
// either no directory or a complete one that recover can read. Receipts are
// replaced through a temporary file and a rename, each rename flushed.
//
// Nothing here writes the store or deletes a published mutation directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "platform/unique_fd.hpp"

namespace kiv::runtime::mutation {

// Phase words a writer's receipt carries.
inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseApplied = "applied";
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kPhaseNoChange = "no_change";
// Outcome words of result views.
inline constexpr std::string_view kPendingRecovery = "pending_recovery";

// The writers whose requests are named by a request key, each by its key rule:
// one rule for all but the organization change, whose key alone names its
// request; each writer refuses a broken key in its own published words.
enum class RequestWriter : uint8_t { WorkCreation, Document, Batch, HostSave, Organization };

constexpr std::string_view request_key_refusal(RequestWriter writer) {
  switch (writer) {
    case RequestWriter::WorkCreation:
      return "request_key requires 1..512 bytes without control characters";
    case RequestWriter::Document:
      return "request key requires 1..512 bytes without controls";
    case RequestWriter::Batch:
      return "batch requires a bounded stable request key";
    case RequestWriter::HostSave:
      return "host request key requires 1..512 bytes without controls";
    case RequestWriter::Organization:
      return "bounded organization request key required";
  }
  return {};
}

// Whether the writer's key rule names a request from its project and its key
// (else from its key alone, the project held to the receipt apart).
constexpr bool key_names_project(RequestWriter writer) {
  return writer != RequestWriter::Organization;
}

// The 64 hex digits naming one request of `writer`: the SHA-256 of the
// compact `[project id, request key]`, or for the organization change of the
// key alone as a JSON string. InvalidInput with the writer's refusal for a key
// that is blank (for the organization change: empty), longer than 512 bytes or
// holds a control character; RuleViolation for a secret-looking key (the
// organization change screens its whole request instead).
core::Result<std::string> request_hash(std::string_view project_id, std::string_view request_key,
                                       RequestWriter writer);

// `<root>/.kiv/mutations`, created on first use. RuleViolation
// "<root>/.kiv: runtime directory must not be a symlink" when `.kiv` is not a
// real directory; SourceUnavailable when it cannot be opened; Io otherwise.
core::Result<platform::UniqueFd> open_runtime_dir(const std::filesystem::path& project_root);

// The same without creating anything, for readers: nullopt while
// `mutations` does not exist.
core::Result<std::optional<platform::UniqueFd>> open_runtime_dir_if_present(
    const std::filesystem::path& project_root);

// The directory `name` in `parent`, created when missing. RuleViolation
// "<display>: mutation recovery directory must be a real directory" for any
// other kind of entry; Io otherwise.
core::Result<platform::UniqueFd> ensure_real_directory(int parent, const std::string& name,
                                                       const std::filesystem::path& display);

// A mutation directory being filled under a hidden name; `publish` gives it its
// final name. Dropped unpublished, it stays as hidden litter that nothing reads.
class PreparingDirectory {
 public:
  PreparingDirectory(platform::UniqueFd area, platform::UniqueFd directory, std::string hidden_name)
      : area_(std::move(area)), directory_(std::move(directory)), hidden_name_(std::move(hidden_name)) {}
  PreparingDirectory(PreparingDirectory&& other) noexcept
      : area_(std::move(other.area_)),
        directory_(std::move(other.directory_)),
        hidden_name_(std::exchange(other.hidden_name_, {})) {}
  PreparingDirectory& operator=(PreparingDirectory&&) = delete;
  // A directory never published (its writer failed, say on a full disk) is
  // removed with what was written into it: nothing names it, and nothing
  // else would remove it.
  ~PreparingDirectory();
  int fd() const { return directory_.get(); }
  // Flushes the directory, moves it to `final_name` (Io with EEXIST when that
  // name is taken) and flushes the mutation area. Returns the directory handle.
  core::Result<platform::UniqueFd> publish(const std::string& final_name) &&;

 private:
  platform::UniqueFd area_;
  platform::UniqueFd directory_;
  std::string hidden_name_;
};

// What a withdrawn request's directory is renamed to before its files are removed:
// ".withdrawn-<ULID>", a hidden name nothing reads.
inline constexpr std::string_view kWithdrawnPrefix = ".withdrawn-";

// A fresh hidden directory in the mutation area of `project_root`. Before it is made, the hidden
// directories stopped writers left are swept: the empty `.prepare-` ones old enough to be leftovers,
// and every withdrawn request's, whole.
core::Result<PreparingDirectory> prepare_mutation_directory(const std::filesystem::path& project_root);

// Removes the directory `name` of the open mutation area, which holds only
// regular files, and flushes the area: the litter of an older writer that made
// a mutation directory under its final name and stopped before its receipt
// was in it. Only for a caller holding the lock of that request.
// RuleViolation "<name>: mutation recovery directory must be a real
// directory" for any other kind of entry there or in it; Io otherwise.
core::Status remove_unpublished_directory(int area, const std::string& name);

// A new file `name` in `directory` holding `bytes`, flushed to disk (Io when the name exists).
core::Status write_new_file(int directory, const std::string& name, std::string_view bytes);

// The name of the file in which a mutation directory keeps a text of its plan written once,
// "<digest>.text" (`digest`: the text's bare 64 hex SHA-256), which another write of the same text
// may link to instead of writing it again.
std::string kept_text_name(std::string_view digest);

// A new file `name` in `directory` holding `bytes`: a second name of the file `kept` of the open
// directory `beside` where that file holds exactly these bytes (written and flushed once already),
// else written and flushed as write_new_file writes it.
core::Status link_or_write_new_file(int directory, const std::string& name, std::string_view bytes,
                                    int beside, const std::string& kept);

// Replaces `receipt.json` in `directory`: `receipt-<ULID>.tmp` written and
// flushed, renamed over it, the directory flushed. A failure removes the
// temporary file; a crash may leave it, never a part of the receipt.
// What a save killed before its rename left there goes first (remove_staged_receipts).
core::Status replace_receipt(int directory, std::string_view bytes);
// A fresh "receipt-<ULID>.tmp".
std::string receipt_temporary_name();
// Removes the staged receipts ("receipt-<ULID>.tmp") of the open directory
// `directory`, which saves killed before their rename leave. Only the run
// that holds a receipt's lock saves it, so under that lock any found there
// is a dead run's.
void remove_staged_receipts(int directory) noexcept;

// The refusals of a bounded recovery read, in the words of its writer.
struct RecoveryFileMessages {
  std::string_view oversized;  // not a regular file, or larger than the bound
  std::string_view grew;       // more arrived than its size said
};
inline constexpr RecoveryFileMessages kCreationRecoveryFile{
    .oversized = "invalid or oversized creation recovery file",
    .grew = "creation recovery file grew beyond its bound"};

// The bytes of a recovery file read exactly, at most `bound` of them;
// InvalidInput with `messages` otherwise.
core::Result<std::string> read_bounded_recovery_file(
    const std::filesystem::path& path, uint64_t bound,
    const RecoveryFileMessages& messages = kCreationRecoveryFile);
// The same for the file `name` in an open mutation directory (never through a link).
core::Result<std::string> read_bounded_recovery_file(
    int directory, const std::string& name, uint64_t bound,
    const RecoveryFileMessages& messages = kCreationRecoveryFile);

// How each writer reads its receipt back: the refusal of an entry that is not a
// real directory, the refusals of the bounded read, and what a directory
// without `receipt.json` means.
enum class MissingReceipt : uint8_t { Fails, Absent };
struct ReceiptRead {
  std::string_view not_directory;
  RecoveryFileMessages file = kCreationRecoveryFile;
  MissingReceipt missing = MissingReceipt::Fails;
};

// The text of `receipt.json`, at most `bound` bytes, in the mutation directory
// `name` of `project_root`. The directory is opened relative to the mutation
// area and the receipt relative to the directory, never through a link, so a
// directory swapped for a link between the check and the read is never
// followed. A reader: nothing is made, and a project that never wrote, or
// never wrote this request, has no receipt. RuleViolation
// `read.not_directory` for an entry that is not a real directory.
core::Result<std::optional<std::string>> read_mutation_receipt(const std::filesystem::path& project_root,
                                                               const std::string& name, uint64_t bound,
                                                               const ReceiptRead& read);

// BudgetExceeded {required, budget} when `bytes` is larger than `bound`: a
// writer measures each file before its receipt says `prepared`, so that
// nothing it writes is refused by its own reader later.
core::Status check_recovery_bound(std::string_view bytes, uint64_t bound);

// Whether anything stands at `path`, a link included (a dangling one too).
bool entry_exists(const std::filesystem::path& path);

// Whether `name` is "<prefix><ULID>.tmp": a file a writer stages beside its
// target, which a later writer of that target removes as left by a stopped one.
bool is_staged_temporary(std::string_view name, std::string_view prefix);

}  // namespace kiv::runtime::mutation
