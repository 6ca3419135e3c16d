// The project tools in-process, without a transport: a locked call of
// kiv_work_ready on the probe's ledger of 200 ready items (the read copy, the two proofs
// against the sources, the queue), and of an identified kiv_event_append (the
// replay check, the started receipt, the append with its source refresh, the
// final receipt). tests/e2e/mcp/tool_probe.mjs times the same calls through
// the SDK client beside a reference echo server.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "kiv-mcp/hub/executor.hpp"
#include "kiv-mcp/program/built_operations.hpp"
#include "ledger_project.hpp"

namespace {

using kiv::core::Json;
using namespace kiv::mcp::hub;

// The probe's ledger: 200 ready items and one that needs a missing item.
kiv::bench::LedgerProject& project() {
  static kiv::bench::LedgerProject p([] {
    std::string ledger = "work_items:\n";
    for (int i = 1; i <= 200; ++i)
      ledger += fmt::format("  - {{id: W-{:02}, title: Item {}, status: ready, acceptance: [Done]}}\n", i, i);
    return ledger +
           "  - {id: B-1, title: Blocked, status: ready, acceptance: [Done], depends_on: [GONE-1]}\n";
  }());
  return p;
}

// Registered: the project is served from a registry, which proves its
// registered identity in its store before every call.
void BM_WorkReady(benchmark::State& state, bool registered) {
  ServedProject s;
  s.root = project().root;
  if (registered) s.identity = project().project_id;
  const ToolOperations ops = kiv::mcp::program::built_tool_operations();
  for (auto _ : state) {
    auto r = run_locked_tool_call(s, "kiv_work_ready", Json::object(), nullptr, ops);
    if (!r || r->is_error) state.SkipWithError("kiv_work_ready failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_WorkReady, local, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkReady, registered, true)->Unit(benchmark::kMillisecond);

// What the handler adds to one answer of kiv_work_ready: the tool result and
// its JSON-RPC response written as the line the transport sends.
void BM_WorkReadyResponseLine(benchmark::State& state) {
  ServedProject s;
  s.root = project().root;
  const ToolOperations ops = kiv::mcp::program::built_tool_operations();
  auto r = run_locked_tool_call(s, "kiv_work_ready", Json::object(), nullptr, ops);
  if (!r || r->is_error) {
    state.SkipWithError("kiv_work_ready failed");
    return;
  }
  for (auto _ : state) {
    ToolResult result = *r;
    Json response = Json::object();
    response["jsonrpc"] = "2.0";
    response["id"] = 1;
    response["result"] = std::move(result).to_json();
    std::string line = kiv::core::json::compact(response);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_WorkReadyResponseLine)->Unit(benchmark::kMillisecond);

void BM_IdentifiedEventAppend(benchmark::State& state) {
  ServedProject s;
  s.root = project().root;
  const ToolOperations ops = kiv::mcp::program::built_tool_operations();
  uint64_t revision = 0;
  {
    auto store = project().open_writer();
    revision = *store.connection.query_value<uint64_t>("SELECT project_revision FROM projects");
  }
  // The benchmark runs this body several times: every request of the process is new.
  static uint64_t n = 0;
  for (auto _ : state) {
    Json args{{"request_id", "bench-" + std::to_string(n++)},
              {"expected_revision", revision},
              {"event_type", "bench.note"},
              {"summary", "bench"}};
    auto r = run_locked_tool_call(s, "kiv_event_append", std::move(args), nullptr, ops);
    if (!r || r->is_error) {
      const std::string why = r ? kiv::core::json::compact(*r->structured_content) : r.error().display();
      state.SkipWithError(why.c_str());
      break;
    }
    revision = (*r->structured_content)["project_revision"].get<uint64_t>();
  }
}
BENCHMARK(BM_IdentifiedEventAppend)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
