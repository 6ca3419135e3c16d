// A host conversation's first two calls on a growing event log: a locked
// kiv_session_start of a new conversation (the read copy, the binding lookup,
// the write with its source refresh) followed by kiv_session_get by that
// conversation (the binding resolution and the session view), on stores of
// 1,000 and 100,000 events whose log also holds other conversations' sessions.
// The binding lookups seek their on-demand indexes, so the two sizes should
// stay close; what still grows with the store is the private read copy.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "kiv-mcp/hub/executor.hpp"
#include "kiv-mcp/program/built_operations.hpp"
#include "ledger_project.hpp"

namespace {

using kiv::core::Json;
using namespace kiv::mcp::hub;

struct PaddedProject {
  kiv::bench::LedgerProject project{
      "work_items:\n  - {id: W-01, title: Item, status: ready, acceptance: [Done]}\n"};
  uint64_t revision = 0;

  // Pads the log with `events` events after the first refresh; one in a
  // hundred is another conversation's binding event.
  explicit PaddedProject(int events) {
    auto store = project.open_writer();
    auto& c = store.connection;
    kiv::bench::check(c.exec("BEGIN"), "begin");
    for (int i = 1; i <= events; ++i) {
      const bool binding = i % 100 == 0;
      const std::string payload =
          binding ? fmt::format(R"({{"mcp_binding":{{"client":"stdio","conversation":"other-{}"}}}})", i)
                  : "{}";
      const std::string session = fmt::format("01ARZ3NDEKTSV4SS{:010d}", i);
      const auto at = static_cast<int64_t>(project.revision + static_cast<uint64_t>(i));
      if (binding)
        kiv::bench::check(
            c.execute("INSERT INTO sessions(id,project_id,agent_id,provider,model,status,started_at,"
                      "start_project_revision,revision) VALUES(?1,?2,'a','p','m','ended',0,?3,1)",
                      session, project.project_id, at - 1),
            "session");
      kiv::bench::check(
          c.execute("INSERT INTO events(id,project_id,session_id,event_type,importance,summary,payload_json,"
                    "project_revision,created_at) VALUES(?1,?2,?3,?4,'normal','event',?5,?6,?7)",
                    fmt::format("01ARZ3NDEKTSV4RR{:010d}", i), project.project_id,
                    binding ? std::optional<std::string>(session) : std::optional<std::string>(),
                    binding ? "session.started" : "work.noted", payload,
                    static_cast<int64_t>(project.revision + static_cast<uint64_t>(i)),
                    static_cast<int64_t>(i)),
          "pad");
    }
    revision = project.revision + static_cast<uint64_t>(events);
    kiv::bench::check(c.execute("UPDATE projects SET project_revision=?1 WHERE id=?2",
                                static_cast<int64_t>(revision), project.project_id),
                      "revision");
    kiv::bench::check(c.exec("COMMIT"), "commit");
  }
};

PaddedProject& padded(int events) {
  static std::map<int, std::unique_ptr<PaddedProject>> projects;
  auto& slot = projects[events];
  if (!slot) slot = std::make_unique<PaddedProject>(events);
  return *slot;
}

// The two calls of the measure; each false when its call failed.
struct Caller {
  PaddedProject& p;
  ServedProject served;
  ToolOperations ops = kiv::mcp::program::built_tool_operations();

  explicit Caller(PaddedProject& project) : p(project) { served.root = p.project.root; }

  bool start(const std::string& conversation) {
    Json args{{"work", "W-01"}, {"conversation", conversation},   {"agent", "a"}, {"provider", "p"},
              {"model", "m"},   {"expected_revision", p.revision}};
    auto started = run_locked_tool_call(served, "kiv_session_start", std::move(args), nullptr, ops);
    if (!started || started->is_error) return false;
    p.revision = (*started->structured_content)["project_revision"].get<uint64_t>();
    return true;
  }
  bool get(const std::string& conversation) {
    auto view =
        run_locked_tool_call(served, "kiv_session_get", Json{{"conversation", conversation}}, nullptr, ops);
    benchmark::DoNotOptimize(view);
    return view && !view->is_error;
  }
};

void BM_SessionStartThenGet(benchmark::State& state) {
  Caller caller(padded(static_cast<int>(state.range(0))));
  int n = 0;
  for (auto _ : state) {
    const std::string conversation = fmt::format("bench-{}", ++n);
    if (!caller.start(conversation) || !caller.get(conversation)) {
      state.SkipWithError("a session call failed");
      break;
    }
  }
}
BENCHMARK(BM_SessionStartThenGet)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The get alone, of one conversation started before the loop.
void BM_SessionGetByConversation(benchmark::State& state) {
  Caller caller(padded(static_cast<int>(state.range(0))));
  const std::string conversation = fmt::format("get-{}", caller.p.revision);
  if (!caller.start(conversation)) {
    state.SkipWithError("kiv_session_start failed");
    return;
  }
  for (auto _ : state) {
    if (!caller.get(conversation)) {
      state.SkipWithError("kiv_session_get failed");
      break;
    }
  }
}
BENCHMARK(BM_SessionGetByConversation)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
