// Speed of the source refresh on a project of a 10,000-item YAML ledger, a
// 4096-document decision folder and 20 heading documents:
//   - a no-change Refresh against the floor it cannot avoid (every byte read,
//     fingerprinted and screened), within 1.5x; both are printed, so the split
//     between the floor and the indexer's own bookkeeping shows;
//   - refresh_and_snapshot of that project (the refresh, then the read of the
//     store in place), and a copy of the store into memory printed alone;
//   - a Force run (parse and project everything), at most 5 s;
//   - a no-change Refresh of the decision folder alone, read from a Git
//     commit and from disk: Git within 2x of disk;
//   - open_snapshot_store of a 50 MB store (the store read in place and the
//     summary of the project's sources), at most 60 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/hash.hpp"
#include "core/secrets/rejection.hpp"
#include "platform/process.hpp"
#include "platform/temp_dir.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_open.hpp"

namespace {

namespace fs = std::filesystem;
namespace source = kiv::source;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string decision_document(int i) {
  return fmt::format(
      "---\nid: ADR-{}\nstatus: accepted\n---\n# Decision {}\n\n## Decision\nWe do {}.\n\n"
      "## Context\nBecause of {}.\n",
      i, i, i, std::string(200, 'c'));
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
      write(doc, decision_document(i));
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

// What every context compile and session bootstrap pays: a no-change refresh
// under the source lock, then the in-memory copy of the store; the copy alone
// is printed beside it.
void BM_RefreshAndSnapshot(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) {
    auto snapshot = source::snapshot::refresh_and_snapshot(p.store, p.root);
    if (!snapshot || snapshot->projection_summary.indexed != 0)
      state.SkipWithError("refresh changed something");
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_RefreshAndSnapshot)->Unit(benchmark::kMillisecond);

void BM_StoreCopy(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) {
    auto copy = kiv::store::opening::snapshot_into_memory(p.store, kiv::store::opening::kReadSnapshotLimit);
    if (!copy) state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(copy);
  }
  auto bytes = p.store.connection.query_value<int64_t>(
      "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
  state.counters["store_MB"] = bytes ? static_cast<double>(*bytes) / 1e6 : 0;
}
BENCHMARK(BM_StoreCopy)->Unit(benchmark::kMillisecond);

void BM_ForceRefresh(benchmark::State& state) {
  Project& p = project();
  for (auto _ : state) {
    auto summary = source::indexer::refresh_project_sources(p.store, p.root, p.manifest,
                                                            source::indexer::IndexMode::Force);
    if (!summary || !summary->ok) state.SkipWithError("force refresh failed");
  }
}
BENCHMARK(BM_ForceRefresh)->Unit(benchmark::kMillisecond)->Iterations(1);

void run_or_abort(const std::vector<std::string>& argv) {
  auto run = kiv::platform::run_captured(argv, {}, {.timeout = std::chrono::minutes(5)});
  if (!run || !run->status.success()) std::abort();
}

// A project of the 4096-document decision folder alone, registered by path
// or by a Git locator of a commit that holds it.
struct FolderProject {
  kiv::platform::PrivateTempDir dir;
  fs::path root;
  source::manifest::Manifest manifest;
  kiv::store::opening::StoreHandle store;
};

FolderProject* folder_project(bool git) {
  auto* p = new FolderProject();
  p->dir = std::move(*kiv::platform::PrivateTempDir::create("kiv-indexer-bench-"));
  p->root = fs::canonical(p->dir.path());
  for (int i = 0; i < 4096; ++i)
    write(p->root / fmt::format("adr/{:04}-decision.md", i), decision_document(i));
  std::string manifest = fmt::format(
      "[project]\nname = \"bench\"\n\n[[sources]]\ndomain = \"decisions\"\nrole = \"supporting\"\n{}\n"
      "adapter = \"markdown-directory-v1\"\n",
      git ? "locator = \"git://HEAD:adr\"" : "path = \"adr\"");
  write(p->root / ".kiv/project.toml", manifest);
  if (git) {
    const std::string root = p->root.native();
    run_or_abort({"git", "-C", root, "init", "-q"});
    run_or_abort({"git", "-C", root, "add", "adr"});
    run_or_abort({"git", "-C", root, "-c", "user.name=b", "-c", "user.email=b@example.invalid", "commit",
                  "-qm", "decisions"});
    // A repository's history lives in packs (clones arrive packed, and git
    // packs loose objects as they pile up); reading 4096 freshly committed
    // loose objects would measure zlib and file opens inside git instead.
    run_or_abort({"git", "-C", root, "repack", "-a", "-d", "-q"});
  }
  p->manifest = *source::manifest::parse_manifest(manifest);
  if (!kiv::store::opening::open_for_migration(p->root / ".kiv/state.db")) std::abort();
  p->store = std::move(*kiv::store::opening::open_for_write(p->root / ".kiv/state.db"));
  auto first = source::indexer::refresh_project_sources(p->store, p->root, p->manifest,
                                                        source::indexer::IndexMode::Refresh);
  if (!first || !first->ok || first->indexed != 4096) std::abort();
  return p;
}

void BM_DecisionFolderRefresh(benchmark::State& state) {
  static FolderProject* on_disk = folder_project(false);
  static FolderProject* in_git = folder_project(true);
  FolderProject& p = state.range(0) ? *in_git : *on_disk;
  state.SetLabel(state.range(0) ? "git" : "disk");
  for (auto _ : state) {
    auto summary = source::indexer::refresh_project_sources(p.store, p.root, p.manifest,
                                                            source::indexer::IndexMode::Refresh);
    if (!summary || summary->unchanged != 4096) state.SkipWithError("refresh changed something");
  }
}
BENCHMARK(BM_DecisionFolderRefresh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

struct SnapshotProject {
  kiv::platform::PrivateTempDir dir;
  fs::path root;
  uint64_t store_bytes = 0;
};

// A project of twenty heading documents whose store has grown to 50 MB of
// event history.
SnapshotProject& snapshot_project() {
  static SnapshotProject* p = [] {
    auto* p = new SnapshotProject();
    p->dir = std::move(*kiv::platform::PrivateTempDir::create("kiv-snapshot-bench-"));
    p->root = fs::canonical(p->dir.path());
    std::string manifest = "[project]\nname = \"bench\"\n";
    for (int i = 0; i < 20; ++i) {
      std::string doc;
      for (int s = 0; s < 20; ++s) doc += fmt::format("# Goal {} {}\n{}\n\n", i, s, std::string(300, 'g'));
      write(p->root / fmt::format("goals/g{:02}.md", i), doc);
      manifest += fmt::format(
          "\n[[sources]]\ndomain = \"goal\"\nrole = \"primary\"\npath = \"goals/g{:02}.md\"\n"
          "adapter = \"markdown-heading-v1\"\n",
          i);
    }
    write(p->root / ".kiv/project.toml", manifest);
    const fs::path database = p->root / ".kiv/state.db";
    if (!kiv::store::opening::open_for_migration(database)) std::abort();
    auto store = kiv::store::opening::open_for_write(database);
    if (!store) std::abort();
    auto parsed = source::manifest::parse_manifest(manifest);
    if (!parsed) std::abort();
    auto first = source::indexer::refresh_project_sources(*store, p->root, *parsed,
                                                          source::indexer::IndexMode::Refresh);
    if (!first || !first->ok) std::abort();
    // History: 12,000 events of about 4 KB of pages each.
    if (!store->connection.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 12000) "
            "INSERT INTO events(id,project_id,event_type,importance,summary,payload_json,project_revision,"
            "created_at) SELECT printf('B%025d', i), (SELECT id FROM projects), 'bench.filler', 'low', "
            "'filler', json_object('pad', hex(randomblob(1000))), 1, 0 FROM n"))
      std::abort();
    auto pages = store->connection.query_value<int64_t>(
        "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
    if (!pages || *pages < 50'000'000) std::abort();
    p->store_bytes = static_cast<uint64_t>(*pages);
    return p;
  }();
  return *p;
}

void BM_OpenSnapshotStore50MB(benchmark::State& state) {
  SnapshotProject& p = snapshot_project();
  for (auto _ : state) {
    auto snapshot = source::snapshot::open_snapshot_store(p.root);
    if (!snapshot || !snapshot->projection_summary.ok) state.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["store_MB"] = static_cast<double>(p.store_bytes) / 1e6;
}
BENCHMARK(BM_OpenSnapshotStore50MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
