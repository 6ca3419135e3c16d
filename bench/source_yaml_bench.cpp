// Speed of the YAML edit engine on a 4 MiB ledger of 10,000 records: building the document
// index against libyaml's bare event loop over the same bytes (the index should stay within
// 1.5x of it), and one field edit against one index build (within 2x).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml.h>

#include <string>

#include "source/yaml/document_index.hpp"
#include "source/yaml/record_edits.hpp"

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
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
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
    auto root = kiv::source::yaml_edit::parse_single_document(text);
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
  kiv::source::yaml_edit::FieldEdits edits{{"status", "completed"}, {"summary", "Done.\n"}};
  for (auto _ : state) {
    auto edited = kiv::source::yaml_edit::apply_yaml_edits(text, "/work_items/5000", edits);
    if (!edited) {
      state.SkipWithError(edited.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(edited->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_LibyamlEventLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocumentIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneFieldEdit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
