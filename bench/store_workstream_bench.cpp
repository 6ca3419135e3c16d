// Opening a workstream-scoped read on a store of 10,000 work items split
// between two workstreams, each item with one event: the store is copied
// into memory once and the copy's visibility is built. The counters report
// the peak of SQLite's own heap during one opening (the in-memory copy and
// the visibility tables dominate it) beside the store's size, since every
// concurrent MCP call holds one such copy.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/ulid.hpp"
#include "platform/temp_dir.hpp"
#include "store/opening/store_open.hpp"
#include "store/scoped_read/scoped_read.hpp"
#include "store/testing/projected_rows.hpp"
#include "store/workstream/catalog_replacement.hpp"

namespace {

using namespace kiv;

constexpr int kItems = 10000;
const std::string kProject = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kSource = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
const std::string kAlpha = "01BX5ZZKBKACTAV9WEVGEMMVS0";
const std::string kBeta = "01BX5ZZKBKACTAV9WEVGEMMVS1";

// The fields are filled by position, and key serves for both the third and the fourth.
core::workstream::Workstream workstream(const std::string& id, const std::string& key) {
  return {id, kProject, key, key, core::workstream::WorkstreamState::Active, 1, {}, {}};
}

void fail_on(const core::Status& status) {
  if (status) return;
  std::fprintf(stderr, "bench setup: %s\n", status.error().display().c_str());
  std::abort();
}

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
    // The transaction opened here stays open across the catalog replacement and ends with the
    // COMMIT after the events. project_revision is kItems because the last event is written at
    // revision 10,000.
    std::string sql = fmt::format(
        "BEGIN; INSERT INTO projects(id,external_key,name,root,authority_mode,project_revision) "
        "VALUES('{}','bench','bench','/bench','source_first',{}); "
        "INSERT INTO "
        "sources(id,project_id,domain,role,locator,format,adapter,revision,fingerprint,freshness) "
        "VALUES('{}','{}','ledger','primary','work.yaml','yaml','yaml-workstream-ledger-v1',1,'f0','fresh');",
        kProject, kItems, kSource, kProject);
    // Events come after the declaration: work with a history keeps its owner.
    std::string events;
    core::workstream::WorkstreamProjection projection;
    projection.catalog = {
        1, kProject, std::nullopt, {workstream(kAlpha, "alpha"), workstream(kBeta, "beta")}};
    for (int i = 0; i < kItems; ++i) {
      // Item ids are generated from 1700000000000 upwards and event ids from 1800000000000, so the
      // two ranges of inputs do not overlap.
      std::string id = core::ulid::generate(1700000000000 + i);
      std::string key = fmt::format("W{:05}", i);
      sql += store::testing::insert_work_item_sql(
          kProject, id, key, kSource, store::testing::work_item_payload(id, key, kSource, "ready", 5));
      events += fmt::format(
          "INSERT INTO events(id,project_id,work_item_id,event_type,importance,payload_json,project_revision,"
          "created_at) VALUES('{}','{}','{}','work.note','normal','{{}}',{},0);",
          core::ulid::generate(1800000000000 + i), kProject, id, i + 1);
      // Even items go to alpha and odd ones to beta, 5,000 each: W00000 is alpha's, W00001 beta's.
      projection.ownership.push_back({i % 2 ? kBeta : kAlpha, kProject, id});
    }
    fail_on(c.exec(sql));
    // Repeats the source row as inserted above, at revision 1 with fingerprint f0; the replacement
    // below is given f1 as the new fingerprint.
    store::records::Source source{kSource,
                                  kProject,
                                  "ledger",
                                  "primary",
                                  "work.yaml",
                                  "yaml",
                                  "yaml-workstream-ledger-v1",
                                  1,
                                  "f0",
                                  core::SourceFreshness::Fresh,
                                  {}};
    fail_on(store::workstream::replace_workstream_catalog(c, source, "f1", projection, {}));
    // Moves the source row on to the fingerprint the catalog was declared with. No WHERE is
    // needed, as only one source is seeded.
    fail_on(c.exec("UPDATE sources SET revision=2,fingerprint='f1';"));
    fail_on(c.exec(events + "COMMIT;"));
  }
};

BenchStore& bench_store() {
  static BenchStore s;
  return s;
}

void BM_OpenScopedRead(benchmark::State& state) {
  BenchStore& s = bench_store();
  // Only alpha is listed, so the read is scoped to one of the two workstreams, which owns 5,000 of
  // the 10,000 items.
  store::scoped_read::ReadPermission permission{kProject, "bench", {{kAlpha, 1, true, false, false}}};
  int64_t peak = 0;
  for (auto _ : state) {
    // The shared store's connection already holds SQLite memory, so that is taken as the base and
    // the high-water mark is reset to current use. Subtracting the base leaves what the opening
    // added: 3 MB before and a peak of 45 MB count as 42 MB.
    const int64_t base = sqlite3_memory_used();
    sqlite3_memory_highwater(1);
    auto read = store::scoped_read::open_scoped_read(s.handle, kProject, permission, {},
                                                     store::opening::memory_copy_limit());
    if (!read) {
      // SkipWithError does not leave the loop by itself, so the break is needed before read is
      // used.
      state.SkipWithError(read.error().display().c_str());
      break;
    }
    // Keeps the largest round. The explicit int64_t is there because SQLite's counter is a long
    // long, which can be a different type, and std::max wants two of one type.
    peak = std::max<int64_t>(peak, sqlite3_memory_highwater(0) - base);
    benchmark::DoNotOptimize(read->project_revision);
  }
  auto pages = s.handle.connection.query_value<int64_t>("PRAGMA page_count");
  auto page_size = s.handle.connection.query_value<int64_t>("PRAGMA page_size");
  // Pages times page size gives the database size, 1,000 pages of 4,096 bytes being 4,096,000; if
  // either query fails the counter shows 0.
  state.counters["store_bytes"] = static_cast<double>(pages && page_size ? *pages * *page_size : 0);
  state.counters["peak_sqlite_heap_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_OpenScopedRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
