// Work creation: one new draft work item added to exactly one registered
// ledger source through the mutation protocol. A preview computes the new
// ledger text and a fingerprint of the plan and writes nothing but the
// refresh of sources; an accept must repeat that fingerprint and the project
// revision, then prepares `.kiv/mutations/work-create-<64 hex>/` (before and
// after texts and a `prepared` receipt), replaces the ledger atomically,
// refreshes every source, checks that the store projects exactly the created
// item and records `completed`. A request key makes a finished request replay
// its recorded outcome; one interrupted after its receipt is finished by an
// explicit recover, which never overwrites a ledger someone else changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/work_create/creation_records.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::work_create {

inline constexpr uint64_t kReceiptBound = 131072;
// The bytes of a new work item's title.
inline constexpr size_t kMaxTitleBytes = 4096;
inline constexpr std::string_view kCreationRule =
    "creation requires version 1 and a 1..4096 byte title without control characters";
inline constexpr uint64_t kSnapshotBound = 4194304;

// The document a creation operation answers with, and its completion: a
// write that failed after its receipt still has its (pending) document, and
// carries the failure here as well as in the document's `error`.
struct CreationOutcome {
  core::Json view;
  core::Status completion;
};

// The 64 hex digits naming a request: SHA-256 of the compact `[project id,
// request key]`. InvalidInput "request_key requires 1..512 bytes without
// control characters"; RuleViolation for a secret-looking key.
core::Result<std::string> request_identity_hash(std::string_view project_id, std::string_view request_key);

// With `accept` false the preview result; with it true the outcome view, which
// is returned with `ok` false and "pending_recovery" when a step after the
// receipt failed.
core::Result<CreationOutcome> create_work(store::opening::StoreHandle& store,
                                          const std::filesystem::path& root, const CreateWorkInput& input,
                                          bool accept, const std::optional<std::string>& reviewed_fingerprint,
                                          std::optional<uint64_t> expected_revision);

// The receipt of a request as it stands and how the ledger relates to it; no lock, no write.
core::Result<CreationOutcome> inspect_creation(store::opening::StoreHandle& store,
                                               const std::filesystem::path& root,
                                               std::string_view request_key);

// Finishes a prepared or applied creation; a completed one replays.
core::Result<CreationOutcome> recover_creation(store::opening::StoreHandle& store,
                                               const std::filesystem::path& root,
                                               std::string_view request_key, uint64_t expected_revision);

// The receipt of the request, checked against its project, root and key; nullopt when there is none.
core::Result<std::optional<Receipt>> load_creation_receipt(const std::filesystem::path& root,
                                                           std::string_view project_id,
                                                           std::string_view request_key);

core::Json creation_outcome_view(const Receipt& receipt, bool already_recorded);

}  // namespace kiv::runtime::work_create
