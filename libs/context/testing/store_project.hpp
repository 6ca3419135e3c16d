// A real project for the context's store-backed tests: a private folder with a
// manifest and ledgers, its store, and read snapshots taken as a context
// command takes them (refresh the sources, then copy the store into memory).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/temp_dir.hpp"
#include "source/snapshot/query_snapshot.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::context::testing {

inline constexpr const char* kCoreWorkstream = "01HZX3V8K9Q2M4N6P7R8S9T0W1";
inline constexpr const char* kDocsWorkstream = "01HZX3V8K9Q2M4N6P7R8S9T0W2";

class StoreProject {
 public:
  // An empty folder with a store; failures abort the test binary.
  StoreProject();

  const std::filesystem::path& root() const { return root_; }
  // Writes `bytes` to the relative path, creating its folders.
  void write(std::string_view relative, std::string_view bytes) const;
  // `.kiv/project.toml` with the project name and these `[[sources]]` tables.
  void write_manifest(std::string_view sources) const;
  // A workstream ledger: workstreams "core" and "docs" (ids kCoreWorkstream,
  // kDocsWorkstream), work item "a" owned by docs and "b" by core; `more_sources` follow it in the manifest.
  void write_workstream_project(std::string_view more_sources = {}) const;
  // Refreshes every source and copies the store as refreshed.
  core::Result<source::snapshot::ReadSnapshot> snapshot();

 private:
  platform::PrivateTempDir dir_;  // first, so the store closes before its folder goes
  std::filesystem::path root_;

 public:
  store::opening::StoreHandle store;  // the live store on disk
};

}  // namespace kiv::context::testing
