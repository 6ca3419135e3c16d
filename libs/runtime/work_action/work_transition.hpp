// One work transition as an agent asks for it: a work action, or, for
// `complete`, the completion of the item on its acceptance-to-evidence
// mapping. Either goes through the reviewed proposal path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/completion/completion_records.hpp"
#include "core/errors.hpp"
#include "core/ledger.hpp"
#include "runtime/proposal/apply_response.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::work_action {

struct WorkTransitionRequest {
  std::string session_id;  // the acting session
  std::string work;        // the work item's id or key
  core::WorkAction action = core::WorkAction::Progress;
  std::string reason;
  std::optional<std::string> next_action;
  std::optional<std::string> summary;
  std::optional<std::string> blocker;
  std::optional<core::completion::CompletionInput> completion;  // what `complete` binds
  uint64_t expected_revision = 0;
};

// The answer of the last review step that ran. A `complete` without its
// mapping is EvidenceMissing; the caller checks which members each action
// takes before it opens the store.
core::Result<proposal::ProposalApplyResponse> transition_work(store::opening::StoreHandle& store,
                                                              const std::filesystem::path& root,
                                                              const WorkTransitionRequest& request);

}  // namespace kiv::runtime::work_action
