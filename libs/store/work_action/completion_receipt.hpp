// The newest completion receipt of a work item: the completion binding of its
// last work.completed event, while that receipt still describes the work
// item's current projection.
#pragma once

#include <optional>
#include <string>

#include "core/completion/completion_records.hpp"
#include "core/errors.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::store::work_action {

// None when the work is not completed, has no receipt on the branch (an absent
// branch matches receipts without one), or the receipt no longer matches the
// projection (revision, source or content). A matching receipt that is
// malformed is an error.
core::Result<std::optional<core::completion::CompletionBinding>> latest_completed_work_receipt(
    opening::StoreHandle& store, const std::string& project_id, const std::string& work_item_key,
    const std::optional<std::string>& branch_id);

}  // namespace kiv::store::work_action
