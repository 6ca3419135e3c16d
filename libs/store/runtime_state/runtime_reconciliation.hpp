// Explicit runtime reconciliation: one repair of one object per write, asked
// for by an operator or agent after the runtime audit proposed it. Each repair
// rechecks its precondition on the current state (in the WHERE clause of its
// update) and is recorded as one event carrying the caller's reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/time.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/runtime_state/runtime_audit.hpp"

namespace kiv::store::runtime_state {

struct ReconciliationResult {
  RuntimeRepair action;
  events::EventRecord event;
  uint64_t project_revision = 0;  // after the write
};

// The reason is trimmed; a blank one fails before any transaction with
// InvalidInput "reconciliation reason must not be empty".
core::Result<ReconciliationResult> apply_runtime_reconciliation(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const RuntimeRepair& repair, std::string_view reason, const core::Clock& clock = core::system_clock());

}  // namespace kiv::store::runtime_state
