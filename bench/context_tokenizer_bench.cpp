// Speed of the o200k_base token counter: MB/s over a corpus, the time to count 400 KB, long
// hostile pieces at 1 MB and 4 MB, and what a fresh process pays before and while counting 1 KB
// (process start, table access and counting, each timed inside a child process).
//
// The corpus is the file named by KIV_TOKENIZER_CORPUS (texts separated by U+001E, as written by
// `node tests/tokenizer/bench.mjs --write-corpus <file>`, which also measures the JavaScript
// counters on the same texts); without it, the repository's own sources and docs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "context/budget/o200k_ranks.hpp"
#include "context/budget/o200k_unicode_classes.hpp"
#include "context/budget/token_count.hpp"
#include "fresh_process.hpp"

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
      for (const auto& e :
           std::filesystem::recursive_directory_iterator(std::filesystem::path(KIV_SOURCE_DIR) / dir)) {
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

std::string fmt_label(const char* name, std::int64_t mb) {
  return std::string(name) + ", " + std::to_string(mb) + " MB";
}

// A worst case for merging: one 100 KB piece of a single letter.
void BM_CountLongPiece(benchmark::State& state) {
  const std::string text(100000, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(count_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountLongPiece)->Unit(benchmark::kMillisecond);

// One piece of about `bytes` bytes that the splitter leaves whole: the merge's worst cases.
std::string hostile_piece(int kind, std::size_t bytes) {
  switch (kind) {
    case 0:
      return std::string(bytes, 'a');
    case 1: {
      std::mt19937 rng(7);
      std::string s(bytes, 'a');
      for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
      return s;
    }
    case 2: {
      std::string s;
      while (s.size() + 3 <= bytes) s += "\xE7\x9A\x84";  // U+7684, one CJK character
      return s;
    }
    default:
      return std::string(bytes, ' ');
  }
}

void BM_HostilePiece(benchmark::State& state) {
  static const char* const kNames[] = {"one letter", "random letters", "one CJK character", "spaces"};
  const std::string text =
      hostile_piece(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)) << 20);
  std::uint64_t tokens = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tokens = count_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(fmt_label(kNames[state.range(0)], state.range(1)));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_HostilePiece)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 4}})
    ->ArgNames({"kind", "MB"})
    ->Unit(benchmark::kMillisecond);

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The child side of BM_FreshProcess: the phases of one process that counts 1 KB, written to stdout.
int fresh_process(std::int64_t spawned_ns) {
  const std::int64_t started = now_ns();
  const long faults_start = minor_faults();
  std::string text;
  while (text.size() < 1024)
    text += "The budget renders the whole context and counts it exactly; a chunk is never cut. ";
  text.resize(1024);
  const std::int64_t tables_from = now_ns();
  const long faults_from = minor_faults();
  const O200kRanks& ranks = o200k_ranks();
  benchmark::DoNotOptimize(ranks.rank(std::string_view("budget")));
  benchmark::DoNotOptimize(code_point_class(0x4E00));
  const std::int64_t counting_from = now_ns();
  const long faults_tables = minor_faults();
  const std::uint64_t tokens = count_tokens(text);
  const std::int64_t done = now_ns();
  const long faults_done = minor_faults();
  // The peak resident size of this process image, not the kernel's figure for the child.
  const long peak_kb = static_cast<long>(kiv::bench::own_peak_rss_mib() * 1024.0);
  std::printf("%lld %lld %lld %ld %ld %ld %ld %llu\n", static_cast<long long>(started - spawned_ns),
              static_cast<long long>(counting_from - tables_from),
              static_cast<long long>(done - counting_from), faults_start, faults_tables - faults_from,
              faults_done - faults_tables, peak_kb, static_cast<unsigned long long>(tokens));
  return 0;
}

// Spawns fresh processes that count 1 KB: "start" is spawn to main, "tables" the first access to
// the rank and class tables, "count" the counting (with the page faults of the table pages it
// touches first).
void BM_FreshProcessCount1KB(benchmark::State& state) {
  double start = 0, tables = 0, count = 0, faults_start = 0, faults_tables = 0, faults_count = 0, rss = 0;
  for (auto _ : state) {
    int out[2];
    if (pipe(out) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string spawned = std::to_string(now_ns());
    char self[] = "/proc/self/exe";
    char flag[] = "--fresh-process";
    char* argv[] = {self, flag, const_cast<char*>(spawned.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      state.SkipWithError("spawn failed");
      return;
    }
    char line[256] = {};
    std::size_t got = 0;
    for (ssize_t n; got + 1 < sizeof(line) && (n = read(out[0], line + got, sizeof(line) - 1 - got)) > 0;)
      got += static_cast<std::size_t>(n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long long s = 0, t = 0, c = 0;
    long f0 = 0, f1 = 0, f2 = 0, r = 0;
    unsigned long long tokens = 0;
    if (std::sscanf(line, "%lld %lld %lld %ld %ld %ld %ld %llu", &s, &t, &c, &f0, &f1, &f2, &r, &tokens) !=
        8) {
      state.SkipWithError("the child printed no phases");
      return;
    }
    start += static_cast<double>(s);
    tables += static_cast<double>(t);
    count += static_cast<double>(c);
    faults_start += static_cast<double>(f0);
    faults_tables += static_cast<double>(f1);
    faults_count += static_cast<double>(f2);
    rss += static_cast<double>(r);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["start_ms"] = start / n / 1e6;
  state.counters["tables_ms"] = tables / n / 1e6;
  state.counters["count_ms"] = count / n / 1e6;
  state.counters["faults_start"] = faults_start / n;
  state.counters["faults_tables"] = faults_tables / n;
  state.counters["faults_count"] = faults_count / n;
  state.counters["peak_rss_MiB"] = rss / n / 1024;
  state.counters["linked_tables_MiB"] = static_cast<double>(o200k_ranks().memory_bytes()) / (1 << 20);
}
BENCHMARK(BM_FreshProcessCount1KB)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--fresh-process") == 0) return fresh_process(std::atoll(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
