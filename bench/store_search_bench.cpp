// Cost of a search on a project of 10,000 work items: the first search after a
// write, which rebuilds the project's whole index, and a repeated search that
// finds the index fresh. The rebuild reads every row, screens and curates each
// title and summary, and writes one document and one full-text row each.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/temp_dir.hpp"
#include "store/opening/store_open.hpp"
#include "store/search/search_query.hpp"

namespace {

using namespace kiv;

constexpr int kWorkItems = 10000;
const std::string kProject = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kSource = "01ARZ3NDEKTSV4RRFFQ69G5FAW";

// Takes any result type that tests as a boolean and carries error().text. It ends the process on
// failure, so code after a call may use the value without testing it again.
void check(const auto& result) {
  if (!result) {
    fmt::print(stderr, "bench setup failed: {}\n", result.error().text);
    std::abort();
  }
}

// One store with one project of kWorkItems work items, shared by the benchmarks.
struct SearchStore {
  platform::PrivateTempDir dir;
  std::filesystem::path db;
  store::opening::StoreHandle handle;

  SearchStore() {
    dir = std::move(*platform::PrivateTempDir::create("kiv-bench-"));
    db = dir.path() / "state.db";
    {
      // The migration handle lives only in this block, so it is gone before the store is opened
      // again for writing below.
      auto created = store::opening::open_for_migration(db);
      check(created);
      auto& c = created->connection;
      check(
          c.execute("INSERT INTO projects(id,external_key,name,root,authority_mode,project_revision) "
                    "VALUES(?1,'bench','bench','/bench','source_first',1)",
                    kProject));
      check(
          c.execute("INSERT INTO sources(id,project_id,domain,role,locator,format,adapter,freshness) "
                    "VALUES(?1,?2,'work','primary','work.md','markdown','a','fresh')",
                    kSource, kProject));
      const std::string ref = fmt::format(
          R"({{"source_id":"{}","locator":"work.md","source_revision":1,"source_fingerprint":"f"}})",
          kSource);
      check(c.exec("BEGIN"));
      for (int i = 0; i < kWorkItems; ++i) {
        // Sixteen fixed characters and ten digits give the 26 characters of a ULID; item 42 ends
        // in 0000000042, so ids are distinct and sort by item number.
        const std::string id = fmt::format("01ARZ3NDEKTSV4RR{:010d}", i);
        // The searchable words sit in the title and summary columns, while the payload stays an
        // empty object. The number i appears in the key, title and summary, which lets a query
        // single out one item.
        check(c.execute(
            "INSERT INTO "
            "work_items(id,project_id,external_key,title,source_id,source_ref_json,source_revision,"
            "revision,payload_json,updated_at,raw_status,status,summary) VALUES(?1,?2,?3,?4,?5,?6,1,1,'{}',0,"
            "'ready','ready',?7)",
            id, kProject, fmt::format("WORK-{}", i), fmt::format("Implement component {} of the parser", i),
            kSource, ref,
            fmt::format("Component {} reads tokens, builds nodes and reports errors with line numbers.", i)));
      }
      check(c.exec("COMMIT"));
    }
    // Searching needs a writable handle here, because a stale index is rebuilt as part of the
    // search.
    auto opened = store::opening::open_for_write(db);
    check(opened);
    handle = std::move(*opened);
  }
};

SearchStore& search_store() {
  static SearchStore s;
  return s;
}

// Mixes common and rare words: component and parser are in all 10,000 titles, while 4242 is only
// in the item made with i = 4242.
const store::search::SearchQuery kQuery{.text = "component parser 4242", .limit = 20};

void BM_SearchAfterWrite(benchmark::State& state) {
  auto& s = search_store();
  for (auto _ : state) {
    // Raising project_revision makes the index stale, so each round pays for a rebuild; without it
    // only the first could. The update itself is kept off the clock.
    state.PauseTiming();
    check(s.handle.connection.execute("UPDATE projects SET project_revision=project_revision+1 WHERE id=?1",
                                      kProject));
    state.ResumeTiming();
    auto result = store::search::search_entry(s.handle, kProject, kQuery);
    check(result);
    benchmark::DoNotOptimize(result->hits.size());
  }
}
BENCHMARK(BM_SearchAfterWrite)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RepeatedSearch(benchmark::State& state) {
  auto& s = search_store();
  // An untimed search first brings the index up to date, whether or not another benchmark has run
  // or left it stale, so the timed rounds include no rebuild.
  check(store::search::search_entry(s.handle, kProject, kQuery));
  for (auto _ : state) {
    auto result = store::search::search_entry(s.handle, kProject, kQuery);
    check(result);
    benchmark::DoNotOptimize(result->hits.size());
  }
}
BENCHMARK(BM_RepeatedSearch)->Unit(benchmark::kMillisecond);

void BM_RepeatedBrowse(benchmark::State& state) {
  auto& s = search_store();
  // No text is given, only a kind and a limit of 100, so this times listing by kind on a fresh
  // index rather than matching words.
  const store::search::SearchQuery browse{.kind = "work_item", .limit = 100};
  check(store::search::search_entry(s.handle, kProject, browse));
  for (auto _ : state) {
    auto result = store::search::search_entry(s.handle, kProject, browse);
    check(result);
    benchmark::DoNotOptimize(result->hits.size());
  }
}
BENCHMARK(BM_RepeatedBrowse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
