// Cost of one work item's dependency graph on two shapes of 2,000 work items:
// a star (the root depends directly on the other 1,999) and a chain (each item
// depends on the next), and of one projected work item found by key among them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/ulid.hpp"
#include "platform/temp_dir.hpp"
#include "store/opening/store_open.hpp"
#include "store/projection/projected_query.hpp"
#include "store/testing/projected_rows.hpp"
#include "store/work/dependency_graph.hpp"

namespace {

using namespace kiv;

const std::string kProject = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kSource = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
// Items w0 to w1999. Either shape has 1,999 edges, so the two differ in depth and not in size.
constexpr int kItems = 2000;

enum class Shape { Star, Chain };

// One store file of the given shape, filled once and then reopened by the benchmarks through db.
// The directory object is a member so that it lives as long as the path is in use.
struct BenchStore {
  platform::PrivateTempDir dir;
  std::filesystem::path db;
  explicit BenchStore(Shape shape) {
    dir = std::move(*platform::PrivateTempDir::create("kiv-bench-"));
    db = dir.path() / "state.db";
    // This handle is local, so the migrating connection is gone when the constructor ends and the
    // benchmarks read through connections of their own.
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
    // One transaction spans all 3,999 inserts; without it each would commit to disk by itself and
    // the setup would take far longer.
    ok(c.exec("BEGIN"));
    for (int i = 0; i < kItems; ++i) {
      // Item ids count up from 1000000 and edge ids from 2000000, so the two ranges stay apart as
      // long as there are fewer than a million items.
      const std::string id = core::ulid::generate(1000000 + i);
      const std::string key = "w" + std::to_string(i);
      ok(c.execute(
          "INSERT INTO work_items(id,project_id,external_key,source_id,source_ref_json,source_revision,"
          "revision,payload_json,updated_at,raw_status,status) "
          "VALUES(?1,?2,?3,?4,'{}',1,1,?5,0,'ready','ready')",
          id, kProject, key, kSource, store::testing::work_item_payload(id, key, kSource, "ready")));
    }
    const std::string ref = R"({"source_id":")" + kSource +
                            R"(","locator":"w.md","source_revision":1,)"
                            R"("source_fingerprint":"f"})";
    // Starts at 1 because w0 is the root and nothing depends on it. Each pass adds the one edge
    // that leads to item i.
    for (int i = 1; i < kItems; ++i) {
      // For i = 5 the star adds w0 -> w5 and the chain w4 -> w5. The last chain item is therefore
      // 1,999 steps from the root, while every star item is one step away.
      const int from = shape == Shape::Star ? 0 : i - 1;
      ok(c.execute(
          "INSERT INTO edges(id,project_id,from_kind,from_key,relation,to_kind,to_key,required,source_id,"
          "source_ref_json,source_revision,revision) "
          "VALUES(?1,?2,'work_item',?3,'depends_on','work_item',?4,1,?5,?6,1,1)",
          core::ulid::generate(2000000 + i), kProject, "w" + std::to_string(from), "w" + std::to_string(i),
          kSource, ref));
    }
    ok(c.exec("COMMIT"));
  }
};

// The first call builds both stores, whichever shape it asks for, so even a run filtered to one
// benchmark pays for two setups. Callers fetch the store before their timed loop to keep that cost
// out of the figures.
BenchStore& bench_store(Shape shape) {
  static BenchStore star(Shape::Star);
  static BenchStore chain(Shape::Chain);
  return shape == Shape::Star ? star : chain;
}

// Opens the store once, outside the loop, so that only loading the graph is timed.
void run_graph(benchmark::State& state, Shape shape) {
  auto store = store::opening::open_for_read(bench_store(shape).db);
  if (!store) std::abort();
  for (auto _ : state) {
    auto graph = store::work::load_dependency_graph(store->connection, kProject, "w0", true, 0, false);
    // The nodes leave out the root, hence 1,999 and not 2,000. In the chain this count is reached
    // only if the walk goes all the way to w1999, so a load cut short aborts instead of looking
    // fast.
    if (!graph || graph->nodes.size() != kItems - 1) std::abort();
    benchmark::DoNotOptimize(graph->edges.size());
  }
}

void BM_GraphStar(benchmark::State& state) {
  run_graph(state, Shape::Star);
}
BENCHMARK(BM_GraphStar)->Unit(benchmark::kMillisecond);

void BM_GraphChain(benchmark::State& state) {
  run_graph(state, Shape::Chain);
}
BENCHMARK(BM_GraphChain)->Unit(benchmark::kMillisecond);

void BM_FindWorkItemByKey(benchmark::State& state) {
  auto store = store::opening::open_for_read(bench_store(Shape::Star).db);
  if (!store) std::abort();
  for (auto _ : state) {
    // The key must be one of w0 to w1999; lowering kItems to 1,234 or less would make this lookup
    // abort.
    auto item = store::projection::find_projected_work_item(store->connection, kProject, "w1234");
    if (!item) std::abort();
    benchmark::DoNotOptimize(item->record.meta.id);
  }
}
BENCHMARK(BM_FindWorkItemByKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
