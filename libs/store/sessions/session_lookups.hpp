// Reads around sessions: choosing the one active session an identity names,
// listing a project's sessions, the work-item lookups session writes need, and
// the link between sessions and the MCP conversations they were started for.
// Reads only; each runs on the caller's connection (inside its transaction
// when there is one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/session/mcp_records.hpp"
#include "store/opening/store_handle.hpp"
#include "store/projection/projected_query.hpp"
#include "store/sessions/session_record.hpp"

namespace kiv::store::sessions {

// get_session on the handle's connection.
core::Result<SessionRecord> load_session(opening::StoreHandle& store, const std::string& project_id,
                                         const std::string& session_id);

// What identifies the session a caller means; an absent field matches anything,
// except the branch: without a session id, an absent branch means the main line.
struct SessionSelector {
  std::optional<std::string> session_id;
  std::optional<std::string> work_item_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> branch_id;
};

// The one active session matching the selector. With `visible_only`, only
// sessions the connection's scoped read lists, and work-bound ones still on
// the ownership revision they were admitted under. NotFound when none,
// InvalidInput naming the two lowest ids when several match.
core::Result<SessionRecord> find_active_session(sqlite::Connection& connection, const std::string& project_id,
                                                const SessionSelector& selector, bool visible_only);
core::Result<SessionRecord> select_active_session(opening::StoreHandle& store, const std::string& project_id,
                                                  const SessionSelector& selector);

// Newest first (ties: greater id first); `limit` must be 1..1000.
core::Result<std::vector<SessionRecord>> list_sessions(opening::StoreHandle& store,
                                                       const std::string& project_id, bool active_only,
                                                       uint32_t limit);

// The active work item with that id, as projected; NotFound "active work item <id>".
core::Result<projection::ProjectedWorkItem> work_external_key(opening::StoreHandle& store,
                                                              const std::string& project_id,
                                                              const std::string& work_item_id);

// The id of the work item with that key, retired ones included; NotFound "work item <key>".
core::Result<std::string> find_work_id_by_key(opening::StoreHandle& store, const std::string& project_id,
                                              const std::string& key);

}  // namespace kiv::store::sessions
