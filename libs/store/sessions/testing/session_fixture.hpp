// Test fixture: an in-memory store whose project has one fresh ledger, one
// active workstream owning the work items "w1" and "w2", and helpers to start
// sessions and shape work items and dependencies.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/sessions/session_lifecycle.hpp"
#include "store/testing/projected_rows.hpp"
#include "store/workstream/testing/workstream_fixture.hpp"

namespace kiv::store::sessions::testing {

using store::testing::exec_ok;
using store::testing::id26;

class SessionStore : public workstream::testing::WorkstreamStore {
 protected:
  void SetUp() override {
    WorkstreamStore::SetUp();
    add_work(W1, "w1");
    add_work(W2, "w2");
    auto r = declare({ws(A, "alpha")}, {{W1, A}, {W2, A}});
    ASSERT_TRUE(r) << r.error().display();
  }
  uint64_t rev() {
    return *c().query_value<uint64_t>("SELECT project_revision FROM projects WHERE id=?1", P);
  }
  int64_t count(const std::string& sql) { return *c().query_value<int64_t>(sql); }

  static SessionStartRequest request(std::optional<std::string> work = std::nullopt, bool claim = false,
                                     std::string agent = "agent") {
    return SessionStartRequest{.branch_id = std::nullopt,
                               .ttl_ms = std::nullopt,
                               .agent_id = std::move(agent),
                               .provider = "prov",
                               .model = "model",
                               .work = std::move(work),
                               .claim = claim};
  }
  core::Result<StartedSession> start(const SessionStartRequest& r,
                                     const std::optional<core::session::McpSessionBinding>& binding = {}) {
    return start_session(store, P, rev(), r, binding);
  }
  // Starts and returns a session, failing the test otherwise.
  StartedSession started(const SessionStartRequest& r) {
    auto s = start(r);
    EXPECT_TRUE(s) << s.error().display();
    return s ? std::move(*s) : StartedSession{};
  }
  // A work item with that key (upper-case ULID letters) and status, owned by no workstream.
  static std::string item_id(const std::string& key) { return store::testing::id26("0K" + key); }
  void item(const std::string& key, const std::string& status = "ready", int active = 1) {
    const std::string id = item_id(key);
    exec_ok(c(),
            "INSERT OR REPLACE INTO "
            "work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,"
            "revision,payload_json,updated_at,raw_status,status,active) "
            "VALUES(?1,?2,?3,?4,'{}',0,1,?5,0,?6,?6,?7)",
            id, P, key, S, store::testing::work_item_payload(id, key, S, status), status, int64_t{active});
  }
  void depends(const std::string& from, const std::string& to, int required = 1) {
    exec_ok(c(),
            "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
            "source_ref_json,source_revision,revision) "
            "VALUES(?1,?2,'work_item',?3,'depends_on','work_item',?4,?5,"
            "?6,?7,1,1)",
            store::testing::id26(fmt::format("0E{:03}", ++edges)), P, from, to, int64_t{required}, S,
            std::string(R"({"source_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","locator":"w.md","source_revision":1,)"
                        R"("source_fingerprint":"f"})"));
  }
  // Moves the work item with that id to a second, work-domain source whose freshness is `freshness`.
  void work_source(const std::string& work_id, const std::string& freshness) {
    exec_ok(c(),
            "INSERT OR REPLACE INTO "
            "sources(id,project_id,domain,role,locator,format,adapter,revision,fingerprint,"
            "freshness) VALUES(?1,?2,'work','primary','w.md','markdown','a',1,'f',?3)",
            S2, P, freshness);
    exec_ok(c(), "UPDATE work_items SET source_id=?1 WHERE id=?2", S2, work_id);
  }
  int edges = 0;
  const std::string S2 = id26("0SW");
};

}  // namespace kiv::store::sessions::testing
