// Cost of the organization diagnosis that `kiv status` runs on a project of
// 10,000 work items, next to what it cannot do without: a raw SQL read of the
// rows it judges (work items, goals, supports edges, sources) plus the store's
// readiness listing of every open item (target: within 2x of that).
//
// BM_StatusOrganization is the status command's share: list the work items,
// list their readiness, diagnose. BM_DiagnosisAlone is the diagnosis given
// the items and the listing, which status reads anyway for its other views.
//
// The ledger: goal G-1; W-00000..W-04999 open (ready, with acceptance and a
// next action), each depending on two of the completed W-05000..W-09999; every
// item supports G-1. No source SHA is given, so completed items are counted as
// not checked and no report file is read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "ledger_project.hpp"
#include "runtime/organization/diagnosis.hpp"
#include "store/sources/source_record.hpp"
#include "store/work/work_listing.hpp"

namespace {

using namespace kiv;
using bench::check;
using bench::die;

constexpr int kItems = 10000;
constexpr int kOpen = kItems / 2;

std::string bench_ledger() {
  return bench::half_open_ledger(kItems, "next_action: Build item {}");
}

bench::LedgerProject& bench_project() {
  static bench::LedgerProject p(bench_ledger());
  return p;
}

store::work::WorkListing readiness(store::opening::StoreHandle& store) {
  auto listed = store::work::list_work_items_with_readiness(store, bench_project().project_id, std::nullopt,
                                                            *core::now_unix_millis());
  check(listed, "readiness");
  return std::move(*listed);
}

void check_report(const runtime::organization::OrganizationDiagnosis& diagnosis) {
  if (diagnosis.report.executable_work_total != kOpen ||
      diagnosis.report.completion_not_checked != kItems - kOpen)
    die(fmt::format("unexpected report: {} executable, {} not checked",
                    diagnosis.report.executable_work_total, diagnosis.report.completion_not_checked));
}

void BM_StatusOrganization(benchmark::State& state) {
  auto store = bench_project().open_writer();
  const std::string& id = bench_project().project_id;
  for (auto _ : state) {
    auto project = store::sources::find_project_by_id(store, id);
    check(project, "project");
    auto items = store::work::list_work_items(store, id);
    check(items, "items");
    const store::work::WorkListing listing = readiness(store);
    auto diagnosis = runtime::organization::diagnose_organization(store, *project, std::nullopt, std::nullopt,
                                                                  true, *items, listing);
    check(diagnosis, "diagnosis");
    check_report(*diagnosis);
    benchmark::DoNotOptimize(diagnosis->report.gap_total);
  }
}
BENCHMARK(BM_StatusOrganization)->Unit(benchmark::kMillisecond);

void BM_DiagnosisAlone(benchmark::State& state) {
  auto store = bench_project().open_writer();
  const std::string& id = bench_project().project_id;
  auto project = store::sources::find_project_by_id(store, id);
  check(project, "project");
  auto items = store::work::list_work_items(store, id);
  check(items, "items");
  const store::work::WorkListing listing = readiness(store);
  for (auto _ : state) {
    auto diagnosis = runtime::organization::diagnose_organization(store, *project, std::nullopt, std::nullopt,
                                                                  true, *items, listing);
    check(diagnosis, "diagnosis");
    benchmark::DoNotOptimize(diagnosis->report.gap_total);
  }
}
BENCHMARK(BM_DiagnosisAlone)->Unit(benchmark::kMillisecond);

// The rows the diagnosis judges, read with raw SQLite calls and their payloads
// touched, plus the readiness listing (which the raw reads cannot replace).
void BM_RawRowsAndReadiness(benchmark::State& state) {
  const bench::LedgerProject& p = bench_project();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(p.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  const std::vector<const char*> reads = {
      "SELECT id,payload_json FROM work_items WHERE project_id=?1 ORDER BY external_key",
      "SELECT id,payload_json FROM goals WHERE project_id=?1 ORDER BY external_key",
      "SELECT from_key,to_key FROM edges WHERE project_id=?1 AND relation='supports' ORDER BY "
      "from_key,to_key,id",
      "SELECT id,config_json FROM sources WHERE project_id=?1 AND active=1 ORDER BY domain,locator,id",
      "SELECT project_revision,root FROM projects WHERE id=?1",
  };
  auto store = p.open_writer();
  for (auto _ : state) {
    int64_t rows = 0;
    for (const char* sql : reads) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
      sqlite3_bind_text(st, 1, p.project_id.c_str(), -1, SQLITE_STATIC);
      while (sqlite3_step(st) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
        ++rows;
      }
      sqlite3_finalize(st);
    }
    const store::work::WorkListing listing = readiness(store);
    benchmark::DoNotOptimize(rows + static_cast<int64_t>(listing.ready.size()));
  }
  sqlite3_close(db);
}
BENCHMARK(BM_RawRowsAndReadiness)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
