// Cost of the waiting gate and of a wait's lookups as the event log grows:
// the waits along a session's resume lineage, a session's pending-wait test
// (through check_wait_session) and a wait's current state by its id, on stores
// of 1,000 and 100,000 events. Among the events: 50 sessions started with an
// MCP binding, each resumed once, each successor with one answered wait. With
// the store's indexes (second argument 1) the reads seek and their cost should
// not grow with the log; with the ones they use dropped (0), for comparison,
// they scan it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "bench_store.hpp"
#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "platform/temp_dir.hpp"
#include "store/mcp/waits.hpp"
#include "store/opening/store_open.hpp"
#include "store/resume/session_lineage.hpp"

namespace {

using namespace kiv;
using bench::check;
using bench::kProject;
using bench::kWork;

constexpr int kSessions = 50;

// Fifteen fixed characters, a kind letter and ten digits make a 26-character id: id26('S', 7) is
// 01ARZ3NDEKTSV4RS0000000007. The letter keeps events, sessions, successors, waits and checkpoints
// with the same number apart.
std::string id26(char kind, int n) {
  return fmt::format("01ARZ3NDEKTSV4R{}{:010d}", kind, n);
}

struct WaitStore {
  platform::PrivateTempDir dir;
  store::opening::StoreHandle handle;

  // Writes count events in all. The 50 session pairs take four each, 200 together, and work.noted
  // events spread over the successors fill the rest: 800 for a count of 1,000, 99,800 for 100,000.
  // A count below 200 would still give 200 events.
  WaitStore(int count, bool indexed) {
    dir = std::move(*platform::PrivateTempDir::create("kiv-bench-"));
    const auto db = dir.path() / "state.db";
    auto created = store::opening::open_for_migration(db);
    check(created);
    auto& c = created->connection;
    bench::seed_project(c, static_cast<int64_t>(count));
    check(c.exec("BEGIN"));
    int revision = 0;
    // Appends one event. The counter supplies both its id and its project_revision, so the order
    // of these calls is the order of the log.
    auto event = [&](const std::string& session, std::string_view type, const core::Json& payload) {
      ++revision;
      check(
          c.execute("INSERT INTO events(id,project_id,session_id,event_type,importance,summary,payload_json,"
                    "project_revision,created_at) VALUES(?1,?2,?3,?4,'normal','event',?5,?6,0)",
                    id26('E', revision), kProject, session, type, core::json::compact(payload),
                    static_cast<int64_t>(revision)));
    };
    for (int s = 1; s <= kSessions; ++s) {
      // S is the interrupted first session of a pair and R the active one that resumed it.
      for (const char kind : {'S', 'R'}) {
        check(c.execute(
            "INSERT INTO sessions(id,project_id,work_item_id,agent_id,provider,model,status,started_at,"
            "start_project_revision,revision) VALUES(?1,?2,?3,'a','p','m',?4,0,1,1)",
            id26(kind, s), kProject, kWork, kind == 'S' ? "interrupted" : "active"));
      }
      const core::Json binding{{"client", "stdio"}, {"conversation", fmt::format("c{}", s)}};
      event(id26('S', s), "session.started", core::Json{{"mcp_binding", binding}});
      // from_session_id is the link from the successor back to its predecessor; the shared binding
      // places both in the same client conversation.
      event(id26('R', s), "session.resumed",
            core::Json{{"from_session_id", id26('S', s)}, {"mcp_binding", binding}});
      core::session::McpWait wait{.id = id26('W', s),
                                  .client = "stdio",
                                  .session_id = id26('R', s),
                                  .checkpoint_id = id26('K', s),
                                  .question = "q?",
                                  .status = "waiting_user"};
      event(id26('R', s), "mcp.wait_created", core::Json{{"wait", core::codec::to_json(wait)}});
      // The created event was already serialized with waiting_user, so changing the struct affects
      // only the reply event. The log then holds both states, and the later one is current.
      wait.status = "answered";
      wait.reply = "yes";
      event(id26('R', s), "mcp.wait_replied", core::Json{{"wait", core::codec::to_json(wait)}});
    }
    while (revision < count) event(id26('R', 1 + revision % kSessions), "work.noted", core::Json::object());
    check(c.exec("COMMIT"));
    // Dropped only after the commit, so both variants hold the same rows, written the same way,
    // and differ just in how a read finds them.
    if (!indexed)
      check(
          c.exec("DROP INDEX mcp_wait_id; DROP INDEX mcp_wait_reply_id; DROP INDEX mcp_wait_session; "
                 "DROP INDEX event_session; DROP INDEX mcp_resumed_from"));
    handle = std::move(*created);
  }
};

WaitStore& wait_store(int count, bool indexed) {
  static std::map<std::pair<int, bool>, std::unique_ptr<WaitStore>> stores;
  // A new key gets a null pointer here, which marks a store still to be built. Three benchmarks
  // with four argument pairs thus share four stores, kept until the process ends.
  auto& slot = stores[{count, indexed}];
  if (!slot) slot = std::make_unique<WaitStore>(count, indexed);
  return *slot;
}

void BM_LineageWaits(benchmark::State& state) {
  auto& s = wait_store(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    // R25 was resumed from S25, so its lineage has two sessions; its one wait is already answered.
    auto waits = store::resume::lineage_pending_waits(s.handle, kProject, id26('R', kSessions / 2));
    check(waits);
    benchmark::DoNotOptimize(waits->size());
  }
}

void BM_WaitSessionCheck(benchmark::State& state) {
  auto& s = wait_store(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto session =
        store::mcp::check_wait_session(s.handle.connection, kProject, "stdio", id26('R', kSessions / 2));
    check(session);
    benchmark::DoNotOptimize(session->id);
  }
}

void BM_WaitById(benchmark::State& state) {
  auto& s = wait_store(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    // Wait 25 was created by event 99 and answered by event 100, so it sits at the same place near
    // the start of the log whatever the log's size.
    auto wait = store::mcp::read_wait_receipt(s.handle.connection, kProject, id26('W', kSessions / 2));
    check(wait);
    benchmark::DoNotOptimize(wait->revision);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1000, 1})->Args({100000, 1})->Args({1000, 0})->Args({100000, 0})->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_LineageWaits)->Apply(sizes);
BENCHMARK(BM_WaitSessionCheck)->Apply(sizes);
BENCHMARK(BM_WaitById)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
