// Cost of one work item's management assessment and stage view on a project of
// 10,000 work items, 20,000 edges and 100,000 events, next to raw SQL reads of
// the rows they rest on (the item, its edges, its newest events of the four
// types the assessment asks for, its executions and the goals; the target:
// within 3x of those reads). The stage view compiles the item's context first,
// which cannot be taken out of it, so the compile is also timed alone; the
// stage view's own share is the difference.
//
// The ledger: goal G-1; W-00000..W-04999 open, each depending on two of the
// completed W-05000..W-09999 and supporting G-1, and so are the completed ones
// (10,000 depends_on and 10,000 supports edges). The events are spread over
// every work item and eight types.
//
// The log has no index by work item, so each newest-event lookup walks it
// newest first until it meets the item, and the raw execution read walks all of
// it (the system's listing skips the walk while the item has no execution):
// those reads grow with the log, the raw ones as much as the system's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "context/compile/compile_context.hpp"
#include "context/request/context_request.hpp"
#include "core/ulid.hpp"
#include "ledger_project.hpp"
#include "runtime/management/assessment.hpp"
#include "runtime/workflow/stage_view.hpp"
#include "store/opening/store_open.hpp"

namespace {

using namespace kiv;

constexpr int kItems = 10000;
constexpr int kEvents = 100000;
const std::string kWork = "W-00042";

using bench::check;
using bench::die;

std::string bench_ledger() {
  return bench::half_open_ledger(kItems, "tags: [core], paths: [src/a{}.cpp]");
}

struct BenchProject : bench::LedgerProject {
  std::string work_id;

  BenchProject() : LedgerProject(bench_ledger()) {
    auto store = open_writer();
    uint64_t event_revision = revision;
    auto& c = store.connection;
    auto edges = c.query_value<int64_t>("SELECT count(*) FROM edges WHERE project_id=?1", project_id);
    check(edges, "edge count");
    if (*edges != 2 * kItems) die(fmt::format("expected {} edges, found {}", 2 * kItems, *edges));

    std::vector<std::string> ids;
    auto rows = c.query("SELECT id FROM work_items WHERE project_id=?1 ORDER BY external_key", project_id);
    check(rows, "work ids");
    while (true) {
      auto step = rows->step();
      check(step, "work id row");
      if (!*step) break;
      ids.push_back(rows->column_text(0));
    }
    work_id = ids.at(42);

    static constexpr const char* kTypes[] = {"management.assessed", "mcp.wait_created", "work.handoff",
                                             "session.resumed",     "bench.progress",   "bench.note",
                                             "bench.seen",          "bench.read"};
    check(c.exec("BEGIN"), "begin");
    for (int e = 0; e < kEvents; ++e) {
      check(c.execute("INSERT INTO events(id,project_id,work_item_id,event_type,importance,summary,"
                      "payload_json,project_revision,created_at) VALUES(?1,?2,?3,?4,'normal','e','{}',?5,0)",
                      core::ulid::generate(3000000 + e), project_id, ids[e % kItems], kTypes[(e / 7) % 8],
                      ++event_revision),
            "event");
    }
    check(c.execute("UPDATE projects SET project_revision=?1 WHERE id=?2", event_revision, project_id),
          "revision");
    check(c.exec("COMMIT"), "commit");
  }
};

BenchProject& bench_project() {
  static BenchProject p;
  return p;
}

store::opening::StoreHandle open_store() {
  return bench_project().open_writer();
}

void BM_ComputeAssessment(benchmark::State& state) {
  auto store = open_store();
  for (auto _ : state) {
    auto assessment = runtime::management::compute_assessment(store, bench_project().project_id, kWork,
                                                              std::nullopt, std::nullopt, std::nullopt);
    check(assessment, "assessment");
    benchmark::DoNotOptimize(assessment->size());
  }
}
BENCHMARK(BM_ComputeAssessment)->Unit(benchmark::kMillisecond);

void BM_StageView(benchmark::State& state) {
  auto store = open_store();
  for (auto _ : state) {
    auto view = runtime::workflow::build_stage_view(store, bench_project().root, {.work = kWork});
    check(view, "stage view");
    benchmark::DoNotOptimize(view->size());
  }
}
BENCHMARK(BM_StageView)->Unit(benchmark::kMillisecond);

// The stage view's compile alone, with the request the stage view makes.
void BM_StageCompileAlone(benchmark::State& state) {
  auto store = open_store();
  context::request::ContextRequest request = context::request::default_context_request();
  request.work_item_key = kWork;
  request.detached = true;
  for (auto _ : state) {
    auto compiled = context::compile::compile_context(store, bench_project().root, request);
    check(compiled, "compile");
    benchmark::DoNotOptimize(compiled->completeness.complete);
  }
}
BENCHMARK(BM_StageCompileAlone)->Unit(benchmark::kMillisecond);

// The rows both rest on, read with raw SQLite calls: all of them, or with an
// argument only that one (the item, its edges, four newest events, its
// executions, the goal), to show which read grows with the project.
void BM_RawRowReads(benchmark::State& state) {
  const BenchProject& p = bench_project();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(p.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  struct Read {
    const char* sql;
    std::string second;
    const char* third;
  };
  const std::vector<Read> reads = {
      {"SELECT id,payload_json FROM work_items WHERE project_id=?1 AND external_key=?2", kWork, nullptr},
      {"SELECT to_kind,to_key,required FROM edges WHERE project_id=?1 AND from_kind='work_item' AND "
       "from_key=?2 AND relation IN "
       "('depends_on','supports')",
       kWork, nullptr},
      {"SELECT id,payload_json FROM events WHERE project_id=?1 AND work_item_id=?2 AND branch_id IS NULL AND "
       "event_type=?3 ORDER BY project_revision DESC LIMIT 1",
       p.work_id, "management.assessed"},
      {"SELECT id,payload_json FROM events WHERE project_id=?1 AND work_item_id=?2 AND branch_id IS NULL AND "
       "event_type=?3 ORDER BY project_revision DESC LIMIT 1",
       p.work_id, "mcp.wait_created"},
      {"SELECT id,payload_json FROM events WHERE project_id=?1 AND work_item_id=?2 AND branch_id IS NULL AND "
       "event_type=?3 ORDER BY project_revision DESC LIMIT 1",
       p.work_id, "work.handoff"},
      {"SELECT id,payload_json FROM events WHERE project_id=?1 AND work_item_id=?2 AND branch_id IS NULL AND "
       "event_type=?3 ORDER BY project_revision DESC LIMIT 1",
       p.work_id, "session.resumed"},
      {"SELECT event_type,payload_json FROM events WHERE project_id=?1 AND work_item_id=?2 AND event_type IN "
       "('execution.registered','execution.starting','execution.running','execution.finished') ORDER BY "
       "project_revision",
       p.work_id, nullptr},
      {"SELECT id,payload_json FROM goals WHERE project_id=?1 AND external_key=?2", "G-1", nullptr},
  };
  for (auto _ : state) {
    int64_t rows = 0;
    for (size_t r = 0; r < reads.size(); ++r) {
      if (state.range(0) >= 0 && static_cast<size_t>(state.range(0)) != r) continue;
      const Read& read = reads[r];
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, read.sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
      sqlite3_bind_text(st, 1, p.project_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, read.second.c_str(), -1, SQLITE_STATIC);
      if (read.third) sqlite3_bind_text(st, 3, read.third, -1, SQLITE_STATIC);
      while (sqlite3_step(st) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
        ++rows;
      }
      sqlite3_finalize(st);
    }
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_RawRowReads)->DenseRange(-1, 7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
