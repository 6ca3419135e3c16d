// Classifying a recorded managed execution from its evidence, in falling order
// of authority: the completion recorded in the store, the receipt file its
// worker writes, and a live probe of the worker. The registry classifies every
// execution of one work item under one time budget, so a status or hook
// command never waits on many unreachable workers.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "runtime/execution/execution_observation.hpp"
#include "store/executions/execution_record.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::execution {

inline constexpr std::chrono::milliseconds kRegistryBudget{2000};

// Errors: Io of the root, the clock's, Storage "managed terminal execution lacks
// supervisor identity" and "terminal execution lacks finish time". Whatever is
// wrong with the receipt or the worker becomes the observation's basis.
core::Result<ExecutionObservation> classify_execution_state(const std::filesystem::path& project_root,
                                                            const store::executions::Execution& execution);

// Every execution of the work item on the branch (none: records without a
// branch), in registration order. Non-terminal ones reached after the budget
// are left unprobed; the first error ends the read.
core::Result<std::vector<ExecutionObservation>> read_execution_registry(
    store::opening::StoreHandle& store, const std::filesystem::path& project_root,
    const std::string& project_id, const std::string& work_item_id,
    const std::optional<std::string>& branch_id);

}  // namespace kiv::runtime::execution
