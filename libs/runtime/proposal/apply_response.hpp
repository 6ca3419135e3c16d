// The one answer of every proposal creation, review and application: the
// proposal as the step left it, the event the step recorded, what the step did
// to the sources, and the error it reported when it recorded something but did
// not succeed. A reported error is part of the answer, not a failure of the
// call: a caller prints the answer and then decides what the error means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/records/source_check.hpp"
#include "store/events/events.hpp"
#include "store/mutation/proposal_reads.hpp"

namespace kiv::runtime::proposal {

inline constexpr std::string_view kRecordedCode = "proposal_recorded";
inline constexpr std::string_view kWriteNotRequested = "not_requested";

struct ProposalApplyResponse {
  bool ok = false;
  std::string code;
  uint64_t project_revision = 0;  // of the step's event
  store::mutation::MutationProposal proposal;
  store::events::EventRecord event;
  bool source_refresh_performed = false;
  std::optional<bool> source_write_performed = false;  // null while a rename was in progress or failed
  std::string write_outcome = std::string(kWriteNotRequested);
  std::optional<store::mutation::ApplyAttempt> apply_attempt;
  std::optional<std::string> recovery_directory;
  std::optional<core::records::SourceCheck> source_check;  // the current-source check that ran and passed
  std::optional<core::Error> error;                        // the reported error, kept whole for the caller
};

// The answer of a step that recorded `event` for `proposal`; `result` is the
// step's outcome (success, or the error it reports).
ProposalApplyResponse outcome_from_result(store::mutation::MutationProposal proposal,
                                          store::events::EventRecord event, bool source_refresh_performed,
                                          std::optional<core::records::SourceCheck> source_check,
                                          const core::Status& result);

// The twelve keys, always all present (absent values as null), in key order.
core::Result<core::Json> serialize_apply_response(const ProposalApplyResponse& response);

}  // namespace kiv::runtime::proposal
