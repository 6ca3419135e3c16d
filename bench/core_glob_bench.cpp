// Speed of the glob matcher on patterns built to be slow: time must grow with
// pattern length times path length, never with the alternatives a pattern
// stands for or the ranges of its classes.
#include <benchmark/benchmark.h>

#include "core/glob.hpp"
#include "core/testing/glob_hostile_shapes.hpp"

namespace {

using kiv::core::glob::Pattern;
using kiv::core::testing::HostileShape;

void BM_HostileShape(benchmark::State& state, const HostileShape& shape) {
  const auto pattern = Pattern::compile(shape.pattern);
  if (!pattern) {
    state.SkipWithError(pattern.error().c_str());
    return;
  }
  const std::string path = shape.path(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pattern->matches(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(path.size()));
}

void BM_CompileHostileShape(benchmark::State& state, const HostileShape& shape) {
  for (auto _ : state) benchmark::DoNotOptimize(Pattern::compile(shape.pattern));
}

const bool kRegistered = [] {
  static const auto shapes = kiv::core::testing::hostile_shapes();
  for (const auto& shape : shapes) {
    benchmark::RegisterBenchmark((std::string("BM_Match/") + shape.name).c_str(), BM_HostileShape, shape)
        ->Arg(10'000)
        ->Arg(100'000)
        ->Arg(1'000'000)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_Compile/") + shape.name).c_str(), BM_CompileHostileShape,
                                 shape)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

// The everyday case: a directory scope against a project path.
void BM_ScopeMatch(benchmark::State& state) {
  const auto pattern = Pattern::compile("libs/{core,store}/**/*_test.{cpp,hpp}");
  const std::string path = "libs/store/claims/deep/er/claim_release_test.cpp";
  for (auto _ : state) benchmark::DoNotOptimize(pattern->matches(path));
}
BENCHMARK(BM_ScopeMatch);

}  // namespace

BENCHMARK_MAIN();
