// Document requests: an edit of one registered
// Markdown document (its whole text or one exact fragment) or a new decision
// draft in a registered decisions folder, carried by the mutation protocol
// (runtime/mutation/protocol.hpp) with `.kiv/mutations/document-<64 hex>/`
// holding before.md, after.md and the receipt. This writer gives its records,
// its plan (the new text), the locks of the document's path and source, and
// its steps: the document written (a draft never over an existing file),
// re-indexed, its projection checked, `completed` (or `no_change` for an edit
// that changes nothing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/document/document_records.hpp"
#include "runtime/mutation/protocol.hpp"
#include "source/document/document_edit.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::document {
struct DocumentWriter;
}  // namespace kiv::runtime::document

// Instantiated once, where the writer is (document_writer.cpp).
extern template struct kiv::runtime::mutation::Operations<kiv::runtime::document::DocumentWriter,
                                                          kiv::runtime::document::DocumentRequest,
                                                          kiv::runtime::document::Receipt>;

namespace kiv::runtime::document {

inline constexpr uint64_t kReceiptBound = 6291456;
inline constexpr uint64_t kManifestBound = 65536;
inline constexpr uint64_t kSnapshotBound = 2097152;

// The document an operation answers with, and its completion: a write that
// failed after its receipt still has its (pending) document, and carries the
// failure here as well as in the document's `error`.
using DocumentOutcome = mutation::Answer;

// The 64 hex digits naming a request. InvalidInput "request key requires
// 1..512 bytes without controls"; RuleViolation for a secret-looking key.
core::Result<std::string> request_identity_hash(std::string_view project_id, std::string_view request_key);

// The document writer's part of the mutation protocol (document_writer.cpp), and
// the operations it offers: preview_or_accept_document (with `accept` false the
// preview; with it true the write, its answer `ok` false and
// "pending_recovery" when a step after the receipt failed, a key already
// recorded answered with its outcome), inspect_document (the receipt as it
// stands and how the document relates to it; no lock, no write),
// recover_document (a prepared or applied request finished; a terminal one
// replays) and list_document_receipts (every document directory of the
// project, for the doctor).
using DocumentOperations = mutation::Operations<DocumentWriter, DocumentRequest, Receipt>;
inline constexpr auto preview_or_accept_document = &DocumentOperations::submit;
inline constexpr auto inspect_document = &DocumentOperations::inspect;
inline constexpr auto recover_document = &DocumentOperations::recover;
inline constexpr auto list_document_receipts = &DocumentOperations::list;
inline constexpr auto load_document_receipt = &DocumentOperations::load;

core::Json document_outcome_view(const Receipt& receipt, bool already_recorded);

// The fingerprint of the plan's target as it is now (none for a draft not yet
// written), after checking that the manifest and the target's mapping are
// those of the plan.
core::Result<std::optional<std::string>> check_document_mapping(const std::filesystem::path& root,
                                                                const Plan& plan);

// The locks a write of `plan` takes beside its request lock: the document's
// path, and its source when it has one.
mutation::WriteLocks document_write_locks(const Plan& plan);
// The request lock of `request_key`.
core::Result<std::string> document_request_lock(std::string_view project_id, std::string_view request_key);
// A plan as recorded (by a receipt, or in a preview), its names resolved at `paths`' root.
Plan resolve_plan(Plan recorded, const mutation::ProjectPaths& paths);

// The prepared document of `change`: an edit of its registered source as
// read now, or a new draft whose key derives from the request `identity`.
core::Result<source::document::PreparedDocument> prepare_change(store::opening::StoreHandle& store,
                                                                const std::filesystem::path& root,
                                                                const std::string& project_id,
                                                                std::string_view identity,
                                                                const DocumentAction& change);

}  // namespace kiv::runtime::document
