// Cost of accepting one work edit (a new next_action of one item) on a YAML
// ledger of 2,000 work items (about 1 MiB), next to what such a write cannot
// avoid: one refresh after the same edit, plus as many flushed atomic replaces
// of the bytes it writes as it makes: the proposal application's before and
// after snapshots, plan and ledger, and the six writes of the host save
// receipt, which holds the ledger's before and after texts. The target: within
// 3x (the accept plans the edit again, creates the proposal, reviews it three
// times, re-parses and projects). The preview is timed apart as the split.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "ledger_project.hpp"
#include "platform/files.hpp"
#include "runtime/work_edit/work_edit.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"

namespace {

using namespace kiv;

constexpr int kItems = 2000;
constexpr int kLedgerReplaces = 4;
constexpr int kReceiptWrites = 6;

std::string ledger_text() {
  return bench::half_open_ledger(kItems, "next_action: Start item {} " + std::string(300, 'n'));
}

runtime::host_save::HostSaveRequest edit(int step, std::string fingerprint = "") {
  return {.version = 1,
          .request_key = fmt::format("bench-{}", step),
          .actor = {.host = "bench", .subject = "agent", .origin = core::HostEditOrigin::DelegatedAgent},
          .reason = "Point at the next step",
          .change = {runtime::host_save::HostChange::Fields{
              .kind = core::EntityKind::WorkItem,
              .target = bench::work_key(0),
              .source_fingerprint = std::move(fingerprint),
              .fields = core::Json{{"next_action", fmt::format("Step {}", step)}}}}};
}

core::Json preview(store::opening::StoreHandle& store, const bench::LedgerProject& p, int step) {
  auto previewed = runtime::work_edit::edit_work_fields(store, p.root, edit(step), std::nullopt);
  bench::check(previewed, "preview");
  return previewed->view;
}

void BM_WorkEditPreview(benchmark::State& state) {
  bench::LedgerProject p(ledger_text());
  store::opening::StoreHandle store = p.open_writer();
  int step = 0;
  for (auto _ : state) benchmark::DoNotOptimize(preview(store, p, ++step));
}
BENCHMARK(BM_WorkEditPreview)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkEditAccept(benchmark::State& state) {
  bench::LedgerProject p(ledger_text());
  store::opening::StoreHandle store = p.open_writer();
  int step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const core::Json view = preview(store, p, ++step);
    const runtime::work_edit::WorkEditReview review{view["project_revision"].get<uint64_t>(),
                                                    view["preview_fingerprint"].get<std::string>()};
    auto request = edit(step, view["change"]["source_fingerprint"].get<std::string>());
    state.ResumeTiming();
    auto applied = runtime::work_edit::edit_work_fields(store, p.root, std::move(request), review);
    bench::check(applied, "accept");
    bench::check(applied->completion, "accept");
  }
}
BENCHMARK(BM_WorkEditAccept)->Unit(benchmark::kMillisecond)->UseRealTime();

// One refresh after the ledger was changed the way the edit changes it.
void BM_RefreshAfterEdit(benchmark::State& state) {
  bench::time_refresh_after_edit(state, ledger_text(), "next_action: Start item 0 ");
}
BENCHMARK(BM_RefreshAfterEdit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The flushed atomic replaces of the bytes the accept writes.
void BM_FlushedReplaces(benchmark::State& state) {
  bench::LedgerProject p(ledger_text());
  const std::string bytes = ledger_text();
  const std::string receipt = bytes + bytes;
  const std::filesystem::path target = p.root / "copy.yaml";
  for (auto _ : state) {
    for (int i = 0; i < kLedgerReplaces; ++i)
      bench::check(platform::atomic_replace(target, bytes), "replace");
    for (int i = 0; i < kReceiptWrites; ++i)
      bench::check(platform::atomic_replace(target, receipt), "replace");
  }
}
BENCHMARK(BM_FlushedReplaces)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
