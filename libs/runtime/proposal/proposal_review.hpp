// Source mutation proposals through their review: the plain proposal that
// replaces named fields of one projected record, and the review steps submit,
// approve and reject, decided here after the proposal's source (and any
// completion evidence it binds) was checked again. Apply and recover hand the
// proposal to its application.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/mutation/mutation_records.hpp"
#include "core/records/source_check.hpp"
#include "runtime/proposal/apply_response.hpp"
#include "source/yaml/document_reads.hpp"
#include "store/events/events.hpp"
#include "store/mutation/proposal_reads.hpp"
#include "store/mutation/proposals.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/source_record.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::proposal {

inline constexpr size_t kMaxReviewReasonBytes = 4096;

struct FieldUpdateRequest {
  std::optional<std::string> session;  // recorded as the proposal's creating session
  core::Json changes;                  // field name -> new value
  core::EntityKind kind = core::EntityKind::Goal;
  std::string key;  // the projected record's id or external key
  std::string intent;
  uint64_t expected_revision = 0;
};

enum class ReviewAction : uint8_t { Submit, Approve, Reject, Apply, Recover };

struct ProposalReviewRequest {
  std::string proposal_id;
  std::string actor;
  std::string reason;
  uint64_t expected_revision = 0;
  ReviewAction action = ReviewAction::Submit;
  // For an application: the directory keeping its texts already (ApplicationRequest::kept_texts).
  std::optional<std::string> kept_texts = std::nullopt;
};

// The project of the canonical `root` (read by root, then again by its id);
// at the caller's revision, RevisionConflict when it moved on.
struct OpenedProject {
  std::filesystem::path root;  // canonical
  store::sources::ProjectRecord project;
};
core::Result<OpenedProject> open_project(store::opening::StoreHandle& store,
                                         const std::filesystem::path& root);
core::Result<OpenedProject> open_at_revision(store::opening::StoreHandle& store,
                                             const std::filesystem::path& root, uint64_t expected_revision);

// A new draft proposal of `patch`, bound to `source` as target resolution
// returned it, under the patch's operation name.
core::Result<store::mutation::ProposalWrite<store::mutation::MutationProposal>> create_bound_proposal(
    store::opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const store::records::Source& source, core::mutation::MutationPatch patch,
    const std::optional<std::string>& session);

// A draft "update_fields" proposal bound to the current indexed record and the
// source bytes read now.
core::Result<ProposalApplyResponse> propose_field_update(store::opening::StoreHandle& store,
                                                         const std::filesystem::path& root,
                                                         const FieldUpdateRequest& request);

// One review step. A failed source check before submit or approve is recorded
// (the proposal becomes conflict or failed) and reported in the answer; refusals
// (revision, transition, reason) record nothing. Apply and recover go to
// apply_or_recover_proposal; a recover of an applied proposal is answered
// without comparing the revision.
// `reads`, when given, are the YAML reads of the command the step runs in.
core::Result<ProposalApplyResponse> review_proposal(store::opening::StoreHandle& store,
                                                    const std::filesystem::path& root,
                                                    const ProposalReviewRequest& request,
                                                    source::yaml::DocumentReads* reads = nullptr);

// The re-check before submit and approve: the bound request still decodes, its
// source is active and current, and its completion evidence still holds.
core::Result<core::records::SourceCheck> check_review_source(
    const store::mutation::MutationProposal& proposal, store::opening::StoreHandle& store,
    const std::string& project_id, const std::filesystem::path& root);

// The one place apply and recover go: the application of an approved proposal
// to its source, or the recovery of an interrupted one.
core::Result<ProposalApplyResponse> apply_or_recover_proposal(store::opening::StoreHandle& store,
                                                              const std::filesystem::path& root,
                                                              const std::string& project_id,
                                                              const ProposalReviewRequest& request,
                                                              source::yaml::DocumentReads* reads = nullptr);

}  // namespace kiv::runtime::proposal
