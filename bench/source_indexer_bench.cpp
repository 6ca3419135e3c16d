// Speed of the source refresh on a project of a 10,000-item YAML ledger, a
// 4096-document decision folder and 20 heading documents:
//   - a no-change Refresh against the floor it cannot avoid (every byte read,
//     fingerprinted and screened), within 1.5x; both are printed, so the split
//     between the floor and the indexer's own bookkeeping shows;
//   - a Force run (parse and project everything), at most 5 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "platform/temp_dir.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_open.hpp"

namespace {

namespace fs = std::filesystem;
namespace source = kiv::source;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Project {
  kiv::platform::PrivateTempDir dir;
  fs::path root;
  source::manifest::Manifest manifest;
  kiv::store::opening::StoreHandle store;
  std::vector<fs::path> files;
};

Project& project() {
  static Project* p = [] {
    auto* p = new Project();
    p->dir = std::move(*kiv::platform::PrivateTempDir::create("kiv-indexer-bench-"));
    p->root = fs::canonical(p->dir.path());
    std::string ledger = "goals:\n  - {id: G-1, title: Ship}\nwork_items:\n";
    for (int i = 0; i < 10'000; ++i)
      ledger += fmt::format(
          "  - id: W-{:05}\n    title: \"Record {} of the benchmark ledger\"\n    status: planned\n"
          "    tags: [bench, yaml]\n    goals: [G-1]\n    summary: \"{}\"\n",
          i, i, std::string(240, 's'));
    write(p->root / "ledger.yaml", ledger);
    p->files.push_back(p->root / "ledger.yaml");
    for (int i = 0; i < 4096; ++i) {
      fs::path doc = p->root / fmt::format("adr/{:04}-decision.md", i);
      write(doc,
            fmt::format("---\nid: ADR-{}\nstatus: accepted\n---\n# Decision {}\n\n## Decision\nWe do {}.\n\n"
                        "## Context\nBecause of {}.\n",
                        i, i, i, std::string(200, 'c')));
      p->files.push_back(doc);
    }
    std::string manifest =
        "[project]\nname = \"bench\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\n"
        "path = \"ledger.yaml\"\nadapter = \"yaml-ledger-v1\"\n\n[[sources]]\n"
        "domain = \"decisions\"\nrole = \"supporting\"\npath = \"adr\"\n"
        "adapter = \"markdown-directory-v1\"\n";
    for (int i = 0; i < 20; ++i) {
      std::string doc;
      for (int s = 0; s < 20; ++s) doc += fmt::format("# Goal {} {}\n{}\n\n", i, s, std::string(300, 'g'));
      write(p->root / fmt::format("goals/g{:02}.md", i), doc);
      p->files.push_back(p->root / fmt::format("goals/g{:02}.md", i));
      manifest += fmt::format(
          "\n[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\npath = \"goals/g{:02}.md\"\n"
          "adapter = \"markdown-heading-v1\"\n",
          i);
    }
    write(p->root / ".kiv/project.toml", manifest);
    p->manifest = *source::manifest::parse_manifest(manifest);
    if (!kiv::store::opening::open_for_migration(p->root / ".kiv/state.db")) std::abort();
    p->store = std::move(*kiv::store::opening::open_for_write(p->root / ".kiv/state.db"));
    auto first = source::indexer::refresh_project_sources(p->store, p->root, p->manifest,
                                                          source::indexer::IndexMode::Force);
    if (!first || !first->ok) std::abort();
    return p;
  }();
  return *p;
}

// The floor: every byte read, fingerprinted and screened once.
void BM_ReadFingerprintScreenFloor(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) {
    for (const fs::path& file : p.files) {
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      benchmark::DoNotOptimize(kiv::core::hash::sha256_fingerprint(bytes));
      benchmark::DoNotOptimize(kiv::core::secrets::reject_secret_text(bytes));
    }
  }
}
BENCHMARK(BM_ReadFingerprintScreenFloor)->Unit(benchmark::kMillisecond);

void BM_NoChangeRefresh(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) {
    auto summary = source::indexer::refresh_project_sources(p.store, p.root, p.manifest,
                                                            source::indexer::IndexMode::Refresh);
    if (!summary || summary->indexed != 0) state.SkipWithError("refresh changed something");
  }
}
BENCHMARK(BM_NoChangeRefresh)->Unit(benchmark::kMillisecond);

void BM_ForceRefresh(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) {
    auto summary = source::indexer::refresh_project_sources(p.store, p.root, p.manifest,
                                                            source::indexer::IndexMode::Force);
    if (!summary || !summary->ok) state.SkipWithError("force refresh failed");
  }
}
BENCHMARK(BM_ForceRefresh)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
