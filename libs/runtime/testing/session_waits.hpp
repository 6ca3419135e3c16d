// Test fixture: a wait record in a session's log, as the MCP server writes it
// (event type "mcp.wait_created" or "mcp.wait_replied"), with the project
// revision moved on as a write would. Header only: the runtime's tests include
// it, the library never does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/json/value.hpp"
#include "core/ulid.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::testing {

inline void record_wait_event(store::opening::StoreHandle& store, const std::string& project,
                              const std::string& session, const std::string& wait_id, const std::string& type,
                              const std::string& status) {
  const std::string payload = core::json::compact(core::Json{{"wait",
                                                              {{"id", wait_id},
                                                               {"client", "c"},
                                                               {"session_id", session},
                                                               {"checkpoint_id", wait_id},
                                                               {"question", "q"},
                                                               {"status", status},
                                                               {"created_at", 1},
                                                               {"revision", 1}}}});
  auto current =
      store.connection.query_value<uint64_t>("SELECT project_revision FROM projects WHERE id=?1", project);
  ASSERT_TRUE(current) << current.error().display();
  const uint64_t next = *current + 1;
  auto inserted = store.connection.execute(
      "INSERT INTO events(id,project_id,session_id,event_type,importance,summary,payload_json,"
      "project_revision,created_at) VALUES(?1,?2,?3,?4,'normal','wait',?5,?6,0)",
      core::ulid::generate_now(), project, session, type, payload, next);
  ASSERT_TRUE(inserted) << inserted.error().display();
  ASSERT_TRUE(store.connection.execute("UPDATE projects SET project_revision=?1 WHERE id=?2", next, project));
}

}  // namespace kiv::runtime::testing
