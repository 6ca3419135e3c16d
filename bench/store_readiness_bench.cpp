// Cost of the ready listing on a store of 10,000 work items and 20,000
// dependency edges, next to a raw SQL read of the same work item and edge rows
// (the listing's target: within 3x of that read), split into its two steps, and
// of one item's readiness, the check every claim makes. Half of the items are
// leaves; each of the other half depends on four of them.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/secrets/rejection.hpp"
#include "core/ulid.hpp"
#include "platform/temp_dir.hpp"
#include "store/opening/store_open.hpp"
#include "store/testing/projected_rows.hpp"
#include "store/work/readiness_batch.hpp"
#include "store/work/work_listing.hpp"

namespace {

using namespace kiv;

// Each round frees tens of megabytes. Left to itself, the allocator hands some of it back to the
// kernel at the end of one round and faults it in again in the next, or not, depending on the
// sizes freed so far, which moves a step's figure by up to 2x between builds doing the same work.
// Kept, every round of every step measures its own work the same way.
const bool kFreedMemoryKept = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

const std::string kProject = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kSource = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
constexpr int kItems = 10000;
constexpr int kLeaves = kItems / 2;
constexpr int kEdgesEach = 4;

std::string item_id(int i) {
  return core::ulid::generate(1000000 + i);
}

struct BenchStore {
  platform::PrivateTempDir dir;
  std::filesystem::path db;
  BenchStore() {
    dir = std::move(*platform::PrivateTempDir::create("kiv-bench-"));
    db = dir.path() / "state.db";
    auto handle = store::opening::open_for_migration(db);
    if (!handle) std::abort();
    auto& c = handle->connection;
    auto ok = [](const auto& r) {
      if (!r) std::abort();
    };
    ok(
        c.execute("INSERT INTO projects(id,external_key,name,root,authority_mode,project_revision) "
                  "VALUES(?1,'bench','bench','/bench','source_first',0)",
                  kProject));
    ok(
        c.execute("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) "
                  "VALUES(?1,?2,'work','primary','w.md','markdown','a','fresh')",
                  kSource, kProject));
    ok(c.exec("BEGIN"));
    for (int i = 0; i < kItems; ++i) {
      const std::string id = item_id(i);
      const std::string key = "w" + std::to_string(i);
      const std::string status =
          i >= kLeaves && i % 3 == 0 ? "planned" : (i >= kLeaves ? "completed" : "ready");
      ok(c.execute(
          "INSERT INTO work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,"
          "revision,payload_json,updated_at,raw_status,status) VALUES(?1,?2,?3,?4,'{}',1,1,?5,0,?6,?6)",
          id, kProject, key, kSource, store::testing::work_item_payload(id, key, kSource, status), status));
    }
    const std::string ref = R"({"source_id":")" + kSource +
                            R"(","locator":"w.md","source_revision":1,)"
                            R"("source_fingerprint":"f"})";
    int edge = 0;
    for (int i = 0; i < kLeaves; ++i) {
      for (int k = 0; k < kEdgesEach; ++k) {
        const int to = kLeaves + (i * 7 + k * 1301) % kLeaves;
        ok(
            c.execute("INSERT OR IGNORE INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,"
                      "required,source_id,source_ref_json,source_revision,revision) "
                      "VALUES(?1,?2,'work_item',?3,'depends_on','work_item',?4,1,?5,?6,1,1)",
                      core::ulid::generate(2000000 + edge++), kProject, "w" + std::to_string(i),
                      "w" + std::to_string(to), kSource, ref));
      }
    }
    ok(c.exec("COMMIT"));
  }
};

BenchStore& bench_store() {
  static BenchStore s;
  return s;
}

void BM_ReadyListing(benchmark::State& state) {
  auto store = store::opening::open_for_read(bench_store().db);
  if (!store) std::abort();
  for (auto _ : state) {
    auto listing = store::work::list_work_items_with_readiness(*store, kProject, std::nullopt, 1000);
    if (!listing) std::abort();
    benchmark::DoNotOptimize(listing->ready.size());
  }
}
BENCHMARK(BM_ReadyListing)->Unit(benchmark::kMillisecond);

// The listing's first step alone: every active work item decoded through its
// source's content review.
void BM_ProjectedItemRead(benchmark::State& state) {
  auto store = store::opening::open_for_read(bench_store().db);
  if (!store) std::abort();
  for (auto _ : state) {
    auto items = store::projection::query_projected_work_items(store->connection, kProject);
    if (!items) std::abort();
    benchmark::DoNotOptimize(items->size());
  }
}
BENCHMARK(BM_ProjectedItemRead)->Unit(benchmark::kMillisecond);

// The long way's first half, for comparison with the first step: the stored
// payloads, read raw, each parsed into a JSON value and put through the secret
// screen, and nothing else (no source columns, no record decoding). The first
// step reads payloads in the form the system writes straight into records,
// screening as it goes, and takes this way only for any other payload.
void BM_PayloadParseAndScreen(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(bench_store().db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    std::abort();
  std::vector<std::string> payloads;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT payload_json FROM work_items WHERE project_id=?1", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, kProject.c_str(), -1, SQLITE_STATIC);
  while (sqlite3_step(st) == SQLITE_ROW)
    payloads.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  for (auto _ : state) {
    size_t clean = 0;
    for (const std::string& text : payloads) {
      auto value = core::json::parse(text);
      if (!value) std::abort();
      clean += core::secrets::reject_secret_value(*value).has_value();
    }
    benchmark::DoNotOptimize(clean);
  }
}
BENCHMARK(BM_PayloadParseAndScreen)->Unit(benchmark::kMillisecond);

// The listing's second step alone: edges, sources and claims read, the graph
// prepared, and every open item judged, over items already decoded (their copy
// for each round is left out of the time).
void BM_BatchedJudgement(benchmark::State& state) {
  auto store = store::opening::open_for_read(bench_store().db);
  if (!store) std::abort();
  auto items = store::projection::query_projected_work_items(store->connection, kProject);
  if (!items) std::abort();
  // The snapshot shares the items and leaves them as they are, so every round judges the same list.
  const auto shared =
      std::make_shared<const std::vector<store::projection::ProjectedWorkItem>>(std::move(*items));
  for (auto _ : state) {
    auto snapshot = store::work::ReadinessSnapshot::load(store->connection, kProject, shared, 1000);
    if (!snapshot) std::abort();
    auto open = std::move(*snapshot).evaluate_open(std::nullopt, 0);
    benchmark::DoNotOptimize(open.ready.size());
  }
}
BENCHMARK(BM_BatchedJudgement)->Unit(benchmark::kMillisecond);

// One work item's readiness (four dependencies), the check every claim makes.
void BM_SingleEvaluation(benchmark::State& state) {
  auto store = store::opening::open_for_read(bench_store().db);
  if (!store) std::abort();
  for (auto _ : state) {
    auto one = store::work::evaluate_work_readiness(*store, kProject, "w0", std::nullopt, 1000);
    if (!one) std::abort();
    benchmark::DoNotOptimize(one->ready);
  }
}
BENCHMARK(BM_SingleEvaluation)->Unit(benchmark::kMillisecond);

// The same work item and edge rows read with raw SQLite calls.
void BM_RawRowRead(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(bench_store().db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    std::abort();
  for (auto _ : state) {
    int64_t rows = 0;
    for (const char* sql : {"SELECT id,external_key,payload_json FROM work_items WHERE project_id=?1",
                            "SELECT from_key,to_key,required FROM edges WHERE project_id=?1"}) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
      sqlite3_bind_text(st, 1, kProject.c_str(), -1, SQLITE_STATIC);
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
BENCHMARK(BM_RawRowRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
