// Cost of the doctor's diagnosis on a project of 1,000 work items and 1,000
// registered artifacts of 64 KiB each, next to hashing the same files with
// sha256sum in a child process and with Sha256Stream in this one (the target:
// within 1.3x of sha256sum). The artifact files stay in the page cache, so
// every figure is hashing and bookkeeping, not disk reads.
//
// On the same project, the work graph of every work item (1,000 nodes, the
// most a graph may hold) next to the store's ready listing, which judges the
// readiness of the same items in one batch.
//
// The ledger: W-0000..W-0499 ready, W-0500..W-0999 completed; each W-i depends
// on W-(2i+1) and W-(2i+2) where those exist, a binary tree under W-0000.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "ledger_project.hpp"
#include "runtime/doctor/diagnosis.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "store/artifacts/artifact_registry.hpp"
#include "store/events/write_transaction.hpp"
#include "store/opening/store_open.hpp"
#include "store/work/work_listing.hpp"

namespace {

using namespace kiv;
using bench::check;
using bench::die;
namespace fs = std::filesystem;

constexpr int kItems = 1000;
constexpr int kArtifacts = 1000;
constexpr size_t kArtifactBytes = 64 * 1024;
const std::string kArtifactFolder = "reports";

std::string work_key(int i) {
  return fmt::format("W-{:04}", i);
}

std::string graph_ledger() {
  std::string ledger = "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n";
  for (int i = 0; i < kItems; ++i) {
    std::vector<std::string> deps;
    for (int child : {2 * i + 1, 2 * i + 2})
      if (child < kItems) deps.push_back(work_key(child));
    ledger += fmt::format(
        "  {}: {{title: Item {}, status: {}, summary: Item {} of the ledger, acceptance: [It works], "
        "goals: [G-1]{}}}\n",
        work_key(i), i, i < kItems / 2 ? "ready" : "completed", i,
        deps.empty() ? "" : fmt::format(", depends_on: [{}]", fmt::join(deps, ", ")));
  }
  return ledger;
}

// Distinct bytes per file, so no two artifacts share a digest.
std::string artifact_bytes(int index) {
  std::string bytes(kArtifactBytes, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(index + 1);
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return bytes;
}

std::string artifact_name(int index) {
  return fmt::format("a{:04}.bin", index);
}

struct DoctorProject : bench::LedgerProject {
  DoctorProject() : LedgerProject(graph_ledger()) {
    auto store = open_writer();
    fs::create_directories(root / kArtifactFolder);
    auto note = store::events::run_write_transaction(
        store, project_id, revision, store::events::new_event("note.added", "build finished"),
        [](store::sqlite::Connection&, uint64_t, store::events::NewEvent&) -> core::Status { return {}; });
    check(note, "note");
    uint64_t current = note->event.project_revision;
    for (int i = 0; i < kArtifacts; ++i) {
      const std::string bytes = artifact_bytes(i);
      const std::string locator = kArtifactFolder + "/" + artifact_name(i);
      std::ofstream(root / locator, std::ios::binary) << bytes;
      auto written = store::artifacts::record_artifact(store, project_id, current,
                                                       {.artifact_type = "report",
                                                        .locator = locator,
                                                        .sha256 = core::hash::sha256_hex(bytes),
                                                        .size = bytes.size(),
                                                        .mime = "application/octet-stream",
                                                        .source_event_id = note->event.id});
      check(written, "artifact");
      current = written->event.project_revision;
    }

    auto report = runtime::doctor::diagnose_project(root, db, runtime::doctor::kMaxArtifactReadCap);
    check(report, "diagnosis");
    if (report->artifacts_checked != kArtifacts || !report->findings.empty())
      die(fmt::format("expected a clean diagnosis of {} artifacts: {} checked, {} findings", kArtifacts,
                      report->artifacts_checked, report->findings.size()));
  }
};

DoctorProject& doctor_project() {
  static DoctorProject p;
  return p;
}

void BM_DoctorDiagnosis(benchmark::State& state) {
  const DoctorProject& p = doctor_project();
  for (auto _ : state) {
    auto report = runtime::doctor::diagnose_project(p.root, p.db, runtime::doctor::kMaxArtifactReadCap);
    check(report, "diagnosis");
    benchmark::DoNotOptimize(report->artifacts_checked);
  }
}
BENCHMARK(BM_DoctorDiagnosis)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same files hashed by sha256sum, started through the shell once per round.
void BM_Sha256sumChild(benchmark::State& state) {
  const std::string command = fmt::format("cd '{}' && sha256sum -- a*.bin > /dev/null",
                                          (doctor_project().root / kArtifactFolder).string());
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) die("sha256sum failed");
}
BENCHMARK(BM_Sha256sumChild)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same files read and hashed in this process.
void BM_Sha256StreamInProcess(benchmark::State& state) {
  const fs::path folder = doctor_project().root / kArtifactFolder;
  std::vector<std::string> paths;
  for (int i = 0; i < kArtifacts; ++i) paths.push_back((folder / artifact_name(i)).string());
  std::vector<char> buffer(kArtifactBytes);
  for (auto _ : state) {
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) die("cannot open " + path);
      core::hash::Sha256Stream stream;
      ssize_t n = 0;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
        stream.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
      ::close(fd);
      if (n < 0) die("cannot read " + path);
      benchmark::DoNotOptimize(stream.finish_fingerprint());
    }
  }
}
BENCHMARK(BM_Sha256StreamInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every work item's graph: no roots selects them all.
void BM_WorkGraphAllItems(benchmark::State& state) {
  const DoctorProject& p = doctor_project();
  auto store = store::opening::open_for_read(p.db);
  check(store, "open");
  const runtime::work_graph::WorkGraphRequest request{.limit = runtime::work_graph::kMaxGraphLimit};
  auto first = runtime::work_graph::evaluate_work_graph(*store, p.root, request);
  check(first, "work graph");
  if ((*first)["nodes"].size() != kItems) die("the graph does not hold every item");
  for (auto _ : state) {
    auto graph = runtime::work_graph::evaluate_work_graph(*store, p.root, request);
    check(graph, "work graph");
    benchmark::DoNotOptimize(graph->size());
  }
}
BENCHMARK(BM_WorkGraphAllItems)->Unit(benchmark::kMillisecond);

// The store's ready listing of the same project, judged in one batch.
void BM_ReadyListing(benchmark::State& state) {
  const DoctorProject& p = doctor_project();
  auto store = store::opening::open_for_read(p.db);
  check(store, "open");
  for (auto _ : state) {
    auto listing = store::work::list_work_items_with_readiness(*store, p.project_id, std::nullopt, 1000);
    check(listing, "listing");
    benchmark::DoNotOptimize(listing->ready.size());
  }
}
BENCHMARK(BM_ReadyListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
