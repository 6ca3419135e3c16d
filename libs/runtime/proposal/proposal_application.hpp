// Writing an approved proposal into its source file, and recovering one whose
// writer stopped half-way.
//
// A fresh application prepares the exact new text and its immutable write plan,
// keeps the before and after texts and the plan in `.kiv/mutations/<plan id>/`
// (published complete or not at all), records the start, replaces the file
// atomically after checking the source and the project revision once more,
// re-indexes, checks the target record against the plan and records the finish.
// A failure after the start either stops the application (recorded as failed or
// in conflict) or, when it may be transient, leaves it pending for an explicit
// recover. Recover decides by the source's current bytes: the before text is
// written again after every check, the after text is only verified and
// finished, and anything else is a conflict that keeps both snapshots and never
// overwrites the file. A recover of an application that already finished
// answers it as it stands, with `write_outcome` "completed".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "core/mutation/mutation_records.hpp"
#include "runtime/proposal/apply_response.hpp"
#include "source/editing/write_target.hpp"
#include "source/yaml_mutation/source_write.hpp"
#include "store/mutation/proposal_reads.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/source_record.hpp"
#include "store/sources/source_transitions.hpp"

namespace kiv::runtime::proposal {

inline constexpr uint64_t kSnapshotBound = 16777216;
inline constexpr size_t kMaxActorBytes = 256;
inline constexpr size_t kMaxReasonBytes = 4096;

struct ApplicationRequest {
  std::string proposal_id;
  std::string actor;
  std::string reason;
  uint64_t expected_revision = 0;
  bool recover = false;
  // A mutation directory of the project that keeps the texts this application is to write as
  // `<digest>.text` files (mutation::kept_text_name; a host save's), so that its snapshots are
  // second names of those files instead of copies.
  std::optional<std::string> kept_texts;
};

// The answer of the application or recovery. Errors before the start event
// (and a refusal of the proposal before anything was written, which is
// recorded as its review) come back as errors or as answers carrying the
// error; every failure after the start is an answer with `write_outcome`
// "stopped" or "pending_recovery".
// `reads`, when given, are the YAML reads of the command it runs in: the texts it prepares, checks
// and refreshes are read once with the command's other steps.
core::Result<proposal::ProposalApplyResponse> apply_or_recover_application(
    store::opening::StoreHandle& store, const std::filesystem::path& root, const std::string& project_id,
    const ApplicationRequest& request, source::yaml::DocumentReads* reads = nullptr);

// The ids the store holds for the objects of a source, keyed as the source parsers key them.
source::yaml_mutation::KnownIds known_ids(const store::sources::SourceObjectKeys& keys);

// The checks that hold a proposal's work-action evidence: its completion
// reports read again, and an ordinary completion against its source's policy.
core::Status check_completion(store::opening::StoreHandle& store, const std::filesystem::path& root,
                              const std::string& project_id, const store::records::Source& source,
                              const store::mutation::MutationProposal& proposal,
                              const core::mutation::MutationPatch& patch);

// The exact source write of `proposal` (whose request is `patch`) after its
// source and its evidence were checked again; nothing is written.
core::Result<source::editing::PreparedSourceWrite> prepare_proposal_write(
    store::opening::StoreHandle& store, const std::filesystem::path& root, const std::string& project_id,
    const store::records::Source& source, const store::mutation::MutationProposal& proposal,
    const core::mutation::MutationPatch& patch, source::yaml::DocumentReads* reads = nullptr);

// The draft proposal `patch` would become if it were created now (a fresh id, the
// project's current revision, the source's fingerprint), for the checks a stored
// proposal passes before one exists.
core::Result<store::mutation::MutationProposal> would_be_proposal(store::opening::StoreHandle& store,
                                                                  const std::string& project_id,
                                                                  const store::records::Source& source,
                                                                  const core::mutation::MutationPatch& patch,
                                                                  const std::optional<std::string>& session);

// The checks an application of `patch` would meet, run before its proposal is
// created, so that a road that proposes and applies in one call refuses what
// no application could write without leaving a proposal behind: the source
// write prepared for the proposal it would become (nothing is written), and a
// source file that is read-only.
core::Status check_proposal_writable(store::opening::StoreHandle& store, const std::filesystem::path& root,
                                     const std::string& project_id, const store::records::Source& source,
                                     const core::mutation::MutationPatch& patch,
                                     const std::optional<std::string>& session);

}  // namespace kiv::runtime::proposal
