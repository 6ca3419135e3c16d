/*
 * Builds a project on disk for tests that need the real store. The constructor makes the folder
 * and opens the store; a test then writes ledgers and a manifest and calls snapshot, which
 * refreshes from those files. Files written after a snapshot are picked up only by the next one.
 */
#include "context/testing/store_project.hpp"

#include <cstdlib>
#include <fstream>

#include "store/opening/store_open.hpp"

namespace kiv::context::testing {

StoreProject::StoreProject() {
  auto dir = platform::PrivateTempDir::create("kiv-context-");
  if (!dir) std::abort();
  dir_ = std::move(*dir);
  // The system's temporary folder may sit below a link; sources are located by canonical paths.
  root_ = std::filesystem::canonical(dir_.path());
  std::filesystem::create_directories(root_ / ".kiv");
  const std::filesystem::path database = root_ / source::snapshot::kStoreRelativePath;
  // Runs first, as a separate step, so the database file is prepared before it is opened for
  // writing.
  if (!store::opening::open_for_migration(database)) std::abort();
  auto opened = store::opening::open_for_write(database);
  if (!opened) std::abort();
  store = std::move(*opened);
}

// Replaces an existing file. The path must be relative, since joining an absolute one would drop
// root_.
void StoreProject::write(std::string_view relative, std::string_view bytes) const {
  const std::filesystem::path target = root_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << bytes;
}

// Rewrites the whole manifest on each call, so all sources must be passed together. The text
// should open with its own table header, or its keys would fall under [project].
void StoreProject::write_manifest(std::string_view sources) const {
  write(".kiv/project.toml", "[project]\nname = \"demo\"\n" + std::string(sources));
}

namespace {

// One ledger entry; the indent places it under `definitions`, and the key doubles as the title.
std::string definition(const char* id, const char* key) {
  return std::string("    - {id: ") + id + ", external_key: " + key + ", title: " + key +
         ", state: active, authority_version: 1, goal_keys: [], acceptance_contracts: []}\n";
}

}  // namespace

void StoreProject::write_workstream_project(std::string_view more_sources) const {
  write("work.yaml", "workstreams:\n  version: 1\n  definitions:\n" + definition(kCoreWorkstream, "core") +
                         definition(kDocsWorkstream, "docs") +
                         "work_items:\n  - {id: a, title: A, status: ready, workstream: docs}\n"
                         "  - {id: b, title: B, status: ready, workstream: core}\n");
  write_manifest(
      "\n[[sources]]\ndomain = \"ledger\"\nrole = \"primary\"\npath = \"work.yaml\"\n"
      "adapter = \"yaml-workstream-ledger-v1\"\n" +
      std::string(more_sources));
}

core::Result<source::snapshot::ReadSnapshot> StoreProject::snapshot() {
  return source::snapshot::refresh_and_snapshot(store, root_);
}

}  // namespace kiv::context::testing
