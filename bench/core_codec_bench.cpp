// Reading a large record from JSON text: a receipt-like record of about 4 MiB (a few thousand work items
// with their source references, lists and a free preview value), read (1) in one pass straight from the
// text, (2) only parsed into a JSON value, and (3) parsed and then read from that value, the way text was
// read before the one-pass reader. The one-pass read should cost no more than the parse alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/codec/record_layout.hpp"
#include "core/json/reader.hpp"
#include "core/ulid.hpp"

namespace kiv::core {

struct BenchReceipt {
  std::string plan_id;  // ULID
  uint64_t project_revision = 0;
  std::string phase;
  std::vector<WorkItem> items;
  Json preview;
  std::vector<uint64_t> applied_files;
};

namespace codec {
KIV_RECORD(BenchReceipt);
KIV_RECORD_LAYOUT(BenchReceipt,
                  .fields = {field<&R::plan_id, AsUlid>(), field<&R::project_revision>(), field<&R::phase>(),
                             field<&R::items>(), field<&R::preview>(), field<&R::applied_files>()});
}  // namespace codec

}  // namespace kiv::core

namespace {

using namespace kiv;

constexpr int kItems = 5000;

std::string receipt_text() {
  core::BenchReceipt receipt{core::ulid::generate(1700000000000), 42, "prepared", {}, {}, {}};
  core::Json preview = core::Json::object();
  for (int i = 0; i < kItems; ++i) {
    core::WorkItem w;
    w.meta.id = core::ulid::generate(1700000000001 + i);
    w.meta.external_key = "W" + std::to_string(i);
    w.meta.revision = 3;
    w.meta.source_ref = {core::ulid::generate(1600000000000),
                         "work/ledger.md",
                         7,
                         "sha256:0c1f3a9b2e7d4c6a8f5e1b3d9c7a2e4f6b8d0a1c3e5f7b9d2a4c6e8f0b1d3a5c",
                         "#w" + std::to_string(i),
                         static_cast<uint64_t>(i * 10),
                         static_cast<uint64_t>(i * 10 + 9),
                         "sha256:aa"};
    w.title = "Make the reader report the first fault in text order, item " + std::to_string(i);
    w.owner = "agent";
    w.required = true;
    w.raw_status = "Ready";
    w.status = core::WorkStatus::Ready;
    w.priority = "P1";
    w.score = i;
    w.summary =
        "A summary that runs to a few dozen words, as summaries do, with \"quotes\" and a\nline break.";
    w.next_action = "read the receipt";
    w.acceptance = {"reads in one pass", "reports line and column", "keeps the tree path"};
    w.tags = {"codec", "reader"};
    w.paths = {"libs/core/codec/record.cpp", "libs/core/json/text_reader.cpp"};
    receipt.items.push_back(std::move(w));
    preview["item" + std::to_string(i)] = core::Json{{"before", i}, {"after", i + 1}, {"note", "changed"}};
    receipt.applied_files.push_back(static_cast<uint64_t>(i));
  }
  receipt.preview = std::move(preview);
  return core::codec::to_pretty_text(receipt);
}

const std::string& text() {
  static const std::string t = receipt_text();
  return t;
}

// Runs `read` on the text each round; it gives something that tells whether it read.
template <class Read>
void read_each_round(benchmark::State& state, Read read) {
  for (auto _ : state) {
    auto r = read(text());
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_ReadTextOnePass(benchmark::State& state) {
  read_each_round(state, [](const std::string& t) { return core::codec::read_text<core::BenchReceipt>(t); });
}
BENCHMARK(BM_ReadTextOnePass)->Unit(benchmark::kMillisecond);

void BM_ParseOnly(benchmark::State& state) {
  read_each_round(state, [](const std::string& t) {
    return core::json::parse(t, {.duplicates = core::json::DuplicateKeys::Refuse});
  });
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_ParseThenRead(benchmark::State& state) {
  read_each_round(state, [](const std::string& t) -> core::Result<core::BenchReceipt> {
    KIV_TRY_ASSIGN(core::Json v, core::json::parse(t, {.duplicates = core::json::DuplicateKeys::Refuse}));
    return core::codec::read<core::BenchReceipt>(std::move(v));
  });
}
BENCHMARK(BM_ParseThenRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
