// What one `kiv` process spends before its handler runs: parsing against the
// static command tree, rendering help, and building the secret patterns that
// screen every argument (once per process, so it is paid on every start).
#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "core/args/help.hpp"
#include "core/args/parser.hpp"
#include "core/secrets/patterns.hpp"
#include "kiv/root_command.hpp"

namespace {

void BM_ParseStatusLine(benchmark::State& state) {
  const std::vector<std::string_view> args = {"--json", "status", "--queue", "ready", "--offset", "+7",
                                              "--page-size", "100", "--work", "A", "--work", "B"};
  for (auto _ : state) {
    auto parsed = kiv::core::args::parse(kiv::cli::cli_command(), args);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseStatusLine);

void BM_RootHelp(benchmark::State& state) {
  const kiv::core::args::Command* path[] = {&kiv::cli::cli_command()};
  for (auto _ : state) benchmark::DoNotOptimize(kiv::core::args::help_text(path, false));
}
BENCHMARK(BM_RootHelp);

// Arg 1: with JIT, as every process builds them; arg 0: the interpreter alone.
void BM_SecretPatternBuild(benchmark::State& state) {
  for (auto _ : state) {
    kiv::core::secrets::detail::PatternSet set(state.range(0) != 0);
    benchmark::DoNotOptimize(&set);
  }
}
BENCHMARK(BM_SecretPatternBuild)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
