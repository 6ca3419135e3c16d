// The completion checks the runtime asks of the store by handle, outside any
// transaction of its own: the readiness of a work item named by key and the
// sufficiency of a completion's bound evidence. Reads only.
#pragma once

#include <optional>
#include <string>

#include "core/catalog.hpp"
#include "core/completion/completion_records.hpp"
#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::store::work_action {

// The work item with that key is ready at the project's current revision on
// `branch_id`; its own blocker text does not count (the completion's own
// blocker check judges it), unfinished dependencies and stale sources do.
core::Status check_work_action_fresh(opening::StoreHandle& store, const std::string& project_id,
                                     const std::string& work_item_key,
                                     const std::optional<std::string>& branch_id);

// check_completion_evidence on the handle's connection.
core::Status evidence_owner_check(opening::StoreHandle& store, const std::string& project_id,
                                  const core::WorkItem& work, const std::optional<std::string>& branch_id,
                                  const core::completion::CompletionBinding& binding);

}  // namespace kiv::store::work_action
