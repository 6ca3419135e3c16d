// Speed of the YAML edit engine on a 4 MiB ledger of 10,000 records: building the document
// index against libyaml's bare event loop over the same bytes (the index should stay within
// 1.5x of it), and one field edit against one index build (within 2x).
//
// And one record whose list of plain scalars, nested under a key, fills 64 KiB, 1 MiB and the
// 4 MiB ledger cap: the index and the place of its last item must grow linearly, the 4 MiB
// text within 5x of the 1 MiB one. Beside them, the read of such a ledger that is refused,
// which looks up the line of the refused field through the index.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml.h>

#include <map>
#include <string>

#include "core/hash.hpp"
#include "core/yaml/parser_input.hpp"
#include "source/yaml/document_index.hpp"
#include "source/yaml/record_edits.hpp"
#include "source/yaml_ledger/yaml_ledger.hpp"

namespace {

constexpr size_t kRecords = 10'000;
constexpr size_t kTargetBytes = 4 * 1024 * 1024;

// Records in the shapes ledgers use: plain, quoted and block scalars, flow and block lists,
// comments. Each is padded so that the ledger reaches about 4 MiB.
const std::string& ledger() {
  static const std::string text = [] {
    std::string out = "# work ledger\nproject: bench\nwork_items:\n";
    const size_t per_record = kTargetBytes / kRecords;
    for (size_t i = 0; i < kRecords; ++i) {
      size_t before = out.size();
      out += fmt::format(
          "  - id: W-{:05}\n"
          "    title: \"Record {} of the benchmark ledger\"\n"
          "    status: planned  # reviewed\n"
          "    owner: 'team \u00e9'\n"
          "    tags: [bench, yaml, r{}]\n"
          "    depends_on:\n"
          "      - W-{:05}\n"
          "    summary: |\n"
          "      A block of text that spans\n"
          "      more than one line.\n",
          i, i, i % 97, i == 0 ? 0 : i - 1);
      size_t used = out.size() - before;
      if (used + 16 < per_record) out += "    notes: " + std::string(per_record - used - 16, 'x') + "\n";
    }
    return out;
  }();
  return text;
}

void BM_LibyamlEventLoop(benchmark::State& state) {
  const std::string& text = ledger();
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    kiv::core::yaml::set_parser_input(parser, text);
    size_t events = 0;
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) break;
      bool done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      ++events;
      if (done) break;
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DocumentIndex(benchmark::State& state) {
  const std::string& text = ledger();
  for (auto _ : state) {
    auto root = kiv::source::yaml::parse_single_document(text);
    if (!root) {
      state.SkipWithError(root.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(root->root().entries().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OneFieldEdit(benchmark::State& state) {
  const std::string& text = ledger();
  kiv::source::yaml::FieldEdits edits{{"status", "completed"}, {"summary", "Done.\n"}};
  for (auto _ : state) {
    auto edited = kiv::source::yaml::apply_yaml_edits(text, "/work_items/5000", edits);
    if (!edited) {
      state.SkipWithError(edited.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(edited->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One work item whose `paths` list of plain scalars fills up to `bytes`; its title is a list, so
// that a ledger read refuses it and looks up where the title stands.
const std::string& nested_list(size_t bytes) {
  static std::map<size_t, std::string> texts;
  std::string& text = texts[bytes];
  if (text.empty()) {
    text = "work_items:\n  - id: W-00001\n    title: [not, text]\n    paths:\n";
    for (size_t i = 0;; ++i) {
      std::string item = fmt::format("      - f{:07}\n", i);
      if (text.size() + item.size() > bytes) break;
      text += item;
    }
  }
  return text;
}

size_t nested_list_items(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines - 4;
}

void count_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(static_cast<int64_t>(text.size()));
}

void BM_NestedListIndex(benchmark::State& state) {
  const std::string& text = nested_list(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto root = kiv::source::yaml::parse_single_document(text);
    if (!root) {
      state.SkipWithError(root.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(root->root().entries().size());
  }
  count_bytes(state, text);
}

void BM_NestedListLocate(benchmark::State& state) {
  const std::string& text = nested_list(static_cast<size_t>(state.range(0)));
  std::string last = fmt::format("/work_items/0/paths/{}", nested_list_items(text) - 1);
  for (auto _ : state) {
    auto at = kiv::source::yaml::locate_record_pointer(text, last);
    if (!at) {
      state.SkipWithError("the last item was not found");
      return;
    }
    benchmark::DoNotOptimize(at->line);
  }
  count_bytes(state, text);
}

void BM_NestedListRefusedLedger(benchmark::State& state) {
  namespace source = kiv::source;
  const std::string& text = nested_list(static_cast<size_t>(state.range(0)));
  source::locator::SourceSnapshot snapshot{.locator = "file:///bench/ledger",
                                           .fingerprint = kiv::core::hash::sha256_fingerprint(text),
                                           .bytes = text};
  source::projection::ProjectionContext context{.source = {.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV",
                                                           .project_id = "01BX5ZZKBKACTAV9WEVGEMMVRZ",
                                                           .locator = "file:///bench/ledger",
                                                           .revision = 3}};
  source::manifest::SourceSpec spec{.domain = "ledger", .role = "primary", .adapter = "yaml-ledger-v1"};
  for (auto _ : state) {
    auto catalog = source::yaml_ledger::parse_yaml_ledger(snapshot, context, spec);
    const auto* refused = catalog ? nullptr : catalog.error().details<kiv::core::SourceDiagnostic>();
    if (!refused || refused->location.line != 3) {
      state.SkipWithError("the ledger was not refused at its title");
      return;
    }
  }
  count_bytes(state, text);
}

constexpr int64_t kNestedListSmall = 64 * 1024;
constexpr int64_t kNestedListMedium = 1024 * 1024;
constexpr int64_t kNestedListCap = 4 * 1024 * 1024;

BENCHMARK(BM_LibyamlEventLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneFieldEdit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedListIndex)
    ->Arg(kNestedListSmall)
    ->Arg(kNestedListMedium)
    ->Arg(kNestedListCap)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedListLocate)
    ->Arg(kNestedListSmall)
    ->Arg(kNestedListMedium)
    ->Arg(kNestedListCap)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedListRefusedLedger)
    ->Arg(kNestedListSmall)
    ->Arg(kNestedListMedium)
    ->Arg(kNestedListCap)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
