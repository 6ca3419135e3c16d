// Completing a work item on engineering evidence: the completion input of an
// agent (the full source SHA, the minimum evidence level, one binding per
// acceptance criterion to evidence references) is checked against the work
// item, its sources and dependency sources, the evidence and the reports
// themselves, frozen into a completion binding, and recorded as one
// `work.complete` proposal that is then driven through its review. Nothing is
// written before every check has passed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/completion/completion_records.hpp"
#include "core/errors.hpp"
#include "runtime/proposal/apply_response.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::work_action {

struct CompletionRequest {
  core::completion::CompletionInput input;
  std::string session_id;  // the session completing the work
  std::string work;        // the work item's id or key
  std::string reason;      // the proposal's intent and the reason of every review step
  uint64_t expected_revision = 0;
};

// The answer of the last review step that ran, or the first refusal.
core::Result<proposal::ProposalApplyResponse> complete_work_item(store::opening::StoreHandle& store,
                                                                 const std::filesystem::path& root,
                                                                 const CompletionRequest& request);

}  // namespace kiv::runtime::work_action
