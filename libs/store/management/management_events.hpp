// The record of management assessments: each is one "management.assessed"
// event of a work item and the session that observed it, whose payload is the
// runtime's receipt. The store looks into the receipt only for its
// `request_key`, by which the runtime finds an earlier receipt of the same
// request and so records each request once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::management {

// The largest receipt, in bytes of its compact JSON text.
inline constexpr size_t kMaxReceiptBytes = 65536;

core::Result<events::EventRecord> record_management_assessment(
    opening::StoreHandle& store, const std::string& project_id, uint64_t expected_revision,
    const std::string& session_id, const std::string& work_item_id, const core::Json& payload);

// The newest assessment of the work item whose receipt has that request key.
core::Result<std::optional<events::EventRecord>> find_management_event(sqlite::Connection& connection,
                                                                       const std::string& project_id,
                                                                       const std::string& work_item_id,
                                                                       const std::string& request_key);

}  // namespace kiv::store::management
