// Cost of reading the event log as it grows: one page of 100 events from the
// start and from a deep cursor, and a project delta over the last 100
// revisions, on stores of 10,000 and 100,000 events (one event per revision,
// every tenth a source event, every twentieth a high one). Pages seek the
// log's (project, revision, time, id) index, so their cost should not grow
// with the log. The delta's history takes the running event counts and reads
// only the events after the baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bench_store.hpp"
#include "platform/temp_dir.hpp"
#include "store/catalog/event_page.hpp"
#include "store/delta/project_delta.hpp"
#include "store/opening/store_open.hpp"

namespace {

using namespace kiv;
using bench::check;
using bench::kProject;
using bench::kSource;
using bench::kWork;

struct EventStore {
  platform::PrivateTempDir dir;
  store::opening::StoreHandle handle;
  int events = 0;

  explicit EventStore(int count) : events(count) {
    dir = std::move(*platform::PrivateTempDir::create("kiv-bench-"));
    const auto db = dir.path() / "state.db";
    {
      auto created = store::opening::open_for_migration(db);
      check(created);
      auto& c = created->connection;
      bench::seed_project(c, static_cast<int64_t>(count));
      check(c.exec("BEGIN"));
      for (int i = 1; i <= count; ++i) {
        const bool source_event = i % 10 == 0;
        const std::string payload =
            source_event ? fmt::format(R"({{"source_id":"{}","change_schema":2}})", kSource) : "{}";
        check(c.execute(
            "INSERT INTO events(id,project_id,work_item_id,event_type,importance,summary,payload_json,"
            "project_revision,created_at) VALUES(?1,?2,?3,?4,?5,'event',?6,?7,?8)",
            fmt::format("01ARZ3NDEKTSV4RR{:010d}", i), kProject,
            source_event ? std::optional<std::string>() : std::optional<std::string>(kWork),
            source_event ? "source.refreshed" : "work.noted", i % 20 == 0 ? "high" : "normal", payload,
            static_cast<int64_t>(i), static_cast<int64_t>(i)));
      }
      check(c.exec("COMMIT"));
    }
    auto opened = store::opening::open_for_write(db);
    check(opened);
    handle = std::move(*opened);
  }
};

EventStore& event_store(int count) {
  static std::map<int, std::unique_ptr<EventStore>> stores;
  auto& slot = stores[count];
  if (!slot) slot = std::make_unique<EventStore>(count);
  return *slot;
}

void BM_FirstPage(benchmark::State& state) {
  auto& s = event_store(static_cast<int>(state.range(0)));
  const store::catalog::EventPageQuery query{.limit = 100};
  for (auto _ : state) {
    auto page = store::catalog::list_events_entry(s.handle, kProject, query);
    check(page);
    benchmark::DoNotOptimize(page->events.size());
  }
}
BENCHMARK(BM_FirstPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_DeepCursorPage(benchmark::State& state) {
  auto& s = event_store(static_cast<int>(state.range(0)));
  const int at = s.events - 200;
  store::catalog::EventPageQuery query{.limit = 100};
  query.cursor = store::catalog::EventCursor{kProject, static_cast<uint64_t>(at), at,
                                             fmt::format("01ARZ3NDEKTSV4RR{:010d}", at)};
  for (auto _ : state) {
    auto page = store::catalog::list_events_entry(s.handle, kProject, query);
    check(page);
    benchmark::DoNotOptimize(page->events.size());
  }
}
BENCHMARK(BM_DeepCursorPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_DeltaLast100(benchmark::State& state) {
  auto& s = event_store(static_cast<int>(state.range(0)));
  const store::delta::DeltaRequest request{.expected_revision = static_cast<uint64_t>(s.events),
                                           .work_item_id = kWork,
                                           .baseline_revision = static_cast<uint64_t>(s.events - 100)};
  for (auto _ : state) {
    auto delta = store::delta::delta_entry(s.handle, kProject, request);
    check(delta);
    benchmark::DoNotOptimize(delta->important_event_count);
  }
}
BENCHMARK(BM_DeltaLast100)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
