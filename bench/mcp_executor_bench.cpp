// The executor's per-call work on arguments: the compact-size cap and the
// secret screen over 1 KB and 1 MiB of realistic text, and a whole locked
// call (lock, cap, screen, request rules, a no-op operation) on 1 KB.
#include <benchmark/benchmark.h>

#include <string>

#include "kiv-mcp/hub/executor.hpp"
#include "kiv-mcp/program/built_operations.hpp"

namespace {

using kiv::core::Json;
using namespace kiv::mcp::hub;

// Prose-like text of about `bytes` bytes in a few fields, as tool arguments carry.
Json arguments_of(size_t bytes) {
  static const std::string sentence =
      "Refactor the session binding so that a resumed conversation keeps its claim; see work item 42 and the "
      "checkpoint notes from yesterday's review. ";
  std::string text;
  while (text.size() + sentence.size() < bytes - 64) text += sentence;
  return Json{
      {"work", "01J00000000000000000000042"}, {"summary", text}, {"tags", Json::array({"mcp", "bench"})}};
}

void BM_CapAndScreen(benchmark::State& state) {
  const Json args = arguments_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto checked = check_argument_size_and_secrets(args);
    if (!checked) state.SkipWithError(checked.error().display().c_str());
    benchmark::DoNotOptimize(checked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CapAndScreen)->Arg(1024)->Arg(1048576)->Unit(benchmark::kMicrosecond);

void BM_LockedCall(benchmark::State& state) {
  ToolOperations ops = kiv::mcp::program::built_tool_operations();
  ops.routes.project.run = [](const Path&, const kiv::mcp::tools::CalledTool&, Json, std::string_view,
                              kiv::mcp::hub::Identified) {
    return kiv::core::Result<ToolResult>(ToolResult::of_object(Json::object()));
  };
  ServedProject project;
  project.root = "/";
  const Json args = arguments_of(1024);
  for (auto _ : state) {
    auto result = run_locked_tool_call(project, "kiv_work_manage", args, nullptr, ops);
    if (!result) state.SkipWithError(result.error().display().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_LockedCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
