// Cost of the two status views on a project of 10,000 work items, 2,000 of
// them in progress, each with a session that saved a checkpoint, an open user
// wait and an external execution with a host report; next to raw SQL reads of
// the rows the views rest on, in the same run. The views are given their
// inputs (the work items, their readiness, the organization diagnosis), which
// the status handler gathers anyway; the targets: the action report within 3x
// of its raw reads, the summary within 2x of its.
//
// The action report reads every open wait, execution, host report, owned
// checkpoint with its session and receipt and projection time once for the
// whole selection, plus the goal-support edges and the runtime audit. The
// summary reads the sources, the runtime audit and the progress of at most
// seven items. The runtime audit is timed alone as well, since both views
// carry it whole.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "ledger_project.hpp"
#include "runtime/organization/organization_report.hpp"
#include "runtime/status/action_report.hpp"
#include "runtime/status/status_summary.hpp"
#include "store/checkpoint_save/checkpoint_save.hpp"
#include "store/executions/external_reports.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/runtime_state/runtime_audit.hpp"
#include "store/sessions/session_lifecycle.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/work_listing.hpp"

namespace {

using namespace kiv;
using bench::check;
using bench::die;

// Keys run from W-00000 to W-09999, which just fills the five digits work_key() pads to, so
// sorting the keys as text gives the same order as sorting by number.
constexpr int kItems = 10000;
// The first kInProgress items, W-00000 to W-01999, are the ones that get a session, checkpoint,
// execution and wait. The ledger text, the setup loop and the check in BM_ActionReport all rely on
// this one number, and it must not exceed kItems, since each session names an item that has to
// exist in the ledger.
constexpr int kInProgress = 2000;

// Both the ledger and the session setup build their keys here, so a session finds its item by the
// same text: 7 gives "W-00007" in both places.
std::string work_key(int i) {
  return fmt::format("W-{:05}", i);
}

// Builds the YAML as one goal followed by one flow-style line per item, with every item supporting
// G-1. The doubled braces are fmt's escape for a literal brace. Item 1999 is the last one written
// as in_progress and item 2000 the first one ready.
std::string bench_ledger() {
  std::string ledger = "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n";
  for (int i = 0; i < kItems; ++i)
    ledger += fmt::format(
        "  {}: {{title: Item {}, status: {}, next_action: Continue item {} with the next step, acceptance: "
        "[It "
        "works], goals: [G-1]}}\n",
        work_key(i), i, i < kInProgress ? "in_progress" : "ready", i);
  // With every item linked to G-1, the goal-support edges grow with the ledger, which gives the
  // action report's edge read its full size.
  return ledger;
}

// The ledger project plus everything the views take as input, prepared once. The base class is
// built first, so open_writer() already has a project to open when the store member is
// initialized. The remaining members are filled at the end of the constructor, after the last
// write.
struct StatusBenchProject : bench::LedgerProject {
  store::opening::StoreHandle store;
  store::sources::ProjectRecord record;
  runtime::status::WorkItems items;
  store::work::WorkListing listing;
  // Starts from an empty report and is filled by hand below, so no organization diagnosis is run
  // for this benchmark.
  runtime::organization::OrganizationDiagnosis diagnosis{runtime::organization::new_report(), {}, {}};

  // Writes the runtime rows in dependency order for each in-progress item: the session first, then
  // the checkpoint, execution and wait that refer to its id. Reading the inputs back comes last,
  // so they describe the finished project.
  StatusBenchProject() : LedgerProject(bench_ledger()), store(open_writer()) {
    // Reads the project revision from the store at each use. The writes below move it, so a value
    // kept from an earlier step would be out of date by the next call.
    auto now = [this] { return store::sources::find_project_by_id(store, project_id)->project_revision; };
    for (int i = 0; i < kInProgress; ++i) {
      auto started = store::sessions::start_session_entry(
          store, project_id, now(),
          {.agent_id = "agent", .provider = "prov", .model = "model", .work = work_key(i)});
      check(started, "session");
      // Copied out because the checkpoint, the execution and the wait of this pass all name this
      // session.
      const std::string session = started->session.id;
      // Saving a checkpoint takes two calls: this one opens an attempt, and create_checkpoint()
      // completes it by the attempt's id. The audit reads further down look for started attempts
      // with no created or abandoned event, so the two calls belong together.
      auto attempt =
          store::checkpoint_save::start_checkpoint(store, project_id, now(), session, std::string("agent"),
                                                   {.context_hash = std::string(64, 'a'),
                                                    .digest = "d",
                                                    .next_action = "Checkpointed step",
                                                    .open_loops = {},
                                                    .changed_entities = {}});
      check(attempt, "checkpoint attempt");
      check(store::checkpoint_save::create_checkpoint(store, project_id, now(), attempt->id), "checkpoint");
      // The operation key carries the loop index, so each pass registers its own execution: op-0,
      // op-1 and so on up to op-1999.
      auto registered = store::executions::register_execution(store, project_id, now(), session,
                                                              {fmt::format("op-{}", i),
                                                               "run the tests",
                                                               store::executions::ExecutionExecutor::External,
                                                               {},
                                                               "/repo",
                                                               "host-run"});
      check(registered, "execution");
      // The report refers to the execution registered just above through its id, so it cannot be
      // moved before it. Its request key also differs per pass.
      check(store::executions::report_external_execution(
                store, project_id, now(),
                {.request_key = fmt::format("r-{}", i),
                 .execution_id = registered->execution.id,
                 .host_id = "host",
                 .host_work_key = "work",
                 .native_session = "native",
                 .agent_id = "agent",
                 .phase = core::execution::ExternalReportPhase::Progress,
                 .observed_at = 1000,
                 .summary = "host work"}),
            "report");
      // The wait as the MCP server records it.
      const std::string wait = core::ulid::generate_now();
      // The wait event is inserted with plain SQL, so the revision has to be advanced by hand as
      // well. With the project at revision 41, the event is stored at 42 and the update below
      // moves the project to 42.
      const uint64_t next = now() + 1;
      // The event row gets its own fresh id, while the id of the wait itself travels in the
      // payload. The payload's session_id repeats the session column, and the status waiting_user
      // marks the wait as still open.
      check(store.connection.execute(
                "INSERT INTO events(id,project_id,session_id,event_type,importance,summary,payload_json,"
                "project_revision,created_at) VALUES(?1,?2,?3,'mcp.wait_created','normal','wait',?4,?5,0)",
                core::ulid::generate_now(), project_id, session,
                core::json::compact(core::Json{{"wait",
                                                {{"id", wait},
                                                 {"client", "c"},
                                                 {"session_id", session},
                                                 {"checkpoint_id", wait},
                                                 {"question", "q"},
                                                 {"status", "waiting_user"},
                                                 {"created_at", 1},
                                                 {"revision", 1}}}}),
                next),
            "wait");
      // Brings the project level with the event just inserted. Without it the next pass would read
      // the old revision from now() and give a later write the same number.
      check(store.connection.execute("UPDATE projects SET project_revision=?1 WHERE id=?2", next, project_id),
            "revision");
    }
    // Read only after the loop, so the record carries the final revision and not one from the
    // middle of the setup.
    auto found = store::sources::find_project_by_id(store, project_id);
    check(found, "project");
    record = *found;
    auto listed = store::work::list_work_items(store, project_id);
    check(listed, "work items");
    items = std::move(*listed);
    // The last argument is the time to judge readiness at, in Unix milliseconds. A fixed value in
    // March 2030 keeps the listing independent of when the benchmark runs.
    auto ready = store::work::list_work_items_with_readiness(store, project_id, std::nullopt, 1900000000000);
    check(ready, "readiness");
    listing = std::move(*ready);
    // Every item counts as executable here, those in progress included. The key set takes all
    // 10,000 keys, while the report's list stops growing at kReportListCap.
    for (const auto& item : items) {
      diagnosis.executable_keys.insert(item.record.meta.external_key);
      if (diagnosis.report.executable_work.size() < runtime::organization::kReportListCap)
        diagnosis.report.executable_work.push_back(item.record.meta.external_key);
    }
    // Taken from the items and not from the list above, which is cut at the cap and would give too
    // small a total.
    diagnosis.report.executable_work_total = items.size();
  }
};

// Built on the first call and shared by all benchmarks in this program. Each benchmark calls it
// before its timed loop, so the long setup stays out of the measurements. Because the data is
// shared, a benchmark that changed it would alter what the later ones measure.
StatusBenchProject& bench_project() {
  static StatusBenchProject p;
  return p;
}

const runtime::status::SummarySelection kAll{};

// The values are matched to the fields of StatusInputs by position, so their order here has to
// follow the order of its declaration.
runtime::status::StatusInputs inputs() {
  StatusBenchProject& p = bench_project();
  return {p.store, p.record, kAll, p.items, p.listing, p.diagnosis};
}

// The inputs are gathered once before the loop, which leaves only the building of the report in
// the measured time.
void BM_ActionReport(benchmark::State& state) {
  const auto in = inputs();
  for (auto _ : state) {
    auto report = runtime::status::build_action_report(in, std::nullopt);
    check(report, "action report");
    // Setup gave each in-progress item exactly one open wait, so the count must be 2,000. A report
    // that missed some would do less work and look faster than it is.
    if (report->at("waiting_count") != kInProgress) die("expected every in-progress item to wait");
    benchmark::DoNotOptimize(report->size());
  }
}
// Without UseRealTime the iteration count is settled by CPU time. The other benchmarks of this
// program are registered the same way, which keeps the views and their raw reads comparable.
BENCHMARK(BM_ActionReport)->Unit(benchmark::kMillisecond);

void BM_StatusSummary(benchmark::State& state) {
  const auto in = inputs();
  for (auto _ : state) {
    auto summary = runtime::status::build_status_summary(in);
    check(summary, "summary");
    benchmark::DoNotOptimize(summary->size());
  }
}
BENCHMARK(BM_StatusSummary)->Unit(benchmark::kMillisecond);

void BM_RuntimeAudit(benchmark::State& state) {
  StatusBenchProject& p = bench_project();
  for (auto _ : state) {
    // Uses the current time, unlike the fixed one given to the readiness listing, and reads the
    // clock again in each iteration.
    auto audit = store::runtime_state::audit_runtime(p.store, p.project_id, *core::now_unix_millis());
    check(audit, "audit");
    benchmark::DoNotOptimize(audit->findings.size());
  }
}
BENCHMARK(BM_RuntimeAudit)->Unit(benchmark::kMillisecond);

// Raw reads with plain SQLite calls, each row stepped and one column touched.
struct RawRead {
  // Has to use ?1 for the project id, which run_reads() binds for every statement.
  const char* sql;
  // Text for ?2, or null when the statement has no second parameter. Only the pointer is kept, so
  // the string behind it must outlive the reads.
  const char* second = nullptr;
};

// Prepares, steps through and finalizes each statement in turn, so the time includes compiling the
// SQL on every iteration. Returns the number of rows over all the reads together.
int64_t run_reads(sqlite3* db, const std::string& project_id, const std::vector<RawRead>& reads) {
  int64_t rows = 0;
  for (const RawRead& read : reads) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, read.sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    // SQLITE_STATIC tells SQLite not to copy the text. That holds because the project id and the
    // second value both stay alive until the statement is finalized below.
    sqlite3_bind_text(st, 1, project_id.c_str(), -1, SQLITE_STATIC);
    if (read.second) sqlite3_bind_text(st, 2, read.second, -1, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      ++rows;
    }
    sqlite3_finalize(st);
  }
  return rows;
}

// The rows of the runtime audit, read with the audit's own queries: sources,
// active sessions and claims with what they bind, checkpoint saves and
// pointers, artifacts, branches, open proposals and required edges.
const std::vector<RawRead> kAuditReads = {
    {"SELECT id,freshness FROM sources WHERE project_id=?1 AND active=1 AND freshness<>'fresh' ORDER BY id"},
    {"SELECT s.id,s.work_item_id,s.branch_id,w.id,w.active,w.status,b.id,b.status,b.fork_project_revision,"
     "b.parent_branch_id,parent.id FROM sessions s LEFT JOIN work_items w ON w.project_id=s.project_id AND "
     "w.id=s.work_item_id LEFT JOIN branches b ON b.project_id=s.project_id AND b.id=s.branch_id LEFT JOIN "
     "branches parent ON parent.project_id=b.project_id AND parent.id=b.parent_branch_id WHERE "
     "s.project_id=?1 "
     "AND s.status='active' ORDER BY s.id"},
    {"SELECT c.id,c.status,s.id,s.status,w.id,w.status FROM claims c LEFT JOIN sessions s ON "
     "s.project_id=c.project_id AND s.id=c.session_id LEFT JOIN work_items w ON w.project_id=c.project_id "
     "AND "
     "w.id=c.work_item_id WHERE c.project_id=?1 ORDER BY c.id"},
    {"SELECT started.id,started.project_revision FROM events started WHERE started.project_id=?1 AND "
     "started.event_type='checkpoint.started' AND started.id NOT IN (SELECT "
     "json_extract(done.payload_json,'$.attempt_id') FROM events done WHERE done.project_id=?1 AND "
     "done.event_type IN ('checkpoint.created','checkpoint.abandoned') AND "
     "json_extract(done.payload_json,'$.attempt_id') IS NOT NULL)"},
    {"WITH ranked AS (SELECT session_id,project_revision,created_at,id,row_number() OVER (PARTITION BY "
     "session_id ORDER BY project_revision DESC,created_at DESC,id DESC) AS n FROM checkpoints) SELECT "
     "s.id,k.id,l.id FROM sessions s LEFT JOIN checkpoints k ON k.id=s.last_checkpoint_id LEFT JOIN ranked l "
     "ON "
     "l.session_id=s.id AND l.n=1 WHERE s.project_id=?1 AND s.last_checkpoint_id IS NOT NULL ORDER BY s.id"},
    {"SELECT a.id,a.source_event_id FROM artifacts a LEFT JOIN events e ON e.project_id=a.project_id AND "
     "e.id=a.source_event_id WHERE a.project_id=?1 AND (a.source_event_id IS NULL OR e.id IS NULL)"},
    {"SELECT id,status FROM branches WHERE project_id=?1"},
    {"SELECT id,status FROM mutation_proposals WHERE project_id=?1 AND status IN "
     "('draft','ready','approved','failed')"},
    {"WITH entities(kind,key) AS (SELECT 'goal',external_key FROM goals WHERE project_id=?1 AND active=1 "
     "UNION "
     "SELECT 'work_item',external_key FROM work_items WHERE project_id=?1 AND active=1) SELECT e.id FROM "
     "edges e "
     "LEFT JOIN sources s ON s.project_id=e.project_id AND s.id=e.source_id WHERE e.project_id=?1 AND "
     "e.active=1 AND e.required=1 AND (s.id IS NULL OR s.active=0 OR NOT EXISTS (SELECT 1 FROM entities "
     "WHERE "
     "kind=e.from_kind AND key=e.from_key) OR NOT EXISTS (SELECT 1 FROM entities WHERE kind=e.to_kind AND "
     "key=e.to_key))"},
};

// Every row the action report reads: waits and their replies, execution
// journals and host reports, owned checkpoints with their sessions, receipts,
// projection receipts, goal-support edges, and the audit's rows.
void BM_RawActionReads(benchmark::State& state) {
  const StatusBenchProject& p = bench_project();
  sqlite3* db = nullptr;
  // A separate read-only connection, opened before the loop so that opening it is not timed. The
  // project was built by the line that fetched it, so the database file exists by now.
  if (sqlite3_open_v2(p.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  std::vector<RawRead> reads = {
      {"SELECT e.payload_json,s.work_item_id FROM events e JOIN sessions s ON s.id=e.session_id WHERE "
       "e.project_id=?1 AND e.event_type IN ('mcp.wait_created','mcp.wait_replied')"},
      {"SELECT payload_json,work_item_id FROM events WHERE project_id=?1 AND event_type LIKE 'execution.%'"},
      {"SELECT c.id,c.next_action,s.agent_id,s.model,s.provider,s.status FROM checkpoints c JOIN sessions s "
       "ON "
       "s.id=c.session_id JOIN session_workstreams b ON b.session_id=s.id WHERE s.project_id=?1"},
      {"SELECT payload_json FROM events WHERE project_id=?1 AND event_type IN "
       "('checkpoint.created','source.projected')"},
      {"SELECT from_key,to_key FROM edges WHERE project_id=?1 AND relation='supports' AND active=1"},
  };
  // The report carries the whole audit, so its baseline does too: the five reads above plus the
  // nine of the audit make 14 statements per iteration.
  reads.insert(reads.end(), kAuditReads.begin(), kAuditReads.end());
  for (auto _ : state) benchmark::DoNotOptimize(run_reads(db, p.project_id, reads));
  // Every statement was finalized in run_reads(), which sqlite3_close() needs: with one still open
  // it would refuse to close the connection.
  sqlite3_close(db);
}
BENCHMARK(BM_RawActionReads)->Unit(benchmark::kMillisecond);

// Every row the summary reads: the sources, the audit's rows and the
// progress rows of seven items (owned checkpoint, receipt, projection time).
void BM_RawSummaryReads(benchmark::State& state) {
  const StatusBenchProject& p = bench_project();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(p.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  std::vector<RawRead> reads = {
      {"SELECT id,freshness,config_json FROM sources WHERE project_id=?1 AND active=1"}};
  reads.insert(reads.end(), kAuditReads.begin(), kAuditReads.end());
  // Owns the id strings that the reads below point into. It is filled before any pointer is taken
  // and does not grow afterwards, so the pointers stay valid.
  static std::vector<std::string> work_ids;
  // The library may call this function several times while it settles the iteration count. The
  // check keeps the list at seven ids, where a second call would otherwise make it 14.
  if (work_ids.empty())
    for (int i = 0; i < 7; ++i) work_ids.push_back(p.items[static_cast<size_t>(i)].record.meta.id);
  // Adds three reads for each of the seven items. With the source read and the nine audit reads
  // that makes 1 + 9 + 21 = 31 statements per iteration.
  for (const std::string& id : work_ids) {
    // Sorting by descending revision with a limit of one picks the newest checkpoint saved by any
    // session of this item.
    reads.push_back(
        {"SELECT c.id,c.next_action,s.agent_id FROM checkpoints c JOIN sessions s ON s.id=c.session_id "
         "WHERE s.project_id=?1 AND s.work_item_id=?2 ORDER BY c.project_revision DESC LIMIT 1",
         id.c_str()});
    reads.push_back(
        {"SELECT payload_json FROM events WHERE project_id=?1 AND event_type='checkpoint.created' AND "
         "json_extract(payload_json,'$.checkpoint_id')=(SELECT c.id FROM checkpoints c JOIN sessions s "
         "ON s.id=c.session_id WHERE s.work_item_id=?2 LIMIT 1)",
         id.c_str()});
    // Has no ?2, so the second value stays null. The statement is the same for every item and is
    // repeated to count one projection time lookup per item.
    reads.push_back(
        {"SELECT created_at FROM events WHERE project_id=?1 AND event_type='source.projected' "
         "ORDER BY project_revision DESC LIMIT 1"});
  }
  for (auto _ : state) benchmark::DoNotOptimize(run_reads(db, p.project_id, reads));
  sqlite3_close(db);
}
BENCHMARK(BM_RawSummaryReads)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main(), so it has to stand outside the namespace. It runs the benchmarks registered
// above, or those picked by a command-line filter.
BENCHMARK_MAIN();
