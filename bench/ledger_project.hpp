// A project for the runtime's benchmarks: a YAML ledger in a private
// temporary folder, a minimal manifest naming it as the primary source, and a
// store created and refreshed from it. The benchmarks add their own rows on top.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.hpp"
#include "platform/publish.hpp"
#include "platform/temp_dir.hpp"
#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_open.hpp"

namespace kiv::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

inline void check(const auto& result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().display()));
}

inline std::string work_key(int i) {
  return fmt::format("W-{:05}", i);
}

// A ledger of goal G-1 and `items` work items W-00000...: the first half open
// ("ready"), each depending on two items of the completed second half, every
// item supporting G-1. `fields` is a format of the item's further fields, given
// the item's number.
inline std::string half_open_ledger(int items, std::string_view fields) {
  const int open_items = items / 2;
  std::string ledger = "goals:\n  G-1: {title: Ship, status: active, summary: Ship it}\nwork_items:\n";
  for (int i = 0; i < items; ++i) {
    const bool open = i < open_items;
    std::string deps;
    if (open)
      deps = fmt::format(", depends_on: [{}, {}]", work_key(open_items + i),
                         work_key(open_items + (i + 1) % open_items));
    ledger += fmt::format(
        "  {}: {{title: Item {}, status: {}, summary: Item {} of the ledger, acceptance: [It works], {}, "
        "goals: "
        "[G-1]{}}}\n",
        work_key(i), i, open ? "ready" : "completed", i, fmt::format(fmt::runtime(fields), i), deps);
  }
  return ledger;
}

struct LedgerProject {
  platform::PrivateTempDir dir;
  std::filesystem::path root;
  std::filesystem::path db;
  std::string project_id;
  uint64_t revision = 0;  // after the first refresh

  // `ledger` is the text of work.yaml; a refresh that reports issues is fatal.
  explicit LedgerProject(const std::string& ledger) {
    namespace fs = std::filesystem;
    dir = std::move(*platform::PrivateTempDir::create("kiv-bench-"));
    root = fs::canonical(dir.path());
    fs::create_directories(root / ".kiv");
    std::ofstream(root / "work.yaml", std::ios::binary) << ledger;
    std::ofstream(root / ".kiv/project.toml", std::ios::binary)
        << "[project]\nname = \"bench\"\ncontext_profile = \"minimal\"\n\n[[sources]]\ndomain = "
           "\"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\nadapter = \"yaml-ledger-v1\"\n";

    db = root / source::snapshot::kStoreRelativePath;
    if (!store::opening::open_for_migration(db)) die("cannot create the store");
    auto store = open_writer();
    auto snapshot = source::snapshot::refresh_and_snapshot(store, root);
    check(snapshot, "first refresh");
    if (!snapshot->projection_summary.ok) die("first refresh reported issues");
    project_id = snapshot->projection_summary.project_id;
    revision = snapshot->projection_summary.project_revision;
  }

  store::opening::StoreHandle open_writer() const {
    auto store = store::opening::open_for_write(db);
    check(store, "open");
    return std::move(*store);
  }
};

// Times one refresh of a project holding `base` after its ledger was changed
// the way an edit of W-00000's next action changes it: the text after
// `marker` replaced by a new step each iteration, untimed.
inline void time_refresh_after_edit(benchmark::State& state, const std::string& base,
                                    const std::string& marker) {
  LedgerProject p(base);
  store::opening::StoreHandle store = p.open_writer();
  auto manifest = source::manifest::load_manifest(p.root);
  check(manifest, "manifest");
  int step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string edited = base;
    edited.replace(edited.find(marker), marker.size(), fmt::format("next_action: Step {} ", ++step));
    check(platform::atomic_replace(p.root / "work.yaml", edited), "edit");
    state.ResumeTiming();
    auto summary = source::indexer::refresh_project_sources(store, p.root, *manifest,
                                                            source::indexer::IndexMode::Refresh);
    check(summary, "refresh");
  }
}

}  // namespace kiv::bench
