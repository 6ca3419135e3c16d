// Speed of the ledger readers against the work they cannot avoid:
//   - a 4 MiB YAML ledger of 10,000 work items into a Catalog, against one secret screen plus
//     one core YAML read of the same text (within 1.5x);
//   - a 2 MiB Markdown ledger of 5,000 commented checklist items into its records (three parser
//     passes), against one parse with every extension (within 3.5x);
//   - the 2,000 sections of a 2 MiB heading document, against one parse (within 2x).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "source/adapters/section_adapters.hpp"
#include "source/markdown/markdown.hpp"
#include "source/markdown_ledger/markdown_ledger.hpp"
#include "source/markdown_records/markdown_records.hpp"
#include "source/yaml_ledger/yaml_ledger.hpp"

namespace {

namespace source = kiv::source;

constexpr size_t kMiB = 1 << 20;

// The fingerprint is hashed from the same text that goes in as the bytes, so the two agree.
// BM_YamlLedgerCatalog calls this before its loop, which leaves the hashing out of the measured
// time.
source::locator::SourceSnapshot snapshot_of(const std::string& text) {
  return {.locator = "file:///bench/ledger",
          .fingerprint = kiv::core::hash::sha256_fingerprint(text),
          .bytes = text};
}

// The locator is the same string as in snapshot_of, so the context and the snapshot name one
// source; change both together.
source::projection::ProjectionContext context() {
  return {.source = {.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV",
                     .project_id = "01BX5ZZKBKACTAV9WEVGEMMVRZ",
                     .locator = "file:///bench/ledger",
                     .revision = 3}};
}

source::manifest::SourceSpec spec(std::string domain, std::string adapter) {
  return {.domain = std::move(domain), .role = "primary", .adapter = std::move(adapter)};
}

// Built on the first call and kept for the life of the process, so both YAML benchmarks read
// identical bytes and neither times the building.
const std::string& yaml_ledger() {
  static const std::string text = [] {
    std::string out = "goals:\n  - {id: G-1, title: Ship}\nwork_items:\n";
    const size_t records = 10'000;
    const size_t per_record = 4 * kMiB / records;
    for (size_t i = 0; i < records; ++i) {
      size_t before = out.size();
      // Record 0 depends on W-00001 and each later record on the one before it, so every id under
      // depends_on exists in the ledger.
      out += fmt::format(
          "  - id: W-{:05}\n"
          "    title: \"Record {} of the benchmark ledger\"\n"
          "    status: planned\n"
          "    owner: 'team'\n"
          "    tags: [bench, yaml, r{}]\n"
          "    goals: [G-1]\n"
          "    depends_on:\n"
          "      - W-{:05}\n"
          "    evidence: [reports/{}.md]\n"
          "    summary: |\n"
          "      A block of text that spans\n"
          "      more than one line.\n",
          i, i, i % 97, i == 0 ? 1 : i - 1, i);
      size_t used = out.size() - before;
      // The key, its indent and the newline take 12 bytes, so holding back 16 leaves a padded
      // record at 415 bytes, 4 under the 419 of per_record, and the whole text just below 4 MiB.
      // The test also keeps the unsigned subtraction from wrapping when a record is already long.
      if (used + 16 < per_record) out += "    notes: " + std::string(per_record - used - 16, 'x') + "\n";
    }
    return out;
  }();
  return text;
}

const std::string& markdown_ledger() {
  static const std::string text = [] {
    std::string out = "# Work\n\n";
    const size_t items = 5'000;
    const size_t per_item = 2 * kMiB / items;
    for (size_t i = 0; i < items; ++i) {
      std::string line = fmt::format(
          "- [{}] Item {} with `code` and *emphasis* <!-- kiv:id=\"W-{}\" --> "
          "<!-- kiv:tags=[\"a\",\"b\"] -->",
          i % 3 == 0 ? 'x' : ' ', i, i);
      // per_item is 419: the space and the w's bring the line to 418 bytes and the newline makes
      // 419. With the 8-byte heading, 5,000 items come to 2,095,008 bytes, just under 2 MiB.
      if (line.size() + 1 < per_item) line += " " + std::string(per_item - line.size() - 2, 'w');
      out += line + "\n";
    }
    return out;
  }();
  return text;
}

const std::string& heading_document() {
  static const std::string text = [] {
    std::string out;
    const size_t sections = 2'000;
    // This gives 1,048 bytes. Section 0 starts with 70 bytes, takes 23 filler lines of 42 bytes
    // and ends at 1,037 with its blank line.
    const size_t per_section = 2 * kMiB / sections;
    for (size_t i = 0; i < sections; ++i) {
      size_t before = out.size();
      // Doubled braces are fmt's escape for literal ones, so the first heading reads "## Goal 0
      // {status=ready priority=p0}".
      out += fmt::format("## Goal {} {{status=ready priority=p{}}}\n\nThe goal's *text*, with `code`.\n", i,
                         i % 5);
      while (out.size() - before + 40 < per_section) out += "More words about this goal, line by line.\n";
      out += "\n";
    }
    return out;
  }();
  return text;
}

void BM_YamlScreenAndRead(benchmark::State& state) {
  const std::string& text = yaml_ledger();
  for (auto _ : state) {
    if (!kiv::core::secrets::scan_source_text(text, "file:///bench/ledger")) state.SkipWithError("screen");
    auto value = kiv::core::yaml::read_yaml_document(text);
    benchmark::DoNotOptimize(value.has_value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_YamlLedgerCatalog(benchmark::State& state) {
  auto snapshot = snapshot_of(yaml_ledger());
  auto ctx = context();
  auto s = spec("ledger", "yaml-ledger-v1");
  for (auto _ : state) {
    auto catalog = source::yaml_ledger::parse_yaml_ledger(snapshot, ctx, s);
    if (!catalog) {
      // A refused ledger could end early and pass for a fast one, so the run is marked as failed.
      // The return also skips SetBytesProcessed.
      state.SkipWithError(catalog.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(catalog->work_items.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * snapshot.bytes.size()));
}

// Both captures below use the same options, so their results differ only through the text.
void BM_MarkdownOneParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto parsed = source::markdown::parse_markdown(
        text, {.tables = true, .task_lists = true, .heading_attributes = true, .metadata_block = true});
    benchmark::DoNotOptimize(parsed.events.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_MarkdownLedgerRecords(benchmark::State& state) {
  const std::string& text = markdown_ledger();
  const source::mapping::LedgerMapping mapping;
  for (auto _ : state) {
    auto records = source::markdown_records::parse_markdown_records(text, mapping);
    if (!records) {
      state.SkipWithError(records.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(records->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_HeadingSections(benchmark::State& state) {
  const std::string& text = heading_document();
  for (auto _ : state) {
    auto sections = source::markdown::read_markdown_sections(text);
    // The count must match the constant in heading_document, which puts no text before its first
    // heading. A reader that merged or dropped sections would fail here instead of being timed.
    if (!sections || sections->size() != 2'000) {
      state.SkipWithError("sections");
      return;
    }
    benchmark::DoNotOptimize(sections->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// MinTime(4) measures each of these two for at least four seconds, so their ratio rests on more
// iterations than the default would give.
BENCHMARK(BM_YamlScreenAndRead)->Unit(benchmark::kMillisecond)->MinTime(4);
BENCHMARK(BM_YamlLedgerCatalog)->Unit(benchmark::kMillisecond)->MinTime(4);
// The captured argument is evaluated when the benchmark runs, before the state loop starts, so
// building the text is not timed. The capture name becomes the suffix, as in
// BM_MarkdownOneParse/ledger.
BENCHMARK_CAPTURE(BM_MarkdownOneParse, ledger, markdown_ledger())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkdownLedgerRecords)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MarkdownOneParse, headings, heading_document())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadingSections)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
