// Test fixture for the kiv-mcp workstream checks and benchmark: creates a
// project store at <root>/.kiv/state.db with one project row of the given id
// and indexes a workstream ledger declaring two workstreams, "core" and
// "docs" (ids printed as one JSON line), with ITEMS work items (six by
// default) split between them: C-0001, ... owned by core and D-0001, ... by docs.
// Usage: kiv_mcp_workstream_fixture ROOT PROJECT_ID [ITEMS]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "source/indexer/source_indexer.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_open.hpp"

namespace {

constexpr const char* kCore = "01HZX3V8K9Q2M4N6P7R8S9T0W1";
constexpr const char* kDocs = "01HZX3V8K9Q2M4N6P7R8S9T0W2";

constexpr const char* kManifest =
    "[project]\nname = \"workstreams\"\n\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = "
    "\"work.yaml\"\nadapter = \"yaml-workstream-ledger-v1\"\n";

std::string definition(const char* id, const char* key) {
  return std::string("    - {id: ") + id + ", external_key: " + key + ", title: " + key +
         ", state: active, authority_version: 1, goal_keys: [], acceptance_contracts: []}\n";
}

std::string ledger(int items) {
  std::string text = "workstreams:\n  version: 1\n  definitions:\n" + definition(kCore, "core") +
                     definition(kDocs, "docs") + "work_items:\n";
  for (int i = 0; i < items; ++i) {
    const bool core = i < (items + 1) / 2;
    const int n = core ? i + 1 : i + 1 - (items + 1) / 2;
    char key[16];
    std::snprintf(key, sizeof key, "%c-%04d", core ? 'C' : 'D', n);
    text += std::string("  - {id: ") + key + ", title: Item " + key +
            ", status: ready, acceptance: [Done], " + "workstream: " + (core ? "core" : "docs") + "}\n";
  }
  return text;
}

int report(const kiv::core::Error& error) {
  std::fprintf(stderr, "%s\n", error.display().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc == 4 ? std::atoi(argv[3]) : 6;
  if ((argc != 3 && argc != 4) || items < 2 || items > 100000) {
    std::fprintf(stderr, "usage: kiv_mcp_workstream_fixture ROOT PROJECT_ID [ITEMS]\n");
    return 2;
  }
  const std::filesystem::path root = std::filesystem::canonical(argv[1]);
  std::filesystem::create_directories(root / ".kiv");
  auto store = kiv::store::opening::open_for_migration(root / ".kiv" / "state.db");
  if (!store) return report(store.error());
  auto inserted = store->connection.execute(
      "INSERT INTO projects(id,external_key,name,root,authority_mode) "
      "VALUES(?1,?1,'workstreams',?2,'source_first')",
      std::string(argv[2]), root.string());
  if (!inserted) return report(inserted.error());
  std::ofstream(root / ".kiv" / "project.toml", std::ios::binary) << kManifest;
  std::ofstream(root / "work.yaml", std::ios::binary) << ledger(items);
  auto manifest = kiv::source::manifest::load_manifest(root);
  if (!manifest) return report(manifest.error());
  auto summary = kiv::source::indexer::refresh_project_sources(*store, root, *manifest,
                                                               kiv::source::indexer::IndexMode::Refresh);
  if (!summary) return report(summary.error());
  if (!summary->ok) {
    std::fprintf(stderr, "the workstream ledger did not index\n");
    return 1;
  }
  std::printf("{\"core\":\"%s\",\"docs\":\"%s\"}\n", kCore, kDocs);
  return 0;
}
