// What one `kiv` process spends before its handler runs: parsing against the
// static command tree, rendering help, and screening every argument for
// secrets (with the pattern compiles that needs, paid on every start).
#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "core/args/help.hpp"
#include "core/args/parser.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/internal/patterns.hpp"
#include "kiv/root_command.hpp"

namespace {

void BM_ParseStatusLine(benchmark::State& state) {
  const std::vector<std::string_view> args = {"--json",      "status", "--queue", "ready", "--offset", "+7",
                                              "--page-size", "100",    "--work",  "A",     "--work",   "B"};
  for (auto _ : state) {
    auto parsed = kiv::core::args::parse(kiv::cli::cli_command(), args);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseStatusLine);

// The longest line of the work loop: `work edit` with every option.
void BM_ParseWorkEditLine(benchmark::State& state) {
  const std::vector<std::string_view> args = {"--json",
                                              "work",
                                              "edit",
                                              "W-12",
                                              "--request-key",
                                              "edit-7",
                                              "--actor",
                                              "agent",
                                              "--reason",
                                              "tighten scope",
                                              "--title",
                                              "New title",
                                              "--summary",
                                              "New summary",
                                              "--priority",
                                              "high",
                                              "--next-action",
                                              "Review",
                                              "--source-fingerprint",
                                              "sha256:abc",
                                              "--accept",
                                              "--expected-preview",
                                              "sha256:def",
                                              "--expected-revision",
                                              "42",
                                              "--project",
                                              "."};
  for (auto _ : state) {
    auto parsed = kiv::core::args::parse(kiv::cli::cli_command(), args);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseWorkEditLine);

void BM_RootHelp(benchmark::State& state) {
  const kiv::core::args::Command* path[] = {&kiv::cli::cli_command()};
  for (auto _ : state) benchmark::DoNotOptimize(kiv::core::args::help_text(path, false));
}
BENCHMARK(BM_RootHelp);

// What screening one command line's arguments costs a fresh process, pattern
// compiles included. Arg 0: `kiv --version`; 1: the status line above; 2: a
// line whose last argument holds a token (every pass up to the finding runs).
void BM_ScreenArguments(benchmark::State& state) {
  static const std::vector<std::vector<std::string_view>> lines = {
      {"kiv", "--version"},
      {"kiv", "--json", "status", "--queue", "ready", "--offset", "+7", "--page-size", "100", "--work", "A"},
      {"kiv", "note", "add", "--title", "deploy key", "ghp_abcdefghijklmnopqrstuvwxyz0123"},
  };
  const auto& args = lines[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    kiv::core::secrets::internal::PatternSet set(true);
    kiv::core::secrets::internal::ScopedPatternSetForTesting use(set);
    bool any = false;
    for (auto arg : args) any = kiv::core::secrets::contains_secret(arg) || any;
    benchmark::DoNotOptimize(any);
  }
}
BENCHMARK(BM_ScreenArguments)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
