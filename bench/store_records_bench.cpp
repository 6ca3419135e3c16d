// Reading projected work items, which every status, ready and context call
// does: 10,000 work items, each with acceptance entries, tags and paths,
// read (1) with raw SQLite calls copying the same thirteen columns, (2)
// through the projected-row reader, and (3) all the way to WorkItem records,
// once with the content screen and once without, to show what each step costs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ulid.hpp"
#include "platform/temp_dir.hpp"
#include "store/opening/store_open.hpp"
#include "store/projection/projected_query.hpp"
#include "store/testing/projected_rows.hpp"

namespace {

using namespace kiv;

constexpr int kItems = 10000;
constexpr size_t kListSize = 5;
const std::string kProject = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kSource = "01BX5ZZKBKACTAV9WEVGEMMVRZ";

// The store is built on disk in a private directory and stays open through handle, which the
// benchmarks here share. Members are destroyed in reverse order, so the handle goes before the
// directory that holds its database.
struct BenchStore {
  platform::PrivateTempDir dir;
  std::filesystem::path db;
  store::opening::StoreHandle handle;
  BenchStore() {
    dir = std::move(*platform::PrivateTempDir::create("kiv-bench-"));
    db = dir.path() / "state.db";
    auto opened = store::opening::open_for_migration(db);
    if (!opened) std::abort();
    handle = std::move(*opened);
    auto& c = handle.connection;
    std::string sql = fmt::format(
        "BEGIN; INSERT INTO projects(id,external_key,name,root,authority_mode,project_revision) "
        "VALUES('{}','bench','bench','/bench','source_first',7); "
        "INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) "
        "VALUES('{}','{}','work','primary','work.md','markdown','md','fresh');",
        kProject, kSource, kProject);
    for (int i = 0; i < kItems; ++i) {
      std::string id = core::ulid::generate(1700000000000 + i);
      // Zero padding makes text order match number order: item 42 is W00042 and the last is
      // W09999, so the query's sort by external_key follows insertion order.
      std::string key = fmt::format("W{:05}", i);
      sql += store::testing::insert_work_item_sql(
          kProject, id, key, kSource,
          store::testing::work_item_payload(id, key, kSource, "ready", kListSize));
    }
    sql += "COMMIT;";
    if (!c.exec(sql)) std::abort();
  }
};

// Built on the first call and reused after that. The benchmarks call it ahead of their timed
// loops, so seeding stays out of the figures.
BenchStore& bench_store() {
  static BenchStore s;
  return s;
}

// BM_RawSelect and BM_RowReader run this same text, so they differ only in how rows are taken out
// of SQLite. The inner joins drop an item whose source is inactive or belongs to another project;
// the kItems checks rely on every seeded item passing them.
const std::string& select_text() {
  static const std::string text = fmt::format(
      "SELECT {} FROM work_items e JOIN sources s ON e.source_id=s.id AND e.project_id=s.project_id "
      "JOIN projects p ON e.project_id=p.id WHERE e.project_id=?1 AND e.active=1 AND s.active=1 "
      "ORDER BY e.external_key,e.id",
      store::projection::projected_entity_row().select_list());
  return text;
}

// One member per selected column, in column order, because BM_RawSelect fills it by position: 0 to
// 6 are text, 7 is revision, 8 to 11 are text and 12 is project_revision. A change to the reader's
// column list has to be repeated here and in that initializer.
struct RawRow {
  std::string id, project_id, domain, role, locator, format, adapter;
  int64_t revision;
  std::string fingerprint, freshness, config, payload;
  int64_t project_revision;
};

// Copies the bytes, since SQLite's pointer is valid only until the next step or finalize.
std::string text_of(sqlite3_stmt* st, int i) {
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                     static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

void BM_RawSelect(benchmark::State& state) {
  sqlite3* db = bench_store().handle.connection.raw();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, select_text().c_str(), -1, &st, nullptr);
    // SQLITE_STATIC makes SQLite keep the pointer without copying; kProject outlives the
    // statement, so that holds.
    sqlite3_bind_text(st, 1, kProject.c_str(), -1, SQLITE_STATIC);
    std::vector<RawRow> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows.push_back(RawRow{text_of(st, 0), text_of(st, 1), text_of(st, 2), text_of(st, 3), text_of(st, 4),
                            text_of(st, 5), text_of(st, 6), sqlite3_column_int64(st, 7), text_of(st, 8),
                            text_of(st, 9), text_of(st, 10), text_of(st, 11), sqlite3_column_int64(st, 12)});
    }
    sqlite3_finalize(st);
    // The step loop ends on an error just as it does after the last row, so the count is what
    // tells a full read from a broken one.
    if (rows.size() != kItems) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_RowReader(benchmark::State& state) {
  auto& c = bench_store().handle.connection;
  for (auto _ : state) {
    auto st = c.query(select_text(), kProject);
    auto rows = store::projection::projected_entity_row().read_all(*st);
    if (!rows || rows->size() != kItems) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

// A review that accepts every payload: the empty Status means success. With it, BM_WorkItemRecords
// follows the same path minus the screening work.
core::Status pass_all(store::sqlite::Connection&, const store::records::Source&, const core::Json&) {
  return {};
}

void BM_WorkItemRecords(benchmark::State& state, bool screened) {
  auto& c = bench_store().handle.connection;
  const store::projection::SourceReviewGate gate =
      screened ? store::projection::SourceReviewGate(store::projection::refuse_sensitive_payload)
               : store::projection::SourceReviewGate(pass_all);
  for (auto _ : state) {
    auto rows = store::projection::query_projected_work_items(c, kProject, {}, gate);
    if (!rows || rows->size() != kItems) std::abort();
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

BENCHMARK(BM_RawSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowReader)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkItemRecords, unscreened, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkItemRecords, screened, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
