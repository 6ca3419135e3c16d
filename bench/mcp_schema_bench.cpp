// The catalogue is rebuilt for every tools/list and every tool-name test:
// building all 32 records plus the payload schema and writing them compactly
// is budgeted at 100 us on one core. The two stages are also timed apart, to
// show whether building or writing is the part to cache.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "core/event_payload/generic_payload_schema.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/domains/tool_catalog.hpp"
#include "kiv-mcp/schema/tool_catalogue.hpp"

namespace {

using kiv::core::Json;

void BM_BuildAndWriteCatalogue(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    Json tools = Json::array();
    for (auto& tool : kiv::mcp::schema::child_tool_records())
      tools.push_back(kiv::mcp::schema::to_json(std::move(tool)));
    std::string out = kiv::core::json::compact(tools);
    kiv::core::json::append_compact(out, kiv::core::event_payload::generic_payload_schema());
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildAndWriteCatalogue)->Unit(benchmark::kMicrosecond);

void BM_BuildRecordsOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kiv::mcp::schema::child_tool_records());
}
BENCHMARK(BM_BuildRecordsOnly)->Unit(benchmark::kMicrosecond);

void BM_WriteBuiltCatalogue(benchmark::State& state) {
  Json tools = Json::array();
  for (auto& tool : kiv::mcp::schema::child_tool_records())
    tools.push_back(kiv::mcp::schema::to_json(std::move(tool)));
  for (auto _ : state) benchmark::DoNotOptimize(kiv::core::json::compact(tools));
}
BENCHMARK(BM_WriteBuiltCatalogue)->Unit(benchmark::kMicrosecond);

// One tools/list answer as the handler makes it: compose the listing of a
// composition (local or shared, flat or grouped) and write it compactly.
void BM_ListingAnswer(benchmark::State& state) {
  const bool shared = state.range(0) != 0;
  const auto exposure =
      state.range(1) != 0 ? kiv::mcp::domains::Exposure::Flat : kiv::mcp::domains::Exposure::Grouped;
  size_t bytes = 0;
  for (auto _ : state) {
    Json tools = Json::array();
    for (auto& tool : kiv::mcp::domains::tool_catalog(shared, exposure))
      tools.push_back(kiv::mcp::schema::to_json(std::move(tool)));
    std::string out = kiv::core::json::compact(Json{{"tools", std::move(tools)}});
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListingAnswer)
    ->ArgNames({"shared", "flat"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
