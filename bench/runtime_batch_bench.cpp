// A related batch that edits 100 Markdown decision documents of about 20 KiB
// each, beside what it cannot do without: one refresh after the same edits,
// plus the flushed whole-file replaces the batch makes per file (two
// snapshots, the install and a receipt of the receipt's size, since the
// receipt is rewritten after each file). The accept should stay within twice
// the baseline. Each run prints the read calls and bytes the accept made
// (from /proc/self/io), the observation's cost being its repeated reads.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec/record.hpp"
#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "platform/temp_dir.hpp"
#include "runtime/batch/batch_writer.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_open.hpp"
#include "store/sources/source_record.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// File names hold the number in three digits and request_for reads exactly three back, so that
// parse holds for counts up to 1000.
constexpr int kDocuments = 100;
constexpr size_t kDocumentBytes = 20 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}
void check(const auto& result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().display()));
}

// The text depends on nothing but `n` and `version`: the same pair gives the same bytes, and a new
// version changes the file's content while its front matter stays as it was.
std::string document(int n, int version) {
  std::string text = fmt::format(
      "---\nid: ADR-{}\ntitle: Choice {}\nstatus: accepted\n---\n# Choice {}\n\n"
      "## Rationale\n\nVersion {}.\n\n",
      n, n, n, version);
  // Whole lines are added until the size reaches 20480 bytes, so a document is never shorter than
  // that and exceeds it by less than one filler line.
  while (text.size() < kDocumentBytes)
    text += "The store keeps one row per registered source and reads each document whole when it changes.\n";
  return text;
}

struct Project {
  platform::PrivateTempDir dir;
  fs::path root;
  fs::path db;
  std::string project_id;

  // The sources and the manifest must be on disk before the first refresh, and the store must be
  // created before open_writer opens it. Each ofstream is a temporary, closed at the end of its
  // statement, so the refresh reads complete files.
  Project() {
    dir = std::move(*platform::PrivateTempDir::create("kiv-bench-batch-"));
    root = fs::canonical(dir.path());
    fs::create_directories(root / ".kiv");
    fs::create_directories(root / "adr");
    std::ofstream(root / "work.yaml", std::ios::binary)
        << "work_items:\n  W-1: {title: One, status: ready}\n";
    for (int n = 0; n < kDocuments; ++n)
      std::ofstream(root / "adr" / fmt::format("{:03}.md", n), std::ios::binary) << document(n, 0);
    std::ofstream(root / ".kiv/project.toml", std::ios::binary)
        << "[project]\nname = \"bench\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
           "\"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = "
           "\"yaml-ledger-v1\"\n\n[[sources]]\n"
           "domain = \"decisions\"\nrole = \"primary\"\npath = \"adr\"\nadapter = "
           "\"markdown-directory-v1\"\n";
    db = root / ".kiv" / "state.db";
    if (!store::opening::open_for_migration(db)) die("cannot create the store");
    auto store = open_writer();
    auto summary = refresh(store);
    check(summary, "first refresh");
    if (!summary->ok) die("first refresh reported issues");
    project_id = summary->project_id;
  }

  store::opening::StoreHandle open_writer() const {
    auto store = store::opening::open_for_write(db);
    check(store, "open");
    return std::move(*store);
  }
  // The manifest is loaded again on each call, so the baseline's timed part includes that load as
  // well as the refresh.
  core::Result<core::records::ProjectionSummary> refresh(store::opening::StoreHandle& store) const {
    auto manifest = source::manifest::load_manifest(root);
    check(manifest, "manifest");
    return source::indexer::refresh_project_sources(store, root, *manifest,
                                                    source::indexer::IndexMode::Refresh);
  }
};

// Both benchmarks share this one project, built on the first call and outside their timed loops.
// Edits made by one are therefore the starting state of the other.
Project& project() {
  static Project p;
  return p;
}

// Builds a batch that replaces every decision document with its text at `version`. The
// fingerprints come from the store's source rows, so the request describes the files as last
// recorded there.
runtime::batch::BatchRequest request_for(store::opening::StoreHandle& store, const Project& p, int version) {
  auto sources = store::sources::list_active_sources(store, p.project_id);
  check(sources, "sources");
  std::vector<runtime::batch::RelatedChange> changes;
  for (const auto& source : *sources) {
    if (source.domain != "decisions") continue;
    // The three characters after the last slash are the document number: a locator ending in
    // "/007.md" gives "007", hence 7.
    const int n = std::stoi(source.locator.substr(source.locator.rfind('/') + 1, 3));
    changes.push_back({runtime::batch::RelatedChange::Document{
        source.id, source.fingerprint, {runtime::document::DocumentEdit::Replace{document(n, version)}}}});
  }
  // A smaller or larger set would time a different amount of work, so a mismatch ends the run.
  if (changes.size() != kDocuments) die("expected 100 decision sources");
  return {.version = 1,
          .request_key = fmt::format("bench-{}", version),
          .actor = {.host = "bench", .subject = "bench", .origin = core::HostEditOrigin::Human},
          .reason = "Benchmark",
          .change = {runtime::batch::BatchChange::Related{std::move(changes)}}};
}

struct ReadCounts {
  uint64_t calls = 0;
  uint64_t bytes = 0;
};
// The file is a list of "name: number" pairs, and its counters are totals for the whole process
// since it started. Callers must subtract two samples to get the cost of a step. If the file
// cannot be opened, both counts stay 0.
ReadCounts read_counts() {
  std::ifstream in("/proc/self/io");
  ReadCounts counts;
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "syscr:") counts.calls = value;
    if (key == "rchar:") counts.bytes = value;
  }
  return counts;
}

// Shared by both benchmarks so that no iteration writes a text already on disk. Run in order with
// five iterations each, the accepts use versions 1 to 5 and the baseline 6 to 10.
int version = 0;

void BM_RelatedBatchAccept(benchmark::State& state) {
  Project& p = project();
  auto store = p.open_writer();
  ReadCounts total;
  for (auto _ : state) {
    state.PauseTiming();
    const runtime::batch::BatchRequest request = request_for(store, p, ++version);
    // The preview runs untimed and yields the fingerprint and project revision that the accept
    // below must pass back with the same request.
    auto preview =
        runtime::batch::preview_or_apply_batch(store, p.root, request, false, std::nullopt, std::nullopt);
    check(preview, "preview");
    const std::string fingerprint = preview->view["preview"]["fingerprint"].get<std::string>();
    const uint64_t revision = preview->view["project_revision"].get<uint64_t>();
    const ReadCounts before = read_counts();
    state.ResumeTiming();
    auto accepted =
        runtime::batch::preview_or_apply_batch(store, p.root, request, true, fingerprint, revision);
    state.PauseTiming();
    const ReadCounts after = read_counts();
    total.calls += after.calls - before.calls;
    total.bytes += after.bytes - before.bytes;
    check(accepted, "accept");
    // A call can return a result whose batch did not complete; timing it would count unfinished
    // work.
    if (accepted->view["status"] != "completed") die(accepted->view.dump());
    // The timer has to be running when the iteration ends, because the next one starts by pausing
    // it.
    state.ResumeTiming();
  }
  // The totals cover all iterations, so each counter is the mean for one accept: 5000 calls over
  // five accepts show as 1000.
  state.counters["read_calls"] = benchmark::Counter(static_cast<double>(total.calls) / state.iterations());
  state.counters["read_MiB"] =
      benchmark::Counter(static_cast<double>(total.bytes) / state.iterations() / (1024.0 * 1024.0));
}
BENCHMARK(BM_RelatedBatchAccept)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RefreshAndReplacesBaseline(benchmark::State& state) {
  Project& p = project();
  auto store = p.open_writer();
  // The scratch folder lies outside both manifest sources, work.yaml and adr, so the refresh does
  // not take its files for documents.
  const fs::path scratch = p.root / ".kiv" / "scratch";
  fs::create_directories(scratch);
  // A receipt of the size the batch's receipt has: its request carries every new text.
  std::string receipt;
  {
    // This request is serialized but never applied. It uses the next version without advancing the
    // counter, so the first iteration still writes a new text.
    const runtime::batch::BatchRequest request = request_for(store, p, version + 1);
    receipt = core::codec::to_pretty_text(request);
  }
  for (auto _ : state) {
    state.PauseTiming();
    ++version;
    std::vector<std::string> texts;
    for (int n = 0; n < kDocuments; ++n) texts.push_back(document(n, version));
    state.ResumeTiming();
    // Four replaces per document make 400 per iteration, and the receipt alone carries over
    // 2,048,000 bytes of document text each time. The ".before" file gets the new text too, which
    // is enough here since only the amount written matters.
    for (int n = 0; n < kDocuments; ++n) {
      check(platform::atomic_replace(scratch / fmt::format("{}.before", n), texts[n]), "replace");
      check(platform::atomic_replace(scratch / fmt::format("{}.after", n), texts[n]), "replace");
      check(platform::atomic_replace(p.root / "adr" / fmt::format("{:03}.md", n), texts[n]), "replace");
      check(platform::atomic_replace(scratch / "receipt.json", receipt), "replace");
    }
    // One refresh after all the replaces picks up the hundred changed documents together, and
    // leaves the store matching the files for the next iteration.
    auto summary = p.refresh(store);
    check(summary, "refresh");
  }
}
BENCHMARK(BM_RefreshAndReplacesBaseline)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kiv

BENCHMARK_MAIN();
