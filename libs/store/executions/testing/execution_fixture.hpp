// Test fixture: a store with two workstreams, work W1 and W2, and the active
// session S1 on W1 scoped to its workstream, ready to register executions.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/executions/managed_executions.hpp"
#include "store/scope_membership/membership.hpp"
#include "store/sessions/session_record.hpp"
#include "store/workstream/testing/workstream_fixture.hpp"

namespace kiv::store::executions::testing {

using workstream::testing::exec_ok;
using workstream::testing::id26;

class ExecutionJournalTest : public workstream::testing::WorkstreamStore {
 protected:
  void SetUp() override {
    WorkstreamStore::SetUp();
    declare_two();
    session(S1, W1);
  }
  void session(const std::string& id, std::optional<std::string> work, const char* status = "active") {
    add_session(id, work, status);
    auto record = sessions::get_session(c(), P, id);
    ASSERT_TRUE(record);
    ASSERT_TRUE(scope_membership::conversation_workstream_scope(
        c(), *record, work ? std::nullopt : std::optional<std::string>(A), std::nullopt));
  }
  uint64_t revision() {
    return *c().query_value<uint64_t>("SELECT project_revision FROM projects WHERE id=?1", P);
  }
  int64_t event_count() { return *c().query_value<int64_t>("SELECT count(*) FROM events"); }

  static ExecutionIntent managed(std::string key = "op-1") {
    return {std::move(key), "run the tests", ExecutionExecutor::ManagedLocal, {"ctest", "-j4"}, "/repo", {}};
  }
  static ExecutionIntent with_secret() {
    ExecutionIntent i = managed("op-secret");
    i.command.push_back("--token=ghp_abcdefghijklmnopqrstuvwxyz0123456789");
    return i;
  }
  static ExecutionIntent external(std::string key = "ext-1") {
    return {std::move(key), "host work", ExecutionExecutor::External, {}, "/repo", "host-run-7"};
  }
  core::Result<ExecutionWrite> reg(const ExecutionIntent& intent, const std::string& session_id = "") {
    return register_execution(store, P, revision(), session_id.empty() ? S1 : session_id, intent);
  }
  Execution started(const WorkerIdentity& worker) {
    auto r = reg(managed());
    EXPECT_TRUE(r) << r.error().display();
    auto s = mark_execution_starting(store, P, revision(), r->execution.id, worker);
    EXPECT_TRUE(s) << s.error().display();
    return s->execution;
  }
  ExecutionResult receipt(const Execution& e, bool success, std::optional<int32_t> code) {
    return {e.id, e.worker->nonce, *e.started_at + 5, success, code, std::nullopt, std::nullopt};
  }

  const std::string S1 = id26("0S1");
  const WorkerIdentity worker{id26("0N1"), 41, 9001, std::nullopt};
};

}  // namespace kiv::store::executions::testing
