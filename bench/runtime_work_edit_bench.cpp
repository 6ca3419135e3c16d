// Cost of accepting one work edit (a new next_action of one item) on a YAML
// ledger of 2,000 work items (about 1 MiB), next to what such a write cannot
// avoid: one refresh after the same edit, plus as many flushed atomic replaces
// of the bytes it writes as it makes: the proposal application's before and
// after snapshots, plan and ledger, and the six writes of the host save
// receipt, which holds the ledger's before and after texts. The target: within
// 3x (the accept plans the edit again, creates the proposal, reviews it three
// times, re-parses and projects). One benchmark times the three side by side and prints the split; the
// preview is timed apart.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ledger_project.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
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

// Each round: the accept (the time the benchmark reports), then, on a project of its own, one refresh after
// the ledger was changed the way the edit changes it, then the flushed atomic replaces of the bytes the
// accept writes. The counters give the split: each part's mean and the accept over the other two.
void BM_WorkEditAccept(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const std::string base = ledger_text();
  bench::LedgerProject p(base);
  store::opening::StoreHandle store = p.open_writer();
  bench::LedgerProject refreshed(base);
  store::opening::StoreHandle refresh_store = refreshed.open_writer();
  auto manifest = source::manifest::load_manifest(refreshed.root);
  bench::check(manifest, "manifest");
  const std::string marker = "next_action: Start item 0 ";
  const std::string receipt = base + base;
  const std::filesystem::path target = refreshed.root / "copy.yaml";
  double accept_ms = 0;
  double refresh_ms = 0;
  double replaces_ms = 0;
  int step = 0;
  for (auto _ : state) {
    const core::Json view = preview(store, p, ++step);
    const runtime::work_edit::WorkEditReview review{view["project_revision"].get<uint64_t>(),
                                                    view["preview_fingerprint"].get<std::string>()};
    auto request = edit(step, view["change"]["source_fingerprint"].get<std::string>());
    Clock::time_point start = Clock::now();
    auto applied = runtime::work_edit::edit_work_fields(store, p.root, std::move(request), review);
    const double accept = since(start);
    bench::check(applied, "accept");
    bench::check(applied->completion, "accept");
    state.SetIterationTime(accept / 1000);
    accept_ms += accept;

    std::string edited = base;
    edited.replace(edited.find(marker), marker.size(), fmt::format("next_action: Step {} ", step));
    bench::check(platform::atomic_replace(refreshed.root / "work.yaml", edited), "edit");
    start = Clock::now();
    auto summary = source::indexer::refresh_project_sources(refresh_store, refreshed.root, *manifest,
                                                            source::indexer::IndexMode::Refresh);
    refresh_ms += since(start);
    bench::check(summary, "refresh");

    start = Clock::now();
    for (int i = 0; i < kLedgerReplaces; ++i) bench::check(platform::atomic_replace(target, base), "replace");
    for (int i = 0; i < kReceiptWrites; ++i)
      bench::check(platform::atomic_replace(target, receipt), "replace");
    replaces_ms += since(start);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["accept_ms"] = accept_ms / rounds;
  state.counters["refresh_ms"] = refresh_ms / rounds;
  state.counters["replaces_ms"] = replaces_ms / rounds;
  state.counters["x_floor"] = accept_ms / (refresh_ms + replaces_ms);
}
BENCHMARK(BM_WorkEditAccept)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
