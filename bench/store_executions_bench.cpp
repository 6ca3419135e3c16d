// Listing the executions of a project whose event log also holds many
// unrelated events: 20 executions, each with a registration and a finish,
// among 1,000 to 100,000 other events. The journal has no table of its own,
// so without the journal indexes (dropped, for comparison) the listing reads
// every event of the project; with them it reads only the journal.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/codec/record.hpp"
#include "core/ulid.hpp"
#include "store/executions/managed_executions.hpp"
#include "store/opening/internal/database_setup.hpp"
#include "store/schema/migrate.hpp"

namespace {

using namespace kiv;

constexpr int kExecutions = 20;
const std::string kProject = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

template <class R>
void fail_on(const R& result) {
  if (result) return;
  std::fprintf(stderr, "bench setup: %s\n", result.error().display().c_str());
  std::abort();
}

// Turns a small counter into a ULID by adding it to a fixed millisecond time. The time leads the
// ULID, so different counters give different ids and a larger counter sorts later.
std::string numbered_ulid(int64_t n) {
  return core::ulid::generate(1700000000000 + n);
}

// Builds a fresh in-memory store for one benchmark run: one project and a log in which the journal
// events are spread evenly among the unrelated ones, not bunched at one end. A failed step aborts
// the process, so no timing comes from a half-filled store.
store::opening::StoreHandle make_store(int64_t unrelated) {
  auto handle = store::schema::migrate(std::move(*store::opening::internal::open_memory_connection()), false);
  if (!handle) std::abort();
  auto& c = *handle;
  fail_on(c.exec("BEGIN"));
  fail_on(
      c.execute("INSERT INTO projects(id,external_key,name,root,authority_mode,project_revision) "
                "VALUES(?1,'bench','bench','/bench','source_first',1)",
                kProject));
  // Events written so far. The next event takes revision + 1 for both its id and its project
  // revision, so log order, id order and revision order agree.
  int64_t revision = 0;
  auto insert = [&](const std::string& type, const std::string& payload) {
    fail_on(
        c.execute("INSERT INTO events(id,project_id,event_type,importance,summary,payload_json,"
                  "project_revision,created_at) VALUES(?1,?2,?3,'normal','s',?4,?5,0)",
                  numbered_ulid(revision + 1), kProject, type, payload, revision + 1));
    ++revision;
  };
  // Unrelated events after each of the 40 journal events: 1,000 gives 25, 100,000 gives 2,500. The
  // division drops a remainder, so an argument that is not a multiple of 40 yields fewer events
  // than asked for, and one below 40 yields none.
  const int64_t spacing = unrelated / (2 * kExecutions);
  for (int e = 0; e < kExecutions; ++e) {
    store::executions::Execution execution;
    // The offset keeps execution ids clear of event ids, whose counters reach 100,040 in the
    // largest case.
    execution.id = numbered_ulid(10'000'000 + e);
    execution.project_id = kProject;
    execution.work_item_id = kProject;
    execution.session_id = kProject;
    execution.intent = {
        fmt::format("op-{}", e), "bench", store::executions::ExecutionExecutor::External, {}, "/", "ref"};
    for (const char* type : {"execution.registered", "execution.finished"}) {
      // Must be set before the insert, which advances the counter: the payload then carries the
      // same revision as its event row.
      execution.revision = static_cast<uint64_t>(revision + 1);
      insert(type, fmt::format("{{\"execution\":{}}}", core::codec::to_json(execution).dump()));
      for (int64_t i = 0; i < spacing; ++i) insert("note.added", "{\"n\":1}");
    }
  }
  fail_on(c.exec("COMMIT"));
  return store::opening::StoreHandle(std::move(*handle));
}

void BM_ListExecutions(benchmark::State& state) {
  store::opening::StoreHandle store = make_store(state.range(0));
  // Dropping the indexes touches this run's store alone, since each call builds its own. Setup and
  // drop both come before the timed loop.
  if (state.range(1) == 0)
    fail_on(
        store.connection.exec("DROP INDEX execution_journal; DROP INDEX execution_journal_id; DROP INDEX "
                              "execution_journal_key; DROP INDEX event_work_item"));
  for (auto _ : state) {
    auto listed = store::executions::list_registered_executions(store.connection, kProject, std::nullopt);
    // The 40 journal events must come back as 20 executions, a registration and its finish making
    // one entry. The check holds with and without indexes, so both cases time the same result.
    if (!listed || listed->size() != kExecutions) std::abort();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["events"] = static_cast<double>(state.range(0));
  state.counters["indexed"] = static_cast<double>(state.range(1));
}
// Second argument: 1 with the journal indexes, 0 without.
BENCHMARK(BM_ListExecutions)->ArgsProduct({{1000, 10000, 100000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
