// Work creation's accept on a 2,000-item YAML ledger of about 1 MiB, beside
// what it cannot do without: one refresh after the same edit, plus the three
// flushed whole-file replaces of the ledger's size it makes (before.yaml,
// after.yaml and the ledger itself; its receipts are small). The accept should
// stay within twice the baseline.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <string>

#include "ledger_project.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "runtime/work_create/work_creation.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"

namespace kiv {
namespace {

constexpr int kItems = 2000;
// About 500 bytes an item, so the ledger is about 1 MiB.
constexpr std::string_view kFields =
    "next_action: \"Review the change set of item {} against the recorded acceptance, confirm every listed "
    "path still builds and the evidence is current, then note the outcome in the ledger before moving on to "
    "the next open item of the plan, keeping the summary short and factual\"";

bench::LedgerProject& project() {
  static bench::LedgerProject p(bench::half_open_ledger(kItems, kFields));
  return p;
}

void BM_CreationAccept(benchmark::State& state) {
  bench::LedgerProject& p = project();
  auto store = p.open_writer();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const runtime::work_create::CreateWorkInput input{
        .version = 1, .request_key = fmt::format("bench-{}", n++), .title = "Benchmark work"};
    auto preview = runtime::work_create::create_work(store, p.root, input, false, std::nullopt, std::nullopt);
    bench::check(preview, "preview");
    const std::string fingerprint = preview->view["preview"]["fingerprint"].get<std::string>();
    const uint64_t revision = preview->view["project_revision"].get<uint64_t>();
    state.ResumeTiming();
    auto accepted = runtime::work_create::create_work(store, p.root, input, true, fingerprint, revision);
    bench::check(accepted, "accept");
    if (accepted->view["status"] != "completed") bench::die(accepted->view.dump());
  }
}
BENCHMARK(BM_CreationAccept)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RefreshAndReplacesBaseline(benchmark::State& state) {
  bench::LedgerProject& p = project();
  auto store = p.open_writer();
  auto manifest = source::manifest::load_manifest(p.root);
  bench::check(manifest, "manifest");
  const std::filesystem::path ledger = p.root / "work.yaml";
  const std::filesystem::path scratch = p.root / "scratch.yaml";
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text;
    {
      std::ifstream in(ledger, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    text += fmt::format("  B-{:05}: {{title: Baseline work, status: draft}}\n", n++);
    state.ResumeTiming();
    for (int i = 0; i < 2; ++i) bench::check(platform::atomic_replace(scratch, text), "replace");
    bench::check(platform::atomic_replace(ledger, text), "replace");
    auto summary = source::indexer::refresh_project_sources(store, p.root, *manifest,
                                                            source::indexer::IndexMode::Refresh);
    bench::check(summary, "refresh");
  }
}
BENCHMARK(BM_RefreshAndReplacesBaseline)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace kiv

BENCHMARK_MAIN();
