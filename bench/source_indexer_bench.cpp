// Speed of the source refresh on a project of a 10,000-item YAML ledger, a
// 4096-document decision folder and 20 heading documents:
//   - a no-change Refresh beside reading, fingerprinting and screening every
//     byte, which it no longer has to do for files it knows by their identity
//     (the first run after the files were written still reads them all);
//   - refresh_and_snapshot of that project (the refresh, then the read of the
//     store in place), and a copy of the store into memory printed alone;
//   - a Force run (parse and project everything), at most 5 s;
//   - a no-change Refresh of the decision folder alone, read from a Git
//     commit and from disk: Git within 2x of disk;
//   - open_snapshot_store of a 50 MB store (the store read in place and the
//     summary of the project's sources), at most 60 ms;
//   - the refresh after one field of one record of a 10,000-item YAML ledger
//     changed, beside libyaml loading the same file into a document: at most
//     3x (the counters give both and their ratio), and the rows and event it
//     writes;
//   - a no-change refresh of a project of 1,000 and of 50,000 items (five
//     10,000-item ledgers), what every durable write pays: flat in the size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml.h>

#include <chrono>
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
    auto copy = kiv::store::opening::snapshot_into_memory(p.store, kiv::store::opening::memory_copy_limit());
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

// A YAML ledger of `items` work items in `prefix`: the shape of a real one,
// goals, dependencies, tags and acceptance on every record.
std::string work_ledger(int items, const std::string& prefix) {
  std::string ledger = fmt::format(
      "goals:\n  - {{id: {0}G-1, title: Ship {0}, status: active, summary: Ship it}}\nwork_items:\n", prefix);
  for (int i = 0; i < items; ++i)
    ledger += fmt::format(
        "  - id: {0}W-{1:05}\n    title: \"Work item {1} of ledger {0}\"\n    status: {2}\n    priority: "
        "P{3}\n"
        "    goals: [{0}G-1]\n    depends_on: [{4}]\n    tags: [bench, t{5}]\n"
        "    acceptance: [\"Item {1} passes its checks\"]\n    next_action: \"Start item {1}\"\n"
        "    summary: \"Summary of work item {1}: a sentence or two about what must be done and why.\"\n",
        prefix, i, i % 3 ? "ready" : "planned", i % 4,
        i % 7 == 3 ? fmt::format("{}W-{:05}", prefix, i - 1) : "", i % 10);
  return ledger;
}

// A project of `ledgers` YAML ledgers of `items` work items each, indexed once.
struct LedgersProject {
  kiv::platform::PrivateTempDir dir;
  fs::path root;
  source::manifest::Manifest manifest;
  kiv::store::opening::StoreHandle store;
};

LedgersProject* ledgers_project(int ledgers, int items) {
  auto* p = new LedgersProject();
  p->dir = std::move(*kiv::platform::PrivateTempDir::create("kiv-indexer-bench-"));
  p->root = fs::canonical(p->dir.path());
  std::string manifest = "[project]\nname = \"bench\"\n";
  for (int l = 0; l < ledgers; ++l) {
    write(p->root / fmt::format("ledger{}.yaml", l), work_ledger(items, fmt::format("L{}", l)));
    manifest += fmt::format(
        "\n[[sources]]\ndomain = \"ledger\"\nrole = \"{}\"\npath = \"ledger{}.yaml\"\nadapter = "
        "\"yaml-ledger-v1\"\n",
        l == 0 ? "primary" : "supporting", l);
  }
  write(p->root / ".kiv/project.toml", manifest);
  p->manifest = *source::manifest::parse_manifest(manifest);
  if (!kiv::store::opening::open_for_migration(p->root / ".kiv/state.db")) std::abort();
  p->store = std::move(*kiv::store::opening::open_for_write(p->root / ".kiv/state.db"));
  auto first = source::indexer::refresh_project_sources(p->store, p->root, p->manifest,
                                                        source::indexer::IndexMode::Refresh);
  if (!first || !first->ok || first->indexed != static_cast<uint64_t>(ledgers)) std::abort();
  return p;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// libyaml reading the file into a document: what any YAML library pays for it.
double yaml_library_load_seconds(const fs::path& path) {
  const auto start = std::chrono::steady_clock::now();
  const std::string bytes = read_file(path);
  yaml_parser_t parser;
  yaml_document_t document;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (!yaml_parser_load(&parser, &document)) std::abort();
  yaml_document_delete(&document);
  yaml_parser_delete(&parser);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int64_t count_of(kiv::store::opening::StoreHandle& store, const std::string& sql) {
  auto n = store.connection.query_value<int64_t>(sql);
  return n ? *n : -1;
}

// One field of one record edited, then the refresh that brings it in; each
// run edits it back and forth.
void BM_RefreshAfterOneFieldEdit(benchmark::State& state) {
  static LedgersProject* p = ledgers_project(1, 10'000);
  const fs::path ledger = p->root / "ledger0.yaml";
  const std::string original = read_file(ledger);
  const std::string needle = "Work item 5000 of ledger L0";
  std::string edited = original;
  edited.replace(edited.find(needle), needle.size(), "Work item 5000 edited here");
  double yaml_seconds = 0;
  double refresh_seconds = 0;
  bool toggle = false;
  for (auto _ : state) {
    toggle = !toggle;
    write(ledger, toggle ? edited : original);
    yaml_seconds += yaml_library_load_seconds(ledger);
    const auto start = std::chrono::steady_clock::now();
    auto summary = source::indexer::refresh_project_sources(p->store, p->root, p->manifest,
                                                            source::indexer::IndexMode::Refresh);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    refresh_seconds += seconds;
    state.SetIterationTime(seconds);
    if (!summary || summary->indexed != 1) state.SkipWithError("the edit was not indexed");
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["yaml_library_ms"] = yaml_seconds / runs * 1e3;
  state.counters["x_yaml_library"] = refresh_seconds / yaml_seconds;
  // What one projection of the edit leaves in the store.
  state.counters["event_bytes"] = static_cast<double>(
      count_of(p->store,
               "SELECT length(payload_json) FROM events WHERE event_type='source.projected' "
               "ORDER BY project_revision DESC LIMIT 1"));
  state.counters["first_event_bytes"] = static_cast<double>(
      count_of(p->store,
               "SELECT length(payload_json) FROM events WHERE event_type='source.projected' "
               "ORDER BY project_revision LIMIT 1"));
  state.counters["item_row_bytes"] = static_cast<double>(count_of(
      p->store, "SELECT CAST(avg(length(payload_json)+length(source_ref_json)) AS INTEGER) FROM work_items"));
}
BENCHMARK(BM_RefreshAfterOneFieldEdit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

// The refresh every durable write runs first, on a project that did not change.
void BM_NoChangeRefreshOfLedgers(benchmark::State& state) {
  static LedgersProject* small = ledgers_project(1, 1'000);
  static LedgersProject* large = ledgers_project(5, 10'000);
  LedgersProject& p = state.range(0) == 1'000 ? *small : *large;
  for (auto _ : state) {
    auto summary = source::indexer::refresh_project_sources(p.store, p.root, p.manifest,
                                                            source::indexer::IndexMode::Refresh);
    if (!summary || summary->indexed != 0) state.SkipWithError("refresh changed something");
  }
  state.counters["items"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_NoChangeRefreshOfLedgers)->Arg(1'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
