// The judgement a recover settles a file by (mutation::judge_text), at the
// 2 MiB bound of a document and at a quarter and half of it, on a file that
// holds neither planned text, so that every part of the judgement runs:
// - a document of distinct lines, changed in a few places, then edited by
//   another writer;
// - a ledger, whose items repeat the same field lines;
// - blocks of few distinct lines that no line anchors, the worst case of the
//   diffs, which then compare them line by line as far as their budget goes;
// - a rewrite of the whole document, then edited.
// The time should grow about as n log n: doubling the size a little over
// doubles it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "runtime/mutation/text_judge.hpp"

namespace kiv {
namespace {

constexpr size_t kBound = 2 * 1024 * 1024;

// Lines of about 40 bytes, distinct (`period` 0) or cycling through `period` texts, up to `size` bytes.
std::string document(size_t size, size_t period, std::string_view word) {
  std::string text;
  for (size_t i = 0; text.size() < size; ++i)
    text += fmt::format("- {} {:06} of the plan, kept as it is\n", word, period ? i % period : i);
  return text;
}

// `text` with the line at each of `at` (fractions of its length) replaced by `with`.
std::string edited(std::string text, std::initializer_list<double> at, std::string_view with) {
  for (double where : at) {
    const size_t begin = text.rfind('\n', static_cast<size_t>(where * static_cast<double>(text.size()))) + 1;
    const size_t end = text.find('\n', begin) + 1;
    text.replace(begin, end - begin, with);
  }
  return text;
}

void judge(benchmark::State& state, const std::string& before, const std::string& after,
           const std::string& current) {
  for (auto _ : state) benchmark::DoNotOptimize(runtime::mutation::judge_text(before, after, current));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (before.size() + after.size())));
}

void BM_DistinctLines(benchmark::State& state) {
  const std::string before = document(static_cast<size_t>(state.range(0)), 0, "item");
  const std::string after = edited(before, {0.2, 0.5, 0.8}, "- a changed line\n");
  judge(state, before, after, edited(after, {0.65}, "- another writer's line\n"));
}

// A ledger: items of an id and the same few fields; some fields changed.
void BM_Ledger(benchmark::State& state) {
  std::string before;
  for (size_t i = 0; before.size() < static_cast<size_t>(state.range(0)); ++i)
    before += fmt::format("- id: W-{}\n  status: open\n  priority: 2\n  owner: planning\n\n", i);
  const std::string after = edited(before, {0.3, 0.31, 0.6}, "  status: done\n");
  judge(state, before, after, edited(before, {0.45}, "  status: blocked\n"));
}

// Blocks of lines drawn from three texts between distinct lines, changed in every block: no line of a
// block anchors it, so each takes a longest common subsequence, as many as the budget allows.
void BM_RepeatedBlocks(benchmark::State& state) {
  std::string before, after;
  for (size_t block = 0; before.size() < static_cast<size_t>(state.range(0)); ++block) {
    before += fmt::format("# block {}\n", block);
    after += fmt::format("# block {}\n", block);
    for (size_t i = 0; i < 300; ++i) {
      before += fmt::format("- {}\n", (i * 7 + block) % 3);
      after += fmt::format("- {}\n", (i * 5 + block) % 3);
    }
  }
  judge(state, before, after, edited(after, {0.5}, "- another writer's line\n"));
}

void BM_Rewrite(benchmark::State& state) {
  const std::string before = document(static_cast<size_t>(state.range(0)), 0, "item");
  const std::string after = document(static_cast<size_t>(state.range(0)), 0, "step");
  judge(state, before, after, edited(after, {0.5}, "- another writer's line\n"));
}

BENCHMARK(BM_DistinctLines)->Arg(kBound / 4)->Arg(kBound / 2)->Arg(kBound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ledger)->Arg(kBound / 4)->Arg(kBound / 2)->Arg(kBound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedBlocks)->Arg(kBound / 4)->Arg(kBound / 2)->Arg(kBound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rewrite)->Arg(kBound / 4)->Arg(kBound / 2)->Arg(kBound)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv

BENCHMARK_MAIN();
