// Speed of the o200k_base token counter: MB/s over a corpus and the time to count 400 KB.
//
// The corpus is the file named by KIV_TOKENIZER_CORPUS (texts separated by U+001E, as written by
// `node tests/tokenizer/bench.mjs --write-corpus <file>`, which also measures the JavaScript
// counters on the same texts); without it, the repository's own sources and docs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "context/budget/o200k_ranks.hpp"
#include "context/budget/o200k_unicode_classes.hpp"
#include "context/budget/token_count.hpp"

namespace {

using namespace kiv::context::budget;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    if (const char* file = std::getenv("KIV_TOKENIZER_CORPUS")) {
      const std::string all = read_file(file);
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = all.find('\x1e', start);
        out.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      return out;
    }
    for (const char* dir : {"libs", "docs", "scripts", "bench", "cmake"}) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(KIV_SOURCE_DIR) / dir)) {
        if (e.is_regular_file() && e.file_size() < (4 << 20)) out.push_back(read_file(e.path()));
      }
    }
    return out;
  }();
  return texts;
}

// Counts the whole corpus with `count` in every iteration.
template <class Count>
void count_corpus(benchmark::State& state, Count count) {
  const auto& texts = corpus();
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  count_tokens("warm up");
  std::uint64_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const auto& t : texts) tokens += count(t);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["texts"] = static_cast<double>(texts.size());
}

void BM_CountTokensCorpus(benchmark::State& state) {
  count_corpus(state, [](const std::string& t) { return count_tokens(t); });
}
BENCHMARK(BM_CountTokensCorpus)->Unit(benchmark::kMillisecond);

// The same with empty per-thread piece caches each time: every piece is merged afresh.
void BM_CountTokensCorpusColdCache(benchmark::State& state) {
  const auto& texts = corpus();
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  count_tokens("warm up");
  for (auto _ : state) {
    std::uint64_t tokens = 0;
    std::thread([&] {
      for (const auto& t : texts) tokens += count_tokens(t);
    }).join();
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CountTokensCorpusColdCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// No piece cache at all: every piece is looked up and merged, as on text never seen before.
void BM_CountTokensCorpusUncached(benchmark::State& state) {
  count_corpus(state, [](const std::string& t) { return detail::count_tokens_uncached(t); });
}
BENCHMARK(BM_CountTokensCorpusUncached)->Unit(benchmark::kMillisecond);

void BM_Count400KB(benchmark::State& state) {
  std::string text;
  while (text.size() < 400000) {
    for (const auto& t : corpus()) text += t + "\n";
  }
  text.resize(400000);
  count_tokens("warm up");
  for (auto _ : state) benchmark::DoNotOptimize(count_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Count400KB)->Unit(benchmark::kMillisecond);

// A worst case for merging: one 100 KB piece of a single letter.
void BM_CountLongPiece(benchmark::State& state) {
  const std::string text(100000, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(count_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountLongPiece)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
