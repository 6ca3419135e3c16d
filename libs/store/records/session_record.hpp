// The session row as the store hands it out, its loading and the two guards
// that writes and event checks rely on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/ulid.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/row.hpp"

namespace kiv::store::records {

struct SessionRecord {
  std::string id;
  std::string project_id;
  std::optional<std::string> work_item_id;
  std::optional<std::string> branch_id;
  std::string agent_id;
  std::string provider;
  std::string model;
  std::string status;
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;
  uint64_t start_project_revision = 0;
  std::optional<uint64_t> end_project_revision;
  std::optional<std::string> last_checkpoint_id;
  uint64_t revision = 0;
  bool operator==(const SessionRecord&) const = default;
};

// The `sessions` columns and the members they fill, in record order.
const sqlite::RowLayout<SessionRecord>& session_row();

// The session of the project with that id; NotFound "session <id>".
core::Result<SessionRecord> get_session(sqlite::Connection& connection, const std::string& project_id,
                                        const std::string& session_id);

// InvalidTransition "session <id> is <status>" unless the status is exactly "active".
core::Status require_session_active(const SessionRecord& session);

// Succeeds without a query when no branch is given; NotFound "active branch <id>" otherwise
// unless the project has that branch in status 'active'.
core::Status require_active_branch(sqlite::Connection& connection, const std::string& project_id,
                                   const std::optional<std::string>& branch_id);

}  // namespace kiv::store::records

namespace kiv::core::codec {
KIV_RECORD(store::records::SessionRecord);
}  // namespace kiv::core::codec
