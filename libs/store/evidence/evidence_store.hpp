// Recording evidence of verification through the one write discipline, reading
// it back (by reference, by bound id, or all visible), and judging which of it
// is current for one work item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/event_payload/validation.hpp"
#include "core/ledger.hpp"
#include "store/events/events.hpp"
#include "store/events/write_transaction.hpp"
#include "store/evidence/evidence_records.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::evidence {

// The summary of the event that records evidence names its key after this, so the key takes what is left of
// an event summary's bytes.
inline constexpr std::string_view kRecordedSummaryPrefix = "Recorded evidence ";
inline constexpr size_t kMaxExternalKeyBytes =
    core::event_payload::kMaxSummaryBytes - kRecordedSummaryPrefix.size();

// The verified levels demand every binding.
bool is_verified_level(core::EvidenceLevel level);

// The draft's own rules, which need no store: required texts, hashes, time,
// and every binding of a verified level (EvidenceMissing naming those it lacks).
core::Status check_evidence_draft(const EvidenceDraft& draft);
inline constexpr std::string_view kEvidenceTextsRule =
    "evidence requires an external key, type, summary, report locator and nonempty scope";
inline constexpr std::string_view kEvidenceHashesRule = "evidence hashes must be full hexadecimal hashes";
inline constexpr std::string_view kVerifiedAtRule = "verified_at cannot be negative";

// Checks the draft (secret screen, then check_evidence_draft) and records it; evidence is never updated, a
// correction is a new record under a new key.
core::Result<events::WriteResult<core::Evidence>> record_evidence(opening::StoreHandle& store,
                                                                  const std::string& project_id,
                                                                  uint64_t expected_revision,
                                                                  const EvidenceDraft& draft);

// The inner step of recording: the branch must be active, the work item key is
// resolved again (inside the transaction), the external key must be new.
core::Result<core::Evidence> insert_evidence_row(sqlite::Connection& connection,
                                                 const std::string& project_id,
                                                 const std::optional<std::string>& work_item_key,
                                                 core::Evidence evidence);

// The discipline with insert_evidence_row as its inner step; nothing of its own.
core::Result<events::WriteResult<core::Evidence>> write_evidence_event(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    events::NewEvent event, core::Evidence evidence, const std::optional<std::string>& work_item_key);

// The project's active evidence of active (or no) sources, by external key.
// `reference` keeps rows whose id (or, unless `id_only`, external key) equals it;
// `scoped` keeps rows listed in temp.kiv_read_visibility.
core::Result<std::vector<VisibleEvidence>> list_visible_evidence(sqlite::Connection& connection,
                                                                 const std::string& project_id,
                                                                 const std::optional<std::string>& reference,
                                                                 bool id_only, bool scoped);

// NotFound "evidence <reference>"; InvalidInput when key and id name two rows.
core::Result<VisibleEvidence> find_visible_evidence(sqlite::Connection& connection,
                                                    const std::string& project_id,
                                                    const std::string& reference);

// The evidence a completion was bound to; EvidenceMissing once it is no longer visible.
core::Result<VisibleEvidence> latest_visible_evidence(sqlite::Connection& connection,
                                                      const std::string& project_id,
                                                      const std::string& evidence_id);

// Every evidence that belongs to the work item, judged against the requested
// source SHA and branch, read in one deferred transaction.
core::Result<std::vector<EvidenceCurrencyAssessment>> check_evidence_currency(
    sqlite::Connection& connection, const std::string& project_id, const std::string& work_item_key,
    const std::optional<std::string>& requested_source_sha,
    const std::optional<std::string>& requested_branch, bool scoped);

inline core::Result<std::vector<EvidenceCurrencyAssessment>> evidence_currency_for_work(
    sqlite::Connection& connection, const std::string& project_id, const std::string& work_item_key,
    const std::optional<std::string>& requested_source_sha,
    const std::optional<std::string>& requested_branch) {
  return check_evidence_currency(connection, project_id, work_item_key, requested_source_sha,
                                 requested_branch, false);
}

}  // namespace kiv::store::evidence
