// What a JSON parse holds, kind by kind, against what core::json::parse_held_bytes counts before it: each
// text is parsed under a counting allocator (a block counted as glibc keeps it, its usable size and its
// size field) and its peak and what it holds after are set beside the count. A peak past the count fails
// the benchmark. Also the speed of the count itself over 2 MiB texts, which every received message pays.
//
// Figures (glibc 2.36, libstdc++ 12, nlohmann-json 3.11; the kinds as reader.hpp counts them): at its peak a
// parse holds 0.84 to 0.99 of the count for every kind, lists of 1 to 262,145 elements, objects of as many
// members, lists nested 127 deep, strings of up to 2 MiB escaped or not; after it 0.67 (numbers in a list
// whose growth the count takes at its peak) to 0.99. The count runs at about 1.5 ms a MiB of dense
// containers or short strings and 0.2 ms a MiB of long strings.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "core/json/reader.hpp"

// Heap bytes in use and their peak since the last reset; the benchmark runs on one thread.
std::size_t g_in_use = 0;
std::size_t g_peak = 0;

std::size_t counted_block(void* p) {
  return malloc_usable_size(p) + sizeof(std::size_t);
}
void* bench_counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_in_use += counted_block(p);
  g_peak = std::max(g_peak, g_in_use);
  return p;
}
void bench_counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_in_use -= counted_block(p);
  std::free(p);
}
void* operator new(std::size_t size) {
  return bench_counted_alloc(size);
}
void* operator new[](std::size_t size) {
  return bench_counted_alloc(size);
}
void operator delete(void* p) noexcept {
  bench_counted_free(p);
}
void operator delete[](void* p) noexcept {
  bench_counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  bench_counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  bench_counted_free(p);
}

namespace {

namespace json = kiv::core::json;

std::string list_of(std::size_t n, const std::string& item) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) (text += i ? "," : "") += item;
  return text + "]";
}

std::string object_of(std::size_t n, std::size_t key_bytes) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    std::string key = std::to_string(i);
    key.insert(0, key_bytes > key.size() ? key_bytes - key.size() : 0, 'k');
    text += (i ? ",\"" : "\"") + key + "\":0";
  }
  return text + "}";
}

std::string nested(std::size_t groups) {
  const std::string group = std::string(126, '[') + std::string(126, ']');
  return list_of(groups, group);
}

std::string escaped(std::size_t bytes) {
  std::string text = "\"";
  while (text.size() < bytes) text += "abcdef\\n";
  return text + "\"";
}

// The text of a shape at a size: `n` elements, members or bytes.
std::string shape(int kind, std::size_t n) {
  switch (kind) {
    case 0:
      return list_of(n, "0");
    case 1:
      return list_of(n, "{}");
    case 2:
      return list_of(n, "[]");
    case 3:
      return list_of(n, "\"\"");
    case 4:
      return list_of(n, "\"fifteen-bytes..\"");
    case 5:
      return list_of(n, "\"sixteen-bytes...\"");
    case 6:
      return list_of(n, "\"" + std::string(100, 'x') + "\"");
    case 7:
      return list_of(n, R"({"k":1})");
    case 8:
      return object_of(n, 4);
    case 9:
      return object_of(n, 20);
    case 10:
      return nested(n);
    case 11:
      return "\"" + std::string(n, 'x') + "\"";
    default:
      return escaped(n);
  }
}
const char* kShapes[] = {
    "numbers",         "empty objects",    "empty lists",        "empty strings", "15-byte strings",
    "16-byte strings", "100-byte strings", "one-member objects", "members",       "members of 20-byte keys",
    "nested lists",    "one string",       "one escaped string"};

void BM_ParseHeld(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string text = shape(kind, static_cast<std::size_t>(state.range(1)));
  const std::size_t counted = json::parse_held_bytes(text, SIZE_MAX);
  std::size_t peak = 0;
  std::size_t held = 0;
  for (auto _ : state) {
    const std::size_t before = g_in_use;
    g_peak = before;
    auto parsed = json::parse(text);
    if (!parsed) {
      state.SkipWithError("the text does not parse");
      return;
    }
    held = g_in_use - before;
    peak = g_peak - before;
    benchmark::DoNotOptimize(parsed);
  }
  state.SetLabel(kShapes[kind]);
  state.counters["peak_per_count"] = static_cast<double>(peak) / static_cast<double>(counted);
  state.counters["held_per_count"] = static_cast<double>(held) / static_cast<double>(counted);
  state.counters["count_MiB"] = static_cast<double>(counted) / (1 << 20);
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  if (peak > counted)
    state.SkipWithError(
        ("the parse held more than was counted: " + std::to_string(peak) + " > " + std::to_string(counted))
            .c_str());
}

void ParseHeldArguments(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind <= 9; ++kind)
    for (int n : {1, 3, 1000, 262144, 262145}) b->Args({kind, n});
  for (int n : {1, 7, 2048, 4096}) b->Args({10, n});
  for (int kind : {11, 12})
    for (int n : {16, 100000, 1 << 20, 2 << 20}) b->Args({kind, n});
}
BENCHMARK(BM_ParseHeld)->Apply(ParseHeldArguments)->Iterations(1)->Unit(benchmark::kMillisecond);

// The count over 2 MiB of each of three shapes: dense containers, short strings, one long string.
void BM_CountHeld(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string text = kind == 0   ? list_of(699050, "{}")
                           : kind == 1 ? list_of(419430, "\"ab\"")
                                       : shape(11, 2 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(json::parse_held_bytes(text, SIZE_MAX));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_CountHeld)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
