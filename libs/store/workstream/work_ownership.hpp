// Which workstream owns a work item, and whether the work may move to another.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::workstream {

struct WorkOwnership {
  std::string workstream_id;  // ULID
  int64_t revision = 0;
};

// SourceConflict "work has no authoritative workstream binding" without an ownership row.
core::Result<WorkOwnership> work_ownership(sqlite::Connection& connection, const std::string& project_id,
                                           const std::string& work_item_id);

// InvalidTransition while the work has unfinished sessions, live claims,
// pending checkpoint saves or executions that have not finished.
core::Status check_work_movable(sqlite::Connection& connection, const std::string& project_id,
                                const std::string& work_item_id);

}  // namespace kiv::store::workstream
