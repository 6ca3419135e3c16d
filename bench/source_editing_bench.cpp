// Speed of source edit preparation on a 4 MiB YAML ledger of 10,000 items, against one secret
// screen plus one YAML read of the same text (a field edit or a creation should stay within 6x
// of it, one batch operation within 4x), and one edit of a 2 MiB Markdown ledger (at most 100 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "source/editing/markdown_edit.hpp"
#include "source/ledger_batch/ledger_batch.hpp"
#include "source/ledger_batch/record_fields.hpp"
#include "source/yaml_create/work_creation.hpp"

namespace {

using kiv::core::Json;
namespace editing = kiv::source::editing;

constexpr size_t kRecords = 10'000;

const std::string& yaml_ledger() {
  static const std::string text = [] {
    std::string out = "# work ledger\nwork_items:\n";
    // Integer division gives 419 bytes per record.
    const size_t per_record = 4 * 1024 * 1024 / kRecords;
    for (size_t i = 0; i < kRecords; ++i) {
      size_t before = out.size();
      // Ids count from 0 and are padded to five digits, so `W-05000` is the record at index 5000.
      // The edits below rely on that.
      out += fmt::format(
          "  - id: W-{:05}\n    title: \"Record {} of the benchmark ledger\"\n    status: ready  # reviewed\n"
          "    tags: [bench, r{}]\n    summary: |\n      A block of text that spans\n      two lines.\n",
          i, i, i % 97);
      size_t used = out.size() - before;
      // Pads the record to an even size. The key, indent and newline take 12 of the 16 bytes held
      // back, so a padded record ends at 415 bytes and the ledger stays just under 4 MiB. The
      // condition also keeps the unsigned subtraction from wrapping when a record is already long.
      if (used + 16 < per_record) out += "    notes: " + std::string(per_record - used - 16, 'x') + "\n";
    }
    return out;
  }();
  return text;
}

const std::string& markdown_ledger() {
  static const std::string text = [] {
    std::string out = "# Tasks\n\n";
    // Stops 200 bytes early. A line is well under 200 bytes, so the last one cannot push the text
    // past 2 MiB.
    for (size_t i = 0; out.size() < 2 * 1024 * 1024 - 200; ++i)
      out +=
          fmt::format("- [ ] Task number {} of the benchmark checklist <!-- kiv:id=\"M-{:06}\" -->\n", i, i);
    return out;
  }();
  return text;
}

kiv::source::manifest::SourceSpec spec(std::string adapter) {
  return {.domain = "ledger", .role = "primary", .adapter = std::move(adapter), .options = Json::object()};
}

// Hashes the whole text on every call, so it matters whether a caller builds the snapshot inside
// or outside its timed loop.
kiv::source::locator::SourceSnapshot snapshot(const std::string& text) {
  return {.locator = "file:///bench/ledger",
          .fingerprint = kiv::core::hash::sha256_fingerprint(text),
          .bytes = text};
}

// Must agree with `snapshot` on locator and fingerprint for the same text, as both describe one
// ledger. This too hashes the text on each call.
editing::RegisteredSource source(const std::string& text) {
  return {.row = {.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV",
                  .project_id = "01BX5ZZKBKACTAV9WEVGEMMVRZ",
                  .locator = "file:///bench/ledger",
                  .revision = 1},
          .domain = "ledger",
          .adapter = "yaml-ledger-v1",
          .freshness = kiv::core::SourceFreshness::Fresh,
          .fingerprint = kiv::core::hash::sha256_fingerprint(text)};
}

// The lambda holds `text` by reference, so the string must outlive the loader. The callers pass
// the static ledger, which does. The bytes come from memory, and the path is only a label here.
editing::SourceLoader loader(const std::string& text) {
  return [&text]() -> kiv::core::Result<editing::LoadedSource> {
    return editing::LoadedSource{spec("yaml-ledger-v1"), "/bench/ledger.yaml", snapshot(text)};
  };
}

// The baseline for the 6x and 4x targets: divide the times of the YAML benchmarks below by this
// one.
void BM_ScreenAndRead(benchmark::State& state) {
  const std::string& text = yaml_ledger();
  for (auto _ : state) {
    benchmark::DoNotOptimize(kiv::core::secrets::reject_secret_text(text));
    benchmark::DoNotOptimize(kiv::core::yaml::read_yaml_document(text));
  }
}
BENCHMARK(BM_ScreenAndRead)->Unit(benchmark::kMillisecond);

void BM_FieldEdit(benchmark::State& state) {
  const std::string& text = yaml_ledger();
  // Built before the loop, so the fingerprint made here is not part of the measured edit.
  auto snap = snapshot(text);
  kiv::core::WorkItem item;
  item.meta.external_key = "W-05000";
  // The key and the pointer have to name the same record, here the one halfway through the ledger.
  item.meta.source_ref.pointer = "/work_items/5000";
  for (auto _ : state) {
    auto edited = kiv::source::ledger_batch::apply_record_fields(snap, spec("yaml-ledger-v1"), item,
                                                                 {{"title", "New"}});
    if (!edited) state.SkipWithError(edited.error().text.c_str());
    benchmark::DoNotOptimize(edited);
  }
}
BENCHMARK(BM_FieldEdit)->Unit(benchmark::kMillisecond);

void BM_Creation(benchmark::State& state) {
  const std::string& text = yaml_ledger();
  const std::string root = std::filesystem::temp_directory_path().string();
  for (auto _ : state) {
    // Each round starts from the unchanged ledger, whose ids all begin with `W-`, so `NEW-1` is
    // new every time. Building `source(text)` inside the loop adds one hash of the 4 MiB to the
    // measured time.
    auto created =
        kiv::source::yaml_create::create_work_record(root, source(text), "NEW-1", "New", {}, loader(text));
    if (!created) state.SkipWithError(created.error().text.c_str());
    benchmark::DoNotOptimize(created);
  }
}
BENCHMARK(BM_Creation)->Unit(benchmark::kMillisecond);

void BM_BatchOperation(benchmark::State& state) {
  const std::string& text = yaml_ledger();
  const std::string root = std::filesystem::temp_directory_path().string();
  // The same title change as in `BM_FieldEdit`, but the record is named by its key alone, with no
  // pointer.
  std::vector<kiv::source::ledger_batch::LedgerBatchOperation> ops = {
      kiv::source::ledger_batch::LedgerBatchOperation{
          kiv::source::ledger_batch::FieldsOperation{"W-05000", Json{{"title", "New"}}}}};
  for (auto _ : state) {
    auto batch = kiv::source::ledger_batch::prepare_ledger_batch(root, source(text), ops, {}, loader(text));
    if (!batch) state.SkipWithError(batch.error().text.c_str());
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_BatchOperation)->Unit(benchmark::kMillisecond);

void BM_MarkdownEdit(benchmark::State& state) {
  const std::string& text = markdown_ledger();
  auto md = spec("markdown-ledger-v1");
  for (auto _ : state) {
    // The task is one of more than 20,000 and starts unchecked, so setting it to completed is a
    // real change in every round. The text is passed as it is, with no snapshot or fingerprint
    // made in the loop.
    auto edited = editing::edit_markdown_task(text, md, "M-005000", Json{{"status", "completed"}});
    if (!edited) state.SkipWithError(edited.error().text.c_str());
    benchmark::DoNotOptimize(edited);
  }
}
BENCHMARK(BM_MarkdownEdit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
