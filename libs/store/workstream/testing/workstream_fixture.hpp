// Test fixture: an in-memory store with one project whose primary workstream
// ledger can declare workstreams, as the source projection would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "store/opening/internal/database_setup.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/source_record.hpp"
#include "store/schema/migrate.hpp"
#include "store/testing/projected_rows.hpp"
#include "store/testing/schema_fixtures.hpp"
#include "store/workstream/catalog_replacement.hpp"

namespace kiv::store::workstream::testing {

using store::testing::exec_ok;
using store::testing::id26;

// The nested workstream error kind of a failure, for assertions.
inline std::string workstream_message(const core::Error& e) {
  // The prefix keeps another kind of error from matching an expected workstream message and still
  // shows the real error in the test output.
  return e.kind == core::ErrorKind::Workstream ? e.display() : "not a workstream error: " + e.display();
}

// SetUp() creates project P and its primary ledger S at revision 1 with fingerprint "f1". Tests
// then add work, call declare() to replace the catalog, and reach the raw connection through c().
// The catalog itself is not created until a test asks for it.
class WorkstreamStore : public ::testing::Test {
 protected:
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
            "VALUES(?1,?2,'ledger','primary','work.yaml','yaml','yaml-workstream-ledger-v1',1,'f1','fresh')",
            S, P);
  }
  sqlite::Connection& c() { return store.connection; }

  // The work belongs to source S and gets no ownership row here; its owner comes from a later
  // declaration.
  void add_work(const std::string& id, const std::string& key) {
    exec_ok(c(),
            "INSERT INTO "
            "work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
            "payload_json,updated_at,raw_status,status) VALUES(?1,?2,?3,?4,'{}',0,1,?5,0,'ready','ready')",
            id, P, key, S, store::testing::work_item_payload(id, key, S));
  }
  // The title follows from the key, as in "alpha title". The version stays at 1 unless given, so a
  // test that changes the state alone presents a change under the same authority version.
  Workstream ws(const std::string& id, const std::string& key,
                WorkstreamState state = WorkstreamState::Active, uint64_t version = 1,
                std::vector<std::string> goals = {}) {
    return Workstream{id, P, key, key + " title", state, version, std::move(goals), {}};
  }
  // The revision is read from the table on each call, so the record keeps up with the raises made
  // by declare(). The fingerprint is a filler: declare() passes the new one separately.
  records::Source ledger() {
    records::Source s;
    s.id = S;
    s.project_id = P;
    s.domain = "ledger";
    s.role = "primary";
    s.locator = "work.yaml";
    s.format = "yaml";
    s.adapter = "yaml-workstream-ledger-v1";
    s.revision = *c().query_value<uint64_t>("SELECT revision FROM sources WHERE id=?1", S);
    s.fingerprint = "f";
    s.freshness = core::SourceFreshness::Fresh;
    return s;
  }
  // Declares the catalog and, on success, raises the source's revision as the projection does.
  core::Status declare(const std::vector<Workstream>& list,
                       const std::vector<std::pair<std::string, std::string>>& owners,
                       const std::vector<WorkstreamMove>& moves = {}) {
    WorkstreamProjection projection;
    projection.catalog.version = 1;
    projection.catalog.project_id = P;
    projection.catalog.workstreams = list;
    // The pairs hold work first and owner second, while the projection entry takes workstream,
    // project, work.
    for (const auto& [work, owner] : owners) projection.ownership.push_back({owner, P, work});
    // The counter rises even if the declaration is then refused, so no two attempts of a test
    // share a fingerprint. The first attempt gets "f2".
    const std::string fingerprint = "f" + std::to_string(++declarations);
    // A refusal returns here, before the source row is touched, and leaves its revision and
    // fingerprint at the last accepted declaration.
    KIV_TRY(replace_workstream_catalog(c(), ledger(), fingerprint, projection, moves));
    // The row must receive the very fingerprint the replacement was given; if the two differ, the
    // catalog counts as stale and cannot be read.
    KIV_TRY(c().execute("UPDATE sources SET revision=revision+1,fingerprint=?1 WHERE id=?2", fingerprint, S));
    return {};
  }
  // Work W1 (key w1) in workstream A, W2 (key w2) in B.
  void declare_two() {
    // The work goes in first, so both items exist when the declaration assigns them. A failed
    // assertion in this helper ends only the helper; the calling test runs on.
    add_work(W1, "w1");
    add_work(W2, "w2");
    auto r = declare({ws(A, "alpha"), ws(B, "beta")}, {{W1, A}, {W2, B}});
    ASSERT_TRUE(r) << r.error().display();
  }
  // The default status is one that keeps the session's work from being moved. Without work the
  // session belongs to the project alone.
  void add_session(const std::string& id, const std::optional<std::string>& work,
                   const char* status = "active") {
    exec_ok(c(),
            "INSERT INTO sessions(id,project_id,work_item_id,agent_id,provider,model,status,started_at,"
            "start_project_revision,revision) VALUES(?1,?2,?3,'agent','p','m',?4,0,0,1)",
            id, P, work, std::string(status));
  }

  opening::StoreHandle store;
  // Starts at 1 to match the "f1" that SetUp() stores.
  int declarations = 1;
  const std::string P = id26("0P");
  const std::string S = id26("0S");
  const std::string A = id26("0A");
  const std::string B = id26("0B");
  const std::string W1 = id26("0W1");
  const std::string W2 = id26("0W2");
};

}  // namespace kiv::store::workstream::testing
