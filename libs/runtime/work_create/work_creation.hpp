// Work creation: one new draft work item added to exactly one registered
// ledger source, carried by the mutation protocol (runtime/mutation/protocol.hpp)
// with `.kiv/mutations/work-create-<64 hex>/` holding the ledger's before and
// after texts and the receipt. This writer gives its records, its plan (the
// ledger with the new draft item), the ledger's source lock and its steps:
// the ledger replaced, every source refreshed, the store checked to project
// exactly the created item, `completed`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/mutation/protocol.hpp"
#include "runtime/work_create/creation_records.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::work_create {
struct CreationWriter;
}  // namespace kiv::runtime::work_create

// Instantiated once, where the writer is (work_creation.cpp).
extern template struct kiv::runtime::mutation::Operations<kiv::runtime::work_create::CreationWriter,
                                                          kiv::runtime::work_create::CreateWorkInput,
                                                          kiv::runtime::work_create::Receipt>;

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
using CreationOutcome = mutation::Answer;

// The 64 hex digits naming a request: SHA-256 of the compact `[project id,
// request key]`. InvalidInput "request_key requires 1..512 bytes without
// control characters"; RuleViolation for a secret-looking key.
core::Result<std::string> request_identity_hash(std::string_view project_id, std::string_view request_key);

// The work creation writer's part of the mutation protocol (work_creation.cpp),
// and the operations it offers: create_work (with `accept` false the preview;
// with it true the outcome, returned with `ok` false and "pending_recovery"
// when a step after the receipt failed), inspect_creation (the receipt as it
// stands and how the ledger relates to it; no lock, no write),
// recover_creation (a prepared or applied creation finished; a completed one
// replays) and list_creation_receipts (every creation directory, for the
// doctor).
using CreationOperations = mutation::Operations<CreationWriter, CreateWorkInput, Receipt>;
inline constexpr auto create_work = &CreationOperations::submit;
inline constexpr auto inspect_creation = &CreationOperations::inspect;
inline constexpr auto recover_creation = &CreationOperations::recover;
inline constexpr auto list_creation_receipts = &CreationOperations::list;
inline constexpr auto load_creation_receipt = &CreationOperations::load;

core::Json creation_outcome_view(const Receipt& receipt, bool already_recorded);

}  // namespace kiv::runtime::work_create
