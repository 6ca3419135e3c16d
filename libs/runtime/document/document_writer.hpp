// Document requests through the mutation protocol: an edit of one registered
// Markdown document (its whole text or one exact fragment) or a new decision
// draft in a registered decisions folder. A preview computes the new text and
// a fingerprint of the plan and writes no mutation directory; an accept must
// repeat that fingerprint and the project revision, prepares
// `.kiv/mutations/document-<64 hex>/` (before.md, after.md and a `prepared`
// receipt), writes the document atomically (a draft never over an existing
// file), re-indexes and records `completed` (or `no_change` for an edit that
// changes nothing). A recover finishes an interrupted request from its receipt
// and never overwrites a document somebody else changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "runtime/document/document_records.hpp"
#include "source/document/document_edit.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::document {

inline constexpr uint64_t kReceiptBound = 6291456;
inline constexpr uint64_t kManifestBound = 65536;
inline constexpr uint64_t kSnapshotBound = 2097152;

// The document an operation answers with, and its completion: a write that
// failed after its receipt still has its (pending) document, and carries the
// failure here as well as in the document's `error`.
struct DocumentOutcome {
  core::Json view;
  core::Status completion;
};

// The 64 hex digits naming a request. InvalidInput "request key requires
// 1..512 bytes without controls"; RuleViolation for a secret-looking key.
core::Result<std::string> request_identity_hash(std::string_view project_id, std::string_view request_key);

// With `accept` false the preview; with it true the outcome of the write,
// returned with `ok` false and "pending_recovery" when a step after the
// receipt failed. A request key already recorded answers with its outcome.
core::Result<DocumentOutcome> preview_or_accept_document(store::opening::StoreHandle& store,
                                                         const std::filesystem::path& root,
                                                         const DocumentRequest& request, bool accept,
                                                         const std::optional<std::string>& expected_preview,
                                                         std::optional<uint64_t> expected_revision);

// The receipt as it stands and how the document relates to it; no lock, no write.
core::Result<DocumentOutcome> inspect_document(store::opening::StoreHandle& store,
                                               const std::filesystem::path& root,
                                               std::string_view request_key);

// Finishes a prepared or applied request; a terminal one replays.
core::Result<DocumentOutcome> recover_document(store::opening::StoreHandle& store,
                                               const std::filesystem::path& root,
                                               std::string_view request_key, uint64_t expected_revision);

core::Result<std::optional<Receipt>> load_document_receipt(const std::filesystem::path& root,
                                                           std::string_view project_id,
                                                           std::string_view request_key);

core::Json document_outcome_view(const Receipt& receipt, bool already_recorded);

// The fingerprint of the plan's target as it is now (none for a draft not yet
// written), after checking that the manifest and the target's mapping are
// those of the plan.
core::Result<std::optional<std::string>> check_document_mapping(const std::filesystem::path& root,
                                                                const Plan& plan);

// The prepared document of `change`: an edit of its registered source as
// read now, or a new draft whose key derives from the request `identity`.
core::Result<source::document::PreparedDocument> prepare_change(store::opening::StoreHandle& store,
                                                                const std::filesystem::path& root,
                                                                const std::string& project_id,
                                                                std::string_view identity,
                                                                const DocumentAction& change);

}  // namespace kiv::runtime::document
