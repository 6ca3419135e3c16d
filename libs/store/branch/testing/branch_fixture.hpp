// Test fixture for work branches: an in-memory store with one project at
// revision 0, one fresh source and a ready work item "W-1" of it, and helpers
// that create branches, sessions, claims and checkpoints.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/branch/branches.hpp"
#include "store/opening/internal/database_setup.hpp"
#include "store/opening/store_handle.hpp"
#include "store/schema/migrate.hpp"
#include "store/testing/projected_rows.hpp"
#include "store/testing/schema_fixtures.hpp"

namespace kiv::store::branch::testing {

using store::testing::exec_ok;
using store::testing::id26;

// Rows are built in two ways. Branches and switches go through the public calls and so append
// events and advance the revision; work items, sessions, claims and checkpoints are inserted by
// SQL and leave the revision alone. The store is usable only after SetUp has run.
class BranchStore : public ::testing::Test {
 protected:
  // Inserts go from the project to its source to the work item, because each row names the one
  // before it.
  void SetUp() override {
    auto h = schema::migrate(std::move(*opening::internal::open_memory_connection()), false);
    ASSERT_TRUE(h);
    store = opening::StoreHandle(std::move(*h));
    exec_ok(c(),
            "INSERT INTO projects(id,external_key,name,root,authority_mode) "
            "VALUES(?1,'k','n','/r','source_first')",
            P);
    exec_ok(c(),
            "INSERT INTO "
            "sources(id,project_id,domain,role,locator,format,adapter,revision,fingerprint,freshness) "
            "VALUES(?1,?2,'work','primary','work.md','markdown','a',1,'f1','fresh')",
            S, P);
    add_work(W1, "W-1", "ready");
  }
  sqlite::Connection& c() { return store.connection; }
  // Has no WHERE clause, so it relies on the store holding exactly one project; the same goes for
  // the current branch below. Read it just before each write, which must name the present
  // revision.
  uint64_t revision() { return *c().query_value<uint64_t>("SELECT project_revision FROM projects"); }
  std::optional<std::string> current() {
    return *c().query_value<std::optional<std::string>>("SELECT current_branch_id FROM projects");
  }

  void add_work(const std::string& id, const std::string& key, const std::string& status) {
    // The status is written to both status columns and into the payload, so the row and its JSON
    // agree.
    exec_ok(c(),
            "INSERT INTO "
            "work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
            "payload_json,updated_at,raw_status,status) VALUES(?1,?2,?3,?4,'{}',1,1,?5,0,?6,?6)",
            id, P, key, S, store::testing::work_item_payload(id, key, S, status), status);
  }

  // No parent means forking from the main line. The payload test expects this very actor and
  // reason.
  CreateBranchRequest request(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    return CreateBranchRequest{std::move(parent), std::nullopt, name, "agent", "why"};
  }
  // Creates a branch (failing the test otherwise) and returns its id.
  std::string create(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    auto made = create_branch(store, P, revision(), request(name, std::move(parent)));
    // Cannot be an ASSERT, which returns without a value and so needs a void function. After a
    // failure the test goes on with an empty id.
    EXPECT_TRUE(made) << made.error().display();
    return made ? made->value.id : std::string();
  }
  void select(const std::optional<std::string>& target) {
    // No target selects the main line. Choosing the line already current fails, as switch_branch
    // refuses it.
    auto switched = switch_branch(store, P, revision(), target, "agent", "why");
    ASSERT_TRUE(switched) << switched.error().display();
  }

  void add_session(const std::string& id, const std::optional<std::string>& branch, const std::string& status,
                   const std::optional<std::string>& work = std::nullopt) {
    // The session is tied to the given branch whatever the project's current one is; no branch
    // means the main line.
    exec_ok(
        c(),
        "INSERT INTO sessions(id,project_id,work_item_id,branch_id,agent_id,provider,model,status,started_at,"
        "start_project_revision,revision) VALUES(?1,?2,?3,?4,'agent','p','m',?5,0,0,1)",
        id, P, work, branch, status);
  }
  void add_claim(const std::string& id, const std::string& session, const std::optional<std::string>& branch,
                 const std::string& status, std::optional<int64_t> expires_at = std::nullopt,
                 std::optional<int64_t> released_at = std::nullopt, const std::string& work = "") {
    // An empty `work` stands for W1, since a default argument cannot name a non-static member. The
    // status is stored as given, so a claim can be marked active with an expiry long past.
    exec_ok(c(),
            "INSERT INTO claims(id,project_id,work_item_id,session_id,agent_id,branch_id,status,acquired_at,"
            "expires_at,released_at,revision) VALUES(?1,?2,?3,?4,'agent',?5,?6,0,?7,?8,1)",
            id, P, work.empty() ? W1 : work, session, branch, status, expires_at, released_at);
  }
  // A checkpoint of the session at `at`, which becomes the session's latest.
  void add_checkpoint(const std::string& id, const std::string& session, uint64_t at,
                      const std::string& open_loops_json, int64_t created_at = 5) {
    // The revision is cast because SQLite integers are signed.
    exec_ok(c(),
            "INSERT INTO checkpoints(id,session_id,project_revision,context_hash,digest,next_action,"
            "open_loops_json,changed_entities_json,revision,created_at) "
            "VALUES(?1,?2,?3,'h','d','n',?4,'[]',1,?5)",
            id, session, static_cast<int64_t>(at), open_loops_json, created_at);
    // Done after the insert so that the session points to a row that exists. A second checkpoint
    // for the session replaces the first as its latest.
    exec_ok(c(), "UPDATE sessions SET last_checkpoint_id=?1 WHERE id=?2", id, session);
  }

  // The log is append-only; tests that play a tampered store lift that guard.
  void allow_log_edits() {
    // IF EXISTS lets a test call this more than once. The change ends with the test, as the next
    // one gets a new store.
    exec_ok(c(), "DROP TRIGGER IF EXISTS event_no_update");
    exec_ok(c(), "DROP TRIGGER IF EXISTS event_no_delete");
  }

  opening::StoreHandle store;
  const std::string P = id26("0P");
  const std::string S = id26("0S");
  const std::string W1 = id26("0W1");
};

}  // namespace kiv::store::branch::testing
