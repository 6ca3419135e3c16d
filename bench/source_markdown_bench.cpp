// Speed of the Markdown event parser: 2 MiB of prose and a 2 MiB ledger of tables and commented
// checklists against cmark-gfm's parse of the same bytes, and hostile shapes (deep nesting, runs
// of openers, unclosed comments, many link definitions) at 1, 2 and 4 MiB, and emphasis before
// links at 64 KiB, 1 MiB and the 2 MiB read cap, where time must grow linearly with the size.
#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>

#include "source/markdown/markdown.hpp"

// Heap bytes in use, and the most in use since the last reset: a parse's peak is what a fresh
// process has to fault in.
std::atomic<std::size_t> g_heap_in_use{0};
// Allocations only ever raise this value; parse_ours lowers it again by storing the current use
// before its loop.
std::atomic<std::size_t> g_heap_peak{0};

void* bench_counted_alloc(std::size_t size) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  // Counting the usable size of the block, not the requested size, lets bench_counted_free
  // subtract the same amount from the pointer alone. fetch_add returns the old total, hence the
  // second addition.
  std::size_t now =
      g_heap_in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_heap_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak with the current value, so the loop ends once this total is
  // stored or another thread has stored one at least as high.
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void bench_counted_free(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, while the block is still valid.
  g_heap_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

// These operators replace the global ones for the whole program, so C++ allocations in the parser
// are counted too. Memory that C code takes straight from malloc is not, which is why
// parse_cmark_gfm reports no peak.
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
// The size passed in is ignored: it is the requested size, while the counter was raised by the
// usable one.
void operator delete(void* p, std::size_t) noexcept {
  bench_counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  bench_counted_free(p);
}

namespace {

namespace md = kiv::source::markdown;

constexpr std::size_t kMiB = 1 << 20;

std::string prose(std::size_t size) {
  // A fixed seed and plain remainders, with no library distribution, give the same text on every
  // run.
  std::mt19937 rng(7);
  const char* words[] = {"the",
                         "ledger",
                         "records",
                         "work",
                         "*state*",
                         "for",
                         "agents",
                         "`code`",
                         "and",
                         "**plans**",
                         "[a link](https://example.com/x)",
                         "with",
                         "budgets",
                         "&amp;",
                         "context"};
  std::string out;
  while (out.size() < size) {
    switch (rng() % 8) {
      case 0:
        out += "## A section heading\n\n";
        break;
      case 1:
        out += "> quoted words that run\n> over two lines\n\n";
        break;
      case 2:
        for (int i = 0; i < 4; ++i) out += "- a list item with *some* words\n";
        out += "\n";
        break;
      // Five of the eight draws land here, so paragraphs of four lines with twelve words each make
      // up most of the text.
      default:
        for (int line = 0; line < 4; ++line) {
          for (int w = 0; w < 12; ++w) {
            out += words[rng() % std::size(words)];
            out += ' ';
          }
          out += '\n';
        }
        out += '\n';
    }
  }
  return out;
}

std::string ledger(std::size_t size) {
  std::string out = "# Work\n\n";
  // One counter runs through table rows and checklist items, so ids never repeat. Each pass uses
  // 40 numbers, and the headings read Area 0, Area 40, Area 80.
  int n = 0;
  while (out.size() < size) {
    out += "## Area " + std::to_string(n) + "\n\n| ID | Task | Status |\n|---|---|:-:|\n";
    for (int r = 0; r < 20; ++r, ++n)
      out += "| K" + std::to_string(n) + " | Write the *task* number " + std::to_string(n) + " | open |\n";
    out += "\n";
    for (int r = 0; r < 20; ++r, ++n)
      out += std::string("- [") + (r % 3 ? " " : "x") + "] Task " + std::to_string(n) + " <!-- kiv:id=\"K" +
             std::to_string(n) + "\" --> <!-- kiv:status=\"draft\" -->\n";
    out += "\n";
  }
  return out;
}

void parse_ours(benchmark::State& state, const std::string& text, md::MarkdownOptions options) {
  // The input text is already on the heap here, so subtracting this value leaves it out of the
  // peak. Each result is destroyed before the next iteration, so the peak stays that of a single
  // parse.
  std::size_t before = g_heap_in_use.load();
  g_heap_peak.store(before);
  std::size_t events = 0;
  for (auto _ : state) {
    md::ParsedMarkdown parsed = md::parse_markdown(text, options);
    benchmark::DoNotOptimize(parsed.events.data());
    events = parsed.events.size();
  }
  state.counters["events"] = static_cast<double>(events);
  // Peak heap of one parse above what was in use before, in MiB.
  state.counters["peak_MiB"] = static_cast<double>(g_heap_peak.load() - before) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void parse_cmark_gfm(benchmark::State& state, const std::string& text, bool extensions) {
  // Must come before the lookups by name below, which find only registered extensions.
  cmark_gfm_core_extensions_ensure_registered();
  for (auto _ : state) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    if (extensions)
      for (const char* name : {"table", "tasklist"})
        cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* doc = cmark_parser_finish(parser);
    benchmark::DoNotOptimize(doc);
    // The finished tree belongs to the caller and is freed apart from the parser. Both frees are
    // timed, just as parse_ours times the destruction of its result.
    cmark_node_free(doc);
    cmark_parser_free(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Prose(benchmark::State& state) {
  parse_ours(state, prose(2 * kMiB), {});
}
void BM_ProseCmarkGfm(benchmark::State& state) {
  parse_cmark_gfm(state, prose(2 * kMiB), false);
}
void BM_Ledger(benchmark::State& state) {
  parse_ours(state, ledger(2 * kMiB), {.tables = true, .task_lists = true});
}
void BM_LedgerCmarkGfm(benchmark::State& state) {
  parse_cmark_gfm(state, ledger(2 * kMiB), true);
}
BENCHMARK(BM_Prose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProseCmarkGfm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ledger)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerCmarkGfm)->Unit(benchmark::kMillisecond);

// Stops at the first whole unit that reaches size, so the result can run over: repeat("- ", 5)
// gives 6 bytes. The reserve covers that overrun. The unit must not be empty, or the loop would
// never end.
std::string repeat(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

// make takes a size in bytes and returns a text at least that long; name becomes the part after
// BM_Hostile/.
struct Hostile {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const Hostile kHostile[] = {
    {"nested_quotes", [](std::size_t n) { return std::string(n, '>') + " a\n"; }},
    {"nested_lists", [](std::size_t n) { return repeat("- ", n) + "a\n"; }},
    {"open_brackets", [](std::size_t n) { return std::string(n, '['); }},
    {"bracket_parens", [](std::size_t n) { return repeat("[a](", n); }},
    {"stars", [](std::size_t n) { return repeat("*a ", n); }},
    {"underscores", [](std::size_t n) { return repeat("_a _", n); }},
    {"backtick_runs",
     [](std::size_t n) {
       std::string s;
       // Run lengths go from 1 to 2000 and start over, with an "a" between them so that neighbours
       // don't merge. One cycle takes 2,003,000 bytes, so at 1 MiB no length repeats and no run
       // finds its closer.
       for (std::size_t i = 1; s.size() < n; i = i % 2000 + 1) s += std::string(i, '`') + "a";
       return s;
     }},
    {"less_than", [](std::size_t n) { return std::string(n, '<'); }},
    {"unclosed_comments", [](std::size_t n) { return repeat("a <!-- b ", n); }},
    {"link_definitions",
     [](std::size_t n) {
       std::string s;
       for (std::size_t i = 0; s.size() < n; ++i)
         s += "[l" + std::to_string(i) + "]: /u" + std::to_string(i) + "\n";
       // No blank line comes before this, so it continues the paragraph that the definitions open,
       // and its two references look up labels among all of them.
       return s + "[l1] [l2]\n";
     }},
};

// Emphasis openers before links, `*[a](b)` over and over in one paragraph: each link's close
// looks only at the delimiters after its opener, so time grows linearly up to the read cap.
void BM_StarLinks(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * 1024;
  std::string text = repeat("*[a](b)", size);
  // The unit is 7 bytes, so 64 KiB needs 9,363 units, or 65,541 bytes; the cut back to 65,536
  // leaves a final "*[". It also holds the largest text to exactly 2 MiB.
  text.resize(size);
  parse_ours(state, text, {});
}
// These arguments are in KiB, while those of BM_Hostile are in MiB.
BENCHMARK(BM_StarLinks)->Arg(64)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

// The initializer runs before main, so the benchmarks are registered by the time BENCHMARK_MAIN
// runs them. kHostile must stay above it, since objects in one file are initialized in order.
const bool kRegistered = [] {
  for (const Hostile& h : kHostile) {
    benchmark::RegisterBenchmark(
        (std::string("BM_Hostile/") + h.name).c_str(),
        [&h](benchmark::State& state) {
          std::string text = h.make(static_cast<std::size_t>(state.range(0)) * kMiB);
          parse_ours(
              state, text,
              {.tables = true, .task_lists = true, .heading_attributes = true, .metadata_block = true});
        })
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
BENCHMARK_MAIN();
