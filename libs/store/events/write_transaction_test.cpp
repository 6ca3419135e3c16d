/*
 * Exercises the write transaction against a real store file, from the plain append to failures at
 * its different stages. The first fixture gives each test a project at revision 5 and an open
 * store, so a first write expects 5 and produces 6. The second adds sessions, work items and
 * branches for the binding rules, and also covers custom events, which are checked more strictly.
 * Failures are judged by the error and, where it matters, by what the store holds afterwards:
 * revision, event count, and whether a transaction is still open.
 */
#include "store/events/write_transaction.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/error_details.hpp"
#include "core/event_payload/payloads.hpp"
#include "core/ulid.hpp"
#include "store/events/custom_events.hpp"
#include "store/testing/schema_fixtures.hpp"
#include "store/testing/store_fixture.hpp"

namespace kiv::store::events {
namespace {

// Makes a fixed id from a short tag, so the same tag names the same row in the SQL, the events and
// the expected messages. The leading 0 keeps the first character within a ULID's range, which ends
// at 7, whatever letter the tag begins with.
std::string tid(std::string_view tag) {
  return testing::id26("0" + std::string(tag));
}

// Starts each test from a project at revision 5 with no events written yet.
class WriteTransactionTest : public testing::StoreFileTest {
 protected:
  void SetUp() override {
    StoreFileTest::SetUp();
    project_ = add_project("P1", 5);
    store_ = open_write();
  }

  // Writes with an inner step that does nothing, so whatever changes in the store comes from the
  // transaction itself. The event is taken by value, which lets a test pass the same one again.
  core::Result<WriteResult<void>> write(uint64_t expected,
                                        NewEvent event = new_event("note.added", "A note")) {
    return run_write_transaction(store_, project_, expected, std::move(event),
                                 [](sqlite::Connection&, uint64_t, NewEvent&) -> core::Status { return {}; });
  }
  // Reads on the connection that made the write, so a change left in an open transaction would be
  // seen here too.
  int64_t revision() {
    return *store_.connection.query_value<int64_t>("SELECT project_revision FROM projects WHERE id=?1",
                                                   project_);
  }
  // Counts the events of all projects, not only of project_.
  int64_t event_count() { return *store_.connection.query_value<int64_t>("SELECT count(*) FROM events"); }

  std::string project_;
  opening::StoreHandle store_;
};

TEST_F(WriteTransactionTest, AdvancesByOneWithExactlyOneEventAndRefusesAStaleRevision) {
  auto first = write(5);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(revision(), 6);
  EXPECT_EQ(event_count(), 1);
  EXPECT_EQ(first->event.project_revision, 6u);
  EXPECT_EQ(first->event.project_id, project_);
  EXPECT_TRUE(core::ulid::is_valid(first->event.id));
  // The returned record is built in memory, so the row is read back to show that the stored
  // revision agrees with it.
  EXPECT_EQ(*store_.connection.query_value<int64_t>("SELECT project_revision FROM events WHERE id=?1",
                                                    first->event.id),
            6);

  // The same expectation is now stale: the first write moved the project from 5 to 6.
  auto again = write(5);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, core::ErrorKind::RevisionConflict);
  EXPECT_EQ(again.error().display(), "revision conflict: expected 5, actual 6");
  // The two revisions are also carried as typed details, so a caller need not parse the message.
  auto* conflict = again.error().details<core::RevisionConflictDetails>();
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->expected, 5u);
  EXPECT_EQ(conflict->actual, 6u);
  EXPECT_EQ(revision(), 6);
  EXPECT_EQ(event_count(), 1);
  // Autocommit is on again only when no transaction is open, so this shows that the refused write
  // ended its own.
  EXPECT_TRUE(store_.connection.autocommit());
}

// A producer's typed payload is stored as the record writes it, under the importance's name.
TEST_F(WriteTransactionTest, TypedBuiltinEventIsStoredAsItsRecord) {
  namespace ep = core::event_payload;
  // The importance goes in as an enum and must come out as the text "critical", both in the
  // returned record and in the row.
  auto event = ep::make_event("claim.released", ep::EventImportance::Critical, "claim released",
                              ep::ClaimEnded{.claim_id = tid("C1"), .expired_at = -1, .reason = "done"});
  ASSERT_TRUE(event);
  auto written = write(5, new_event(*std::move(event)));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->event.importance, "critical");
  EXPECT_EQ(*store_.connection.query_value<std::string>("SELECT importance FROM events WHERE id=?1",
                                                        written->event.id),
            "critical");
  // Compared as exact text, so key order, spacing and the negative number all count.
  EXPECT_EQ(*store_.connection.query_value<std::string>("SELECT payload_json FROM events WHERE id=?1",
                                                        written->event.id),
            R"({"claim_id":")" + tid("C1") + R"(","expired_at":-1,"reason":"done"})");
}

// Each case fails at a different point after BEGIN: in the inner step, at the compare-and-set, in
// the binding check, in the event's validation, and at COMMIT. All of them expect revision 5,
// which holds only because each earlier case was rolled back in full.
TEST_F(WriteTransactionTest, FailingStepsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<core::Status(sqlite::Connection&, uint64_t, NewEvent&)> inner;
    core::ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"inner fails after writing",
       [&](sqlite::Connection& c, uint64_t, NewEvent&) -> core::Status {
         // Writes before refusing, so that the rollback has something to undo; without this change
         // the name check below would prove nothing.
         KIV_TRY(c.execute("UPDATE projects SET name='changed' WHERE id=?1", project_));
         return core::fail(core::Error::rule_violation("inner refused"));
       },
       core::ErrorKind::RuleViolation, "inner refused"},
      {"inner moves the revision itself",
       [&](sqlite::Connection& c, uint64_t r, NewEvent&) -> core::Status {
         // Here r is 6. The transaction's own update looks for revision 5, matches no row, and
         // reports the conflict although the number stored is the one it wanted.
         KIV_TRY(c.execute("UPDATE projects SET project_revision=?1 WHERE id=?2", static_cast<int64_t>(r),
                           project_));
         return {};
       },
       core::ErrorKind::MutationConflict, "transaction changed project revision outside the domain contract"},
      {"event names a missing work item",
       [&](sqlite::Connection&, uint64_t, NewEvent& e) -> core::Status {
         // Set by the inner step, so the missing row can be found only by a binding check that
         // runs after it.
         e.work_item_id = tid("NXWRK");
         return {};
       },
       core::ErrorKind::NotFound, "work_items " + tid("NXWRK")},
      {"inner breaks the event's summary",
       [&](sqlite::Connection&, uint64_t, NewEvent& e) -> core::Status {
         // The shape check before BEGIN has already passed and does not look at the summary. The
         // refusal comes from append_event, after the revision was advanced, so this case shows
         // that the advance is undone as well.
         e.summary = "   ";
         return {};
       },
       core::ErrorKind::InvalidInput,
       "event requires a valid type of 1..128 bytes, importance and summary of 1..8192 bytes"},
      {"COMMIT itself fails",
       [&](sqlite::Connection& c, uint64_t, NewEvent&) -> core::Status {
         // A deferred reference is checked only at COMMIT, which then refuses.
         KIV_TRY(c.exec("PRAGMA defer_foreign_keys=1"));
         // An ordinary change beside the orphan row: it succeeds by itself and must vanish with
         // the failed COMMIT.
         KIV_TRY(c.execute("UPDATE projects SET name='changed' WHERE id=?1", project_));
         KIV_TRY(
             c.execute("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) "
                       "VALUES(?1,?2,'d','primary','l','f','a','fresh')",
                       tid("ORPHN"), tid("NOPRJ")));
         return {};
       },
       core::ErrorKind::Storage, "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto result = run_write_transaction(store_, project_, 5, new_event("note.added", "A note"), c.inner);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().text, c.text) << c.name;
    EXPECT_EQ(revision(), 5) << c.name;
    EXPECT_EQ(event_count(), 0) << c.name;
    // Two of the inner steps set the name to "changed", so the original value shows that their
    // writes are gone.
    EXPECT_EQ(*store_.connection.query_value<std::string>("SELECT name FROM projects WHERE id=?1", project_),
              "name");
    // Also needed for the next case, since BEGIN fails on a connection that still has a
    // transaction open.
    EXPECT_TRUE(store_.connection.autocommit()) << c.name;
  }
}

// A malformed event is refused before BEGIN: the unknown project that BEGIN's
// revision read would report is never reached.
TEST_F(WriteTransactionTest, MalformedEventsFailBeforeTheTransaction) {
  auto urgent = new_event("note.added", "A note");
  urgent.importance = "urgent";
  // Importance names are matched exactly, so a capital letter is enough to be refused.
  auto capital = new_event("note.added", "A note");
  capital.importance = "Normal";
  auto array_payload = new_event("note.added", "A note");
  array_payload.payload = core::Json::array();
  // A JSON null is not an empty object; a payload must be an object even when it has nothing to
  // say.
  auto null_payload = new_event("note.added", "A note");
  null_payload.payload = nullptr;
  // U+3000 is the ideographic space, so blankness covers more than ASCII whitespace.
  auto blank_type = new_event(" \t\u3000", "A note");
  for (auto* event : {&urgent, &capital, &array_payload, &null_payload, &blank_type}) {
    auto result =
        run_write_transaction(store_, tid("XXX"), 0, *event,
                              [](sqlite::Connection&, uint64_t, NewEvent&) -> core::Status { return {}; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, core::ErrorKind::InvalidInput);
    EXPECT_EQ(result.error().text, "event requires a type, object payload and valid importance");
  }
}

TEST_F(WriteTransactionTest, RevisionRangeAndMissingProject) {
  // 2 to the power 63, one more than a signed 64-bit integer holds. It is refused for its range
  // before the stored revision is read; otherwise the answer would be a revision conflict with 5.
  constexpr uint64_t kTooBig = uint64_t{1} << 63;
  auto too_big = write(kTooBig);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text, "revision exceeds SQLite integer range");

  // Revision 0 is in range and the event is well formed, so the write gets as far as looking for
  // the project.
  auto missing =
      run_write_transaction(store_, tid("XXX"), 0, new_event("note.added", "A note"),
                            [](sqlite::Connection&, uint64_t, NewEvent&) -> core::Status { return {}; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "project " + tid("XXX"));

  // The largest revision SQLite can hold is itself a valid expectation and matches the stored one.
  // Only the next revision, one higher, is out of range, so this failure happens inside the
  // transaction and has to be rolled back.
  const uint64_t max = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(store_.connection.execute("UPDATE projects SET project_revision=?1 WHERE id=?2",
                                        static_cast<int64_t>(max), project_));
  auto at_max = write(max);
  ASSERT_FALSE(at_max);
  EXPECT_EQ(at_max.error().text, "revision exceeds SQLite integer range");
  EXPECT_EQ(revision(), static_cast<int64_t>(max));
  EXPECT_TRUE(store_.connection.autocommit());
}

TEST_F(WriteTransactionTest, InnerResultAndNullForAbsentIds) {
  // The inner step is handed the revision the event will get, not the expected one: 5 becomes 6,
  // and 6 times 10 gives the 60 checked below.
  auto result = run_write_transaction(store_, project_, 5, new_event("note.added", "A note"),
                                      [](sqlite::Connection&, uint64_t new_revision,
                                         NewEvent&) -> core::Result<uint64_t> { return new_revision * 10; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->value, 60u);
  // Absent ids must be stored as NULL and not as empty text, because find_work_event relies on
  // NULL to match events without a branch.
  EXPECT_EQ(*store_.connection.query_value<int64_t>("SELECT count(*) FROM events WHERE work_item_id IS NULL "
                                                    "AND session_id IS NULL AND branch_id IS NULL"),
            1);
}

TEST_F(WriteTransactionTest, McpOperationTagsOnlyEventsOfItsProject) {
  const std::string other = add_project("P2", 0);
  const std::string operation = tid("MCP1");
  // The handle's operation belongs to project_ only; the write to the other project further down
  // uses this same handle.
  store_.mcp_operation = McpOperationContext{project_, operation};
  auto event = new_event("note.added", "A note");
  // The caller's own value under the reserved key must be overwritten by the handle's operation,
  // while the other field stays.
  event.payload = {{"mcp_operation_id", "caller value"}, {"count", 1}};
  auto tagged = write(5, event);
  ASSERT_TRUE(tagged) << tagged.error().text;
  EXPECT_EQ(tagged->event.payload["mcp_operation_id"], operation);
  // The keys are stored in sorted order here, although the payload above lists them the other way
  // round.
  EXPECT_EQ(*store_.connection.query_value<std::string>("SELECT payload_json FROM events WHERE id=?1",
                                                        tagged->event.id),
            "{\"count\":1,\"mcp_operation_id\":\"" + operation + "\"}");

  // The projects differ, so take_mcp_operation leaves the event without an operation and no key is
  // added.
  auto untagged =
      run_write_transaction(store_, other, 0, new_event("note.added", "A note"),
                            [](sqlite::Connection&, uint64_t, NewEvent&) -> core::Status { return {}; });
  ASSERT_TRUE(untagged);
  EXPECT_FALSE(untagged->event.payload.contains("mcp_operation_id"));
}

// Covers both ways an event's own operation meets a handle: one with no operation at all, then one
// that belongs to a different operation of the same project.
TEST_F(WriteTransactionTest, AnEventNamingItsOperationCarriesItOnAnyHandle) {
  const std::string operation = tid("MCP2");
  auto event = new_event("note.added", "A note");
  event.payload = {{"count", 1}};
  event.mcp_operation_id = operation;
  auto tagged = write(5, event);
  ASSERT_TRUE(tagged) << tagged.error().text;
  EXPECT_EQ(*store_.connection.query_value<std::string>("SELECT payload_json FROM events WHERE id=?1",
                                                        tagged->event.id),
            "{\"count\":1,\"mcp_operation_id\":\"" + operation + "\"}");
  // A handle of another operation leaves an event that names its own as it is.
  store_.mcp_operation = McpOperationContext{project_, tid("MCP3")};
  event.mcp_operation_id = operation;
  // Expects 6, since the first write of this test advanced the project from 5.
  auto own = write(6, event);
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(own->event.payload["mcp_operation_id"], operation);
  // A handle moved into another carries its operation with it.
  opening::StoreHandle moved = std::move(store_);
  EXPECT_EQ(moved.mcp_operation->operation_id, tid("MCP3"));
  // Moved back so that the fixture's member is a usable handle again, which also tests move
  // assignment after the move construction above.
  store_ = std::move(moved);
  EXPECT_EQ(store_.mcp_operation->operation_id, tid("MCP3"));
}

// Sessions, work items and branches for the binding checks.
class EventBindingTest : public WriteTransactionTest {
 protected:
  // Inserts the rows directly, so the project stays at revision 5 and the log stays empty. Sources
  // come before the work items that name them, and work items and branches before the sessions.
  void SetUp() override {
    WriteTransactionTest::SetUp();
    const std::string p = project_;
    raw_exec("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) VALUES('" +
             tid("SRC") + "','" + p + "','work','primary','w.md','markdown','markdown-ledger-v1','fresh')");
    // Two work items, so that an event can name one its session is not bound to.
    for (const char* w : {"WA", "WB"}) {
      raw_exec(
          "INSERT INTO "
          "work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
          "payload_json,updated_at,raw_status,status) VALUES('" +
          tid(w) + "','" + p + "','" + w + "','" + tid("SRC") + "','{}',1,1,'{}',0,'ready','ready')");
    }
    // One branch is active and one is merged, because custom events accept only an active branch.
    raw_exec("INSERT INTO branches(id,project_id,name,fork_project_revision,status,revision) VALUES('" +
             tid("BX") + "','" + p + "','bx',0,'active',1),('" + tid("BY") + "','" + p +
             "','by',0,'merged',1)");
    // SACT is active and bound to both WA and BX; SENDED is ended and bound to neither.
    add_session("SACT", "WA", "BX", "active");
    add_session("SENDED", std::nullopt, std::nullopt, "ended");
  }
  void add_session(const char* tag, std::optional<const char*> work, std::optional<const char*> branch,
                   const char* status) {
    // An absent work item or branch becomes SQL NULL without quotes, not the text 'NULL'.
    auto quoted = [](std::optional<const char*> t) { return t ? "'" + tid(*t) + "'" : std::string("NULL"); };
    raw_exec(
        "INSERT INTO sessions(id,project_id,work_item_id,branch_id,agent_id,provider,model,status,started_at,"
        "start_project_revision,revision) VALUES('" +
        tid(tag) + "','" + project_ + "'," + quoted(work) + "," + quoted(branch) + ",'a','p','m','" + status +
        "',0,0,1)");
  }
  // Reads the current revision for each call, so a refusal seen through this helper comes from the
  // custom event rules and not from a stale expectation.
  core::Result<EventRecord> custom(NewEvent event, bool with_branch = false) {
    const uint64_t current = static_cast<uint64_t>(revision());
    return with_branch ? append_custom_event_with_branch(store_, project_, current, std::move(event))
                       : append_custom_event(store_, project_, current, std::move(event));
  }
};

// The event names only a session; the work item and branch in the returned record were filled in
// from that session's row.
TEST_F(EventBindingTest, EventTakesItsSessionsWorkAndBranch) {
  auto event = new_event("note.added", "A note");
  event.session_id = tid("SACT");
  auto bound = write(5, event);
  ASSERT_TRUE(bound) << bound.error().text;
  EXPECT_EQ(bound->event.work_item_id, tid("WA"));
  EXPECT_EQ(bound->event.branch_id, tid("BX"));

  struct Case {
    std::optional<std::string> work, branch;
    std::string text;
  };
  // Each case contradicts one binding and leaves the other absent, so the message shows which of
  // the two was compared.
  const Case conflicts[] = {
      {tid("WB"), std::nullopt, "event work conflicts with its session binding"},
      {std::nullopt, tid("BY"), "event branch conflicts with its session binding"},
  };
  for (const auto& c : conflicts) {
    auto e = event;
    e.work_item_id = c.work;
    e.branch_id = c.branch;
    // The successful write above moved the project to 6. A refused write leaves it there, so every
    // case can expect 6.
    auto result = write(6, e);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, c.text);
  }
  // A branch named for a session without one conflicts as well.
  auto no_branch_session = new_event("note.added", "A note");
  no_branch_session.session_id = tid("SENDED");
  no_branch_session.branch_id = tid("BX");
  EXPECT_EQ(write(6, no_branch_session).error().text, "event branch conflicts with its session binding");
}

TEST_F(EventBindingTest, CustomEventsUseTheStrictChecksAndReservedNames) {
  auto ended = new_event("note.added", "A note");
  ended.session_id = tid("SENDED");
  // Domain writes accept an ended session's event; a custom event must come from an active one.
  EXPECT_TRUE(write(5, ended));
  // The very event just accepted as a domain write is refused as a custom one, so the session's
  // status alone makes the difference.
  auto refused = custom(ended);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::ErrorKind::InvalidTransition);
  EXPECT_EQ(refused.error().text, "session " + tid("SENDED") + " is ended");

  struct Case {
    NewEvent event;
    bool with_branch;
    core::ErrorKind kind;
    std::string text;
  };
  auto make = [](std::string type, core::Json payload = core::Json::object()) {
    auto e = new_event(std::move(type), "A note");
    e.payload = std::move(payload);
    return e;
  };
  // The branch exists but is merged, and it is reported as not found, as if there were no such
  // branch.
  auto merged_branch = make("note.added");
  merged_branch.branch_id = tid("BY");
  // Names no branch itself. Sent with with_branch set, it means the selection is no branch, which
  // contradicts the session's BX.
  auto session_on_branch = make("note.added");
  session_on_branch.session_id = tid("SACT");
  // Reserved names are matched by prefix, so "source.anything" and even a bare "mcp." are refused.
  // The operation key is refused for being present, even when its value is null. The text ending
  // in FAU has a ULID's length but contains U, a letter the ULID alphabet leaves out, so it fails
  // on form, while a well-formed id without a row gets as far as the lookup and gives NotFound.
  const std::vector<Case> cases = {
      {make("session.started"), false, core::ErrorKind::InvalidInput,
       "runtime event type is reserved; use the corresponding domain operation"},
      {make("source.anything"), false, core::ErrorKind::InvalidInput,
       "runtime event type is reserved; use the corresponding domain operation"},
      {make("mcp."), false, core::ErrorKind::InvalidInput,
       "runtime event type is reserved; use the corresponding domain operation"},
      {make("note.added", {{"mcp_operation_id", nullptr}}), false, core::ErrorKind::InvalidInput,
       "MCP operation correlation is reserved for the runtime"},
      // The payload schema refuses a malformed reference before the reference lookup runs.
      {make("note.added", {{"source_id", 7}}), false, core::ErrorKind::InvalidInput,
       "event payload contains an unknown field or invalid field type/value"},
      {make("note.added", {{"source_id", "01ARZ3NDEKTSV4RRFFQ69G5FAU"}}), false,
       core::ErrorKind::InvalidInput, "event payload contains an unknown field or invalid field type/value"},
      {make("note.added", {{"source_id", tid("NXSRC")}}), false, core::ErrorKind::NotFound,
       "sources " + tid("NXSRC")},
      {merged_branch, false, core::ErrorKind::NotFound, "active branch " + tid("BY")},
      {session_on_branch, true, core::ErrorKind::InvalidInput,
       "event session conflicts with the explicitly selected branch"},
  };
  for (const auto& c : cases) {
    auto result = custom(c.event, c.with_branch);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, c.kind) << c.text;
    EXPECT_EQ(result.error().text, c.text);
  }

  // The positive side of the table: a longer name that merely begins with "work.claimed" is
  // allowed, and the source it refers to exists.
  auto accepted = custom(make("work.claimed.note", {{"source_id", tid("SRC")}}));
  ASSERT_TRUE(accepted) << accepted.error().text;
  auto on_branch = make("note.added");
  on_branch.session_id = tid("SACT");
  on_branch.branch_id = tid("BX");
  // Differs from the refused session_on_branch case only in naming BX, the session's own branch,
  // so agreement between the two is what gets it accepted.
  EXPECT_TRUE(custom(on_branch, true));
}

}  // namespace
}  // namespace kiv::store::events
