// The log's lookups against its length: each one a session, work item, wait,
// binding, receipt or execution asks for takes the same steps however much
// other history the log holds, and none of its statements scans the events.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/cross_check.hpp"
#include "store/catalog/event_page.hpp"
#include "store/checkpoint/checkpoint_lookups.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/client/client_binding.hpp"
#include "store/compaction/compaction_events.hpp"
#include "store/delta/project_delta.hpp"
#include "store/events/event_lookup.hpp"
#include "store/executions/external_reports.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/management/management_events.hpp"
#include "store/mcp/bound_sessions.hpp"
#include "store/mcp/operation_receipts.hpp"
#include "store/mcp/waits.hpp"
#include "store/mutation/proposal_reads.hpp"
#include "store/resume/session_lineage.hpp"
#include "store/runtime_state/runtime_audit.hpp"
#include "store/sessions/handoff.hpp"
#include "store/sessions/session_log_reads.hpp"
#include "store/sessions/session_lookups.hpp"
#include "store/sources/source_record.hpp"
#include "store/sources/source_transitions.hpp"
#include "store/testing/statement_probe.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/workstream/work_ownership.hpp"

namespace kiv::store::schema {
namespace {

using testing::StatementProbe;

// Holds one small subject, session S1 on work item W1, and two ways to lengthen the log around it:
// add_history adds finished sessions of another work item, add_subject_notes adds events to the
// subject itself. A test builds the table of lookups, measures it with steps_of on a shorter log,
// lengthens the log and measures again.
class EventLookupsTest : public testing::ProjectStoreTest {
 protected:
  void SetUp() override {
    ProjectStoreTest::SetUp();
    // Foreign keys are off because the rows name a workstream, WA, that these statements do not
    // insert. The receipt at revision 20 names attempt A1 in its payload, which completes the
    // attempt started at 19; the one at 21, A2, has no receipt and stays pending. The attempt
    // listing test counts on exactly that one open attempt.
    raw_exec(fmt::format(
        "PRAGMA foreign_keys=0;"
        "INSERT INTO "
        "work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,revision,"
        "payload_json,updated_at,raw_status,status) "
        "VALUES('{0}','{1}','W2','{2}','{{}}',1,1,'{{}}',0,'ready',"
        "'ready');"
        "INSERT INTO session_workstreams(project_id,session_id,work_item_id,workstream_id,ownership_revision,"
        "authority_version) VALUES('{1}','{3}','{4}','{5}',1,1);"
        // The session's one saved checkpoint, with its receipt.
        "INSERT INTO checkpoints(id,session_id,project_revision,context_hash,digest,next_action,"
        "open_loops_json,changed_entities_json,revision,created_at) VALUES('{6}','{3}',20,'{7}','d','n','[]',"
        "'[]',1,20);"
        "UPDATE sessions SET last_checkpoint_id='{6}' WHERE id='{3}';"
        // Two attempts of the session: one completed by that receipt, one pending.
        "INSERT INTO events(id,project_id,work_item_id,session_id,event_type,importance,summary,payload_json,"
        "project_revision,created_at) "
        "VALUES('{9}','{1}','{4}','{3}','checkpoint.started','normal','s','{{}}',"
        "19,19),('{10}','{1}','{4}','{3}','checkpoint.started','normal','s','{{}}',21,21);"
        "INSERT INTO events(id,project_id,work_item_id,session_id,event_type,importance,summary,payload_json,"
        "project_revision,created_at) VALUES('{8}','{1}','{4}','{3}','checkpoint.created','normal','s',"
        "'{{\"attempt_id\":\"{9}\",\"checkpoint_id\":\"{6}\"}}',20,20);",
        tid("W2"), p_, tid("SRC"), tid("S1"), tid("W1"), tid("WA"), tid("K1"), std::string(64, 'a'),
        tid("E1"), tid("A1"), tid("A2")));
  }

  // `sessions` ended sessions of another work item, each with the events of
  // every kind the lookups follow, all of them finished: their own ids,
  // bindings and keys, none of the subject's.
  void add_history(int sessions) {
    std::string sql = "PRAGMA foreign_keys=0;BEGIN;";
    // Read once and then advanced in memory for each event; the last statement of the batch writes
    // it back, so the next batch continues the numbering.
    int64_t revision = raw_int(fmt::format("SELECT project_revision FROM projects WHERE id='{}'", p_));
    const std::string w2 = tid("W2");
    // The member counter moves along with i, so a later call continues where the last one stopped:
    // 10 sessions and then 30 give the numbers 0 to 9 and 10 to 39, and no id repeats.
    for (int i = 0; i < sessions; ++i, ++histories_) {
      const int h = histories_;
      const std::string session = tid(fmt::format("H{:05}", h));
      const auto id = [&](std::string_view tag) { return tid(fmt::format("{}{:05}", tag, h)); };
      sql += fmt::format(
          "INSERT INTO sessions(id,project_id,work_item_id,agent_id,provider,model,status,started_at,"
          "start_project_revision,revision) VALUES('{}','{}','{}','a','p','m','ended',0,{},1);"
          "INSERT INTO session_workstreams VALUES('{}','{}','{}','{}',1,1);"
          "INSERT INTO checkpoints(id,session_id,project_revision,context_hash,digest,next_action,"
          "open_loops_json,changed_entities_json,revision,created_at) VALUES('{}','{}',{},'{}','d','n','[]',"
          "'[]',1,0);",
          session, p_, w2, revision, p_, session, w2, tid("WA"), id("K"), session, revision + 1,
          std::string(64, 'a'));
      // Order matters in this list, as the loop below derives ids from the position. What is
      // opened is also closed: the wait is replied to, the operation and the execution finish, the
      // proposal is applied, so nothing here counts as pending. The client is "other" and the
      // source is OLD, where the lookups ask for "mine" and SRC. Session 0 claims to resume a
      // session numbered -1, which no row holds. The 22 entries make 220 events for 10 sessions.
      const std::pair<std::string, std::string> kinds[] = {
          {"session.started",
           fmt::format(R"({{"mcp_binding":{{"client":"other","conversation":"c{}"}}}})", h)},
          {"checkpoint.started", "{}"},
          {"checkpoint.created",
           fmt::format(R"({{"attempt_id":"{}","checkpoint_id":"{}"}})", id("A"), id("K"))},
          {"mcp.wait_created", fmt::format(R"({{"wait":{{"id":"{}"}}}})", id("Q"))},
          {"mcp.wait_replied", fmt::format(R"({{"wait":{{"id":"{}"}}}})", id("Q"))},
          {"mcp.operation_started",
           fmt::format(R"({{"operation":{{"client":"other","request_id":"r{}"}}}})", h)},
          {"agent.note", fmt::format(R"({{"mcp_operation_id":"{}"}})", id("O"))},
          {"mcp.operation_finished",
           fmt::format(R"({{"operation":{{"client":"other","request_id":"r{}"}}}})", h)},
          {"client.bound", fmt::format(R"({{"binding":{{"client":"other","external_session":"x{}"}}}})", h)},
          {"client.checkpointed",
           fmt::format(
               R"({{"binding":{{"client":"other","external_session":"x{0}","last_delivery_key":"d{0}"}}}})",
               h)},
          {"execution.registered",
           fmt::format(
               R"({{"execution":{{"id":"{}","intent":{{"operation_key":"k{}"}},"work_item_id":"{}"}}}})",
               id("X"), h, w2)},
          {"execution.finished",
           fmt::format(
               R"({{"execution":{{"id":"{}","intent":{{"operation_key":"k{}"}},"work_item_id":"{}"}}}})",
               id("X"), h, w2)},
          {"execution.external_reported",
           fmt::format(R"({{"execution_id":"{}","report":{{"request_key":"q{}"}}}})", id("X"), h)},
          {"management.assessed", fmt::format(R"({{"request_key":"m{}"}})", h)},
          {"work.completed", "{}"},
          {"session.resumed", fmt::format(R"({{"from_session_id":"{}","recovery_after_revision":0}})",
                                          tid(fmt::format("H{:05}", h - 1)))},
          {"session.handoff_received", fmt::format(R"({{"checkpoint_id":"{}"}})", id("K"))},
          {"client.compaction_observed", fmt::format(R"({{"observation":{{"compaction_id":"cp{}"}}}})", h)},
          {"proposal.apply_started",
           fmt::format(R"({{"proposal_id":"{}","source_id":"{}","write_plan":{{"id":"{}"}}}})", id("PR"),
                       tid("OLD"), id("WP"))},
          {"proposal.applied", fmt::format(R"({{"attempt_event_id":"{}"}})", id("V18"))},
          {"evidence.recorded", fmt::format(R"({{"evidence_id":"{}"}})", id("EV"))},
          {"agent.note", "{}"},
      };
      int n = 0;
      for (const auto& [type, payload] : kinds) {
        // Position 1 is checkpoint.started, whose id the next entry names as its attempt_id;
        // position 18 is proposal.apply_started, whose id proposal.applied names as its
        // attempt_event_id. An entry inserted earlier in the list shifts these positions and
        // breaks both links.
        const std::string event = n == 1 ? id("A") : n == 18 ? id("V18") : id(fmt::format("V{:02}", n));
        // The payloads are passed as arguments, so their braces are copied as they are, and they
        // hold no single quote that would end the SQL string. fmt takes its arguments by
        // reference, so the last two placeholders both print the raised revision, in whatever
        // order the arguments are evaluated.
        sql += fmt::format(
            "INSERT INTO events(id,project_id,work_item_id,session_id,event_type,importance,summary,"
            "payload_json,project_revision,created_at) "
            "VALUES('{}','{}','{}','{}','{}','normal','s','{}',{},{});",
            event, p_, w2, session, type, payload, ++revision, revision);
        ++n;
      }
    }
    // The project's revision must end at that of the newest event, because the next batch and the
    // delta lookup both start from it.
    sql += fmt::format("UPDATE projects SET project_revision={} WHERE id='{}';COMMIT;", revision, p_);
    raw_exec(sql);
  }

  struct Lookup {
    const char* what;
    // Runs the lookup and asserts its outcome, so that a statement that fails early cannot pass
    // for a cheap one. An assertion that fails inside it ends this call only, and the remaining
    // lookups are still measured.
    std::function<void()> run;
    // A delta reads every event of its span, as it reports on them.
    bool reads_its_span = false;
  };
  // Each lookup, for the subject session S1 on W1 (and for keys no event holds).
  std::vector<Lookup> lookups() {
    // The id NONE belongs to no event. A search for it finds no match to stop at, so a walk over
    // the log would run to its end and show in the steps.
    const std::string s1 = tid("S1"), w1 = tid("W1"), missing = tid("NONE");
    // The lambdas are called after this method has returned, so they copy the ids and capture only
    // the fixture by pointer. The session is read anew within each run, which makes that read part
    // of the measured steps.
    const auto session = [this, s1] { return *sessions::get_session(store_.connection, p_, s1); };
    const auto page = [this](std::optional<std::string> work, std::optional<std::string> session_id,
                             std::string type) {
      // The helper returns nothing because ASSERT_TRUE can stand only in a function returning
      // void.
      catalog::EventPageQuery query;
      query.work_item_id = std::move(work);
      query.session_id = std::move(session_id);
      query.event_type = std::move(type);
      query.limit = 20;
      ASSERT_TRUE(catalog::list_events_page(store_.connection, p_, query, false, false));
    };
    return {
        {"checkpoint attempts of a session",
         [=, this] { ASSERT_TRUE(checkpoint_save::list_checkpoint_attempts(store_, p_, s1, 20)); }},
        {"checkpoint receipt",
         [=, this] { ASSERT_TRUE(checkpoint_save::load_checkpoint_receipt(store_, p_, tid("K1"))); }},
        {"checkpoint delta",
         [=, this] { ASSERT_TRUE(checkpoint_save::checkpoint_session_delta(store_, p_, tid("K1"))); }},
        {"receipt actors",
         [=, this] {
           ASSERT_TRUE(checkpoint_save::checkpoint_receipt_actors(store_, p_, {tid("K1"), missing}));
         }},
        {"latest checkpoint of a session",
         [=, this] { ASSERT_TRUE(checkpoint::latest_session_checkpoint(store_, p_, s1)); }},
        {"received hand-off",
         [=, this] { ASSERT_TRUE(sessions::received_handoff_checkpoint(store_, p_, s1)); }},
        {"resumed successor", [=, this] { ASSERT_TRUE(resume::session_resumed_successor(store_, p_, s1)); }},
        {"recovery revision",
         [=, this] { ASSERT_TRUE(sessions::session_recovery_revision(store_.connection, p_, session())); }},
        {"recovery checkpoint",
         [=, this] {
           ASSERT_TRUE(sessions::find_session_recovery_checkpoint(store_.connection, p_, session()));
         }},
        {"session binding", [=, this] { ASSERT_TRUE(mcp::load_session_binding(store_, p_, s1)); }},
        {"session by conversation",
         [=, this] {
           // A history's session number 1 is bound to conversation c1 too, but under the client
           // "other". The lookup must tell them apart by client, and the assertion asks only that
           // the query succeeds, not that a session is found. The keys r1, x1 and d1 below overlap
           // with the history in the same way.
           ASSERT_TRUE(mcp::find_bound_session(store_, p_, {"mine", "c1"}));
         }},
        {"sessions of a client",
         [=, this] { ASSERT_TRUE(mcp::list_client_sessions(store_, p_, "mine", 10, std::nullopt)); }},
        {"wait by id", [=, this] { EXPECT_FALSE(mcp::read_wait_receipt(store_.connection, p_, missing)); }},
        {"pending waits of a lineage",
         [=, this] { ASSERT_TRUE(resume::lineage_pending_waits(store_, p_, s1)); }},
        {"pending waits of a work item",
         [=, this] { ASSERT_TRUE(client::list_pending_waits(store_, p_, w1, std::nullopt)); }},
        {"operation receipt",
         [=, this] { ASSERT_TRUE(mcp::read_operation_receipt(store_.connection, p_, "mine", "r1")); }},
        {"events of an operation",
         [=, this] { ASSERT_TRUE(mcp::list_operation_events(store_.connection, p_, missing, 100)); }},
        {"client binding",
         [=, this] { ASSERT_TRUE(client::latest_client_binding(store_.connection, p_, "mine", "x1")); }},
        {"client delivery",
         [=, this] { ASSERT_TRUE(client::latest_client_delivery(store_, p_, "mine", "x1", "d1")); }},
        {"hook delivery of a work item",
         [=, this] { ASSERT_TRUE(client::has_hook_delivery(store_, p_, "mine", "W1")); }},
        {"session work revision", [=, this] { ASSERT_TRUE(client::session_work_revision(store_, p_, s1)); }},
        {"execution by id",
         [=, this] { EXPECT_FALSE(executions::load_execution(store_.connection, p_, missing)); }},
        {"execution by operation key",
         [=, this] { ASSERT_TRUE(executions::find_execution_by_operation_key(store_.connection, p_, "k")); }},
        {"executions of a work item",
         [=, this] { ASSERT_TRUE(executions::list_registered_executions(store_.connection, p_, w1)); }},
        {"external report by key",
         [=, this] { ASSERT_TRUE(executions::find_report_by_request_key(store_.connection, p_, "q")); }},
        {"management receipt",
         [=, this] { ASSERT_TRUE(management::find_management_event(store_.connection, p_, w1, "m")); }},
        {"newest work event",
         [=, this] {
           ASSERT_TRUE(events::find_work_event(store_.connection, p_, w1, std::nullopt, "work.completed"));
         }},
        {"compaction observations",
         [=, this] { ASSERT_TRUE(compaction::list_compaction_observations(store_.connection, p_, s1, 10)); }},
        {"compaction deferral",
         [=, this] {
           ASSERT_TRUE(compaction::find_compaction_deferral(store_.connection, p_, s1, missing));
         }},
        {"latest application of a proposal",
         [=, this] { ASSERT_TRUE(mutation::latest_proposal_attempt(store_.connection, p_, missing)); }},
        {"pending application of a source",
         [=, this] { ASSERT_TRUE(mutation::pending_apply_attempt(store_.connection, p_, tid("SRC"))); }},
        {"unresolved application",
         [=, this] { ASSERT_TRUE(mutation::has_unresolved_attempt(store_.connection, p_, missing)); }},
        {"work ownership guard",
         [=, this] { (void)workstream::check_work_movable(store_.connection, p_, w1); }},
        {"latest warnings of a source",
         [=, this] {
           // The source is looked up inside the run, so the steps of both reads are measured
           // together.
           ASSERT_TRUE(
               sources::latest_source_warnings(store_, *sources::find_active_source(store_, p_, tid("SRC"))));
         }},
        {"projection time", [=, this] { ASSERT_TRUE(sources::projection_time(store_, p_, tid("SRC"), 1)); }},
        {"work item delta from the start",
         [=, this] {
           // The current revision is read at each run, since the project has moved on between two
           // measurements. The span covered therefore grows with the log, and for a log of other
           // work items' events the steps must still stay the same.
           delta::DeltaRequest request;
           request.expected_revision = *store_.connection.query_value<uint64_t>(
               fmt::format("SELECT project_revision FROM projects WHERE id='{}'", p_));
           request.work_item_id = w1;
           ASSERT_TRUE(delta::delta_since_revision(store_.connection, p_, request, std::nullopt));
         },
         true},
        {"events of one type of a work item", [=] { page(w1, std::nullopt, "work.completed"); }},
        {"events of one type of a session", [=] { page(std::nullopt, s1, "session.resumed"); }},
    };
  }

  // `events` notes of the subject S1 on W1 itself: a type none of the lookups follows.
  void add_subject_notes(int events) {
    // The recursive query yields k from 1 to the number asked for. An id is 16 characters of a
    // fixed prefix and a ten-digit counter that starts after the notes already made, so repeated
    // calls do not collide. The insert reads the project's revision before the update moves it: at
    // revision 100, 5000 notes take 101 to 5100 and the project ends at 5100.
    raw_exec(fmt::format(
        "BEGIN;"
        "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<{0}) "
        "INSERT INTO events(id,project_id,work_item_id,session_id,event_type,importance,summary,payload_json,"
        "project_revision,created_at) SELECT substr('{1}',1,16)||printf('%010d',{3}+k),'{2}','{4}','{5}',"
        "'agent.note','normal','s','{{}}',p.project_revision+k,p.project_revision+k FROM n, projects p "
        "WHERE p.id='{2}';"
        "UPDATE projects SET project_revision=project_revision+{0} WHERE id='{2}';COMMIT;",
        events, tid("N"), p_, notes_, tid("W1"), tid("S1")));
    notes_ += events;
  }

  // The steps of each lookup, checked against `first` when it is given (but a
  // delta's when the subject's own log grew), and that none of their statements scans the events.
  std::vector<int64_t> steps_of(const std::vector<Lookup>& table, const std::vector<int64_t>* first,
                                bool subject_log = false) {
    // Results are matched by position: the size of the list so far is the index of the current
    // lookup. A baseline must therefore come from the same table in the same order, and a lookup's
    // steps are added only after they have been compared.
    sqlite::Connection& c = store_.connection;
    std::vector<int64_t> all;
    for (const Lookup& lookup : table) {
      SCOPED_TRACE(lookup.what);
      int64_t steps = 0;
      std::set<std::string> statements;
      {
        // The probe lives in a block of its own, so it is gone before the plan queries below run
        // on the same connection. Its steps and statements are copied out first.
        StatementProbe probe(c);
        lookup.run();
        steps = probe.steps();
        statements = probe.statements();
      }
      // Steps must be exactly equal, with no tolerance. The exemption covers just the lookup that
      // reads its span, and just when the subject's own events grew; with other work items'
      // history the delta is held to the same number too.
      if (first && !(subject_log && lookup.reads_its_span)) {
        // The streamed lambda is evaluated only when the comparison fails, so the query plans cost
        // nothing in a passing run.
        EXPECT_EQ(steps, (*first)[all.size()]) << [&] {
          std::string plans;
          for (const std::string& sql : statements) plans += sql + "\n" + testing::query_plan(c, sql) + "\n";
          return plans;
        }();
      }
      // Checked in the baseline run as well, so a scan is reported even where there is nothing to
      // compare the steps with.
      for (const std::string& sql : statements)
        EXPECT_EQ(testing::event_scans(c, sql), std::vector<std::string>{}) << sql;
      all.push_back(steps);
    }
    return all;
  }

  // Notes made so far, the offset of the next note's id.
  int notes_ = 0;
  // History sessions made so far, the number of the next one.
  int histories_ = 0;
};

// Each lookup on a log of some history and on one of four times as much.
TEST_F(EventLookupsTest, LookupsTakeTheSameStepsOnALongerLog) {
  // Building the table runs none of the lookups, so it may come before the history. The log then
  // holds 220 history events at the first measurement and 880 at the second.
  const std::vector<Lookup> table = lookups();
  add_history(10);
  const std::vector<int64_t> first = steps_of(table, nullptr);
  add_history(30);
  steps_of(table, &first);
}

// The same lookups when the subject work item and session hold the long log
// themselves: each seeks the events of its type, so tens of thousands of the
// item's other events cost it nothing (one once read every event of the item).
TEST_F(EventLookupsTest, LookupsSeekTheirTypeInTheSubjectsOwnLongLog) {
  // The subject holds 5000 notes at the first measurement and 25000 at the second, while the other
  // history stays at two sessions. The last argument tells steps_of that the subject's log grew.
  const std::vector<Lookup> table = lookups();
  add_history(2);
  add_subject_notes(5000);
  const std::vector<int64_t> first = steps_of(table, nullptr);
  add_subject_notes(20000);
  steps_of(table, &first, true);
}

// A session's attempt listing costs its window of attempts and the open ones,
// not every attempt the session made: the same steps with 10 or 200 saved
// checkpoints (it once took a scan of the log for each of them).
TEST_F(EventLookupsTest, AttemptListingCostsItsWindowNotTheSessionsHistory) {
  add_history(5);
  // Saves the attempts numbered from `from` up to but not including `to`, each as a started event
  // and a receipt that names it, so none of them stays open. Each takes two revisions. The
  // checkpoint id occurs only in the receipt's JSON, so no checkpoints row is added for it.
  const auto save = [&](int from, int to) {
    std::string sql = "BEGIN;";
    int64_t revision = raw_int(fmt::format("SELECT project_revision FROM projects WHERE id='{}'", p_));
    for (int i = from; i < to; ++i) {
      const std::string attempt = tid(fmt::format("T{:05}", i)), receipt = tid(fmt::format("U{:05}", i));
      sql += fmt::format(
          "INSERT INTO "
          "events(id,project_id,work_item_id,session_id,event_type,importance,summary,payload_json,"
          "project_revision,created_at) "
          "VALUES('{0}','{2}','{3}','{4}','checkpoint.started','normal','s','{{}}',"
          "{5},{5}),('{1}','{2}','{3}','{4}','checkpoint.created','normal','s',"
          "'{{\"attempt_id\":\"{0}\",\"checkpoint_id\":\"{6}\"}}',{7},{7});",
          attempt, receipt, p_, tid("W1"), tid("S1"), revision + 1, tid(fmt::format("K{:05}", i)),
          revision + 2);
      revision += 2;
    }
    sql += fmt::format("UPDATE projects SET project_revision={} WHERE id='{}';COMMIT;", revision, p_);
    raw_exec(sql);
  };
  // The lambda returns a number, so it uses EXPECT, as ASSERT would need a void function. Checking
  // the window as well as the steps makes sure that both measurements are of a full listing with
  // more attempts behind it.
  const auto steps = [&] {
    StatementProbe probe(store_.connection);
    auto window = checkpoint_save::list_checkpoint_attempts(store_, p_, tid("S1"), 20);
    EXPECT_TRUE(window) << window.error().display();
    EXPECT_EQ(window->incomplete_count, 1u);  // the fixture's pending attempt
    EXPECT_TRUE(window->may_have_more);
    return probe.steps();
  };
  // Thirty attempts already overfill the window of 20, so both measurements list a full one. With
  // fewer than 20 the first would be cheaper simply because it had less to list. The second call
  // starts at 30 to keep the ids distinct.
  save(0, 30);
  const int64_t few = steps();
  save(30, 200);
  const int64_t many = steps();
  // A cross-checked build also counts the open attempts in the log, its slow twin.
  if constexpr (!core::kCrossCheck) {
    EXPECT_EQ(many, few);
  }
}

// What the status views read across the whole project (the runtime audit, each
// work item's newest checkpoint and pending waits, the executions and their
// latest reports) reads as many rows as it lists or checks, each through its
// own index; none of its statements walks the events.
TEST_F(EventLookupsTest, ProjectWideReadsScanNoEvents) {
  // Only the statements are examined here, not their steps: reads across the whole project rightly
  // grow with the number of items they list.
  add_history(5);
  sqlite::Connection& c = store_.connection;
  std::set<std::string> statements;
  {
    // One probe spans all the reads and gathers their statements into a set, so a statement run
    // several times is examined once. The set is copied out before the probe ends and the plans
    // are queried.
    StatementProbe probe(c);
    ASSERT_TRUE(runtime_state::audit_runtime(store_, p_, 0));
    ASSERT_TRUE(checkpoint::latest_owned_work_checkpoints(store_, p_, std::nullopt));
    ASSERT_TRUE(checkpoint::latest_owned_work_checkpoint(store_, p_, tid("W1"), std::nullopt));
    ASSERT_TRUE(client::list_pending_waits_by_work(store_, p_, std::nullopt));
    (void)executions::list_registered_executions(c, p_,
                                                 std::nullopt);  // the history's journals are not whole
    (void)executions::latest_external_reports(c, p_);
    ASSERT_TRUE(sources::projection_times(store_, p_));
    statements = probe.statements();
  }
  // Without a lower bound the loop below would pass on an empty or nearly empty set, for instance
  // if the probe recorded nothing.
  EXPECT_GT(statements.size(), 10u);
  for (const std::string& sql : statements)
    EXPECT_EQ(testing::event_scans(c, sql), std::vector<std::string>{}) << sql << "\n"
                                                                        << testing::query_plan(c, sql);
}

}  // namespace
}  // namespace kiv::store::schema
