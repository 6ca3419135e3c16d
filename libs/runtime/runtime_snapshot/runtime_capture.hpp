// What a snapshot captures of a live project and re-captures to prove that
// nothing moved: the registered sources (proven to need no refresh, each
// fresh and read again), the runtime files under `.kiv`, and a companion
// executable the caller names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "runtime/runtime_snapshot/snapshot_files.hpp"
#include "runtime/runtime_snapshot/snapshot_records.hpp"
#include "source/locator/snapshot.hpp"
#include "store/opening/store_handle.hpp"
#include "store/records/source_record.hpp"

namespace kiv::runtime::runtime_snapshot {

struct CapturedSource {
  store::records::Source row;
  source::locator::SourceSnapshot snapshot;
};

struct SourceCapture {
  std::string source_state_fingerprint;
  std::vector<CapturedSource> sources;  // the store's listing order: domain, locator, id
};

// Proves on a private copy of `store` that a refresh against the files
// under `root` would change nothing, then reads every active source again.
// `store` is never written.
core::Result<SourceCapture> capture_sources(store::opening::StoreHandle& store,
                                            const std::filesystem::path& root);

// Name (relative to `.kiv`, "/" separators) to its Blob "runtime/<name>".
using RuntimeInventory = std::map<std::string, Blob>;

// Every runtime file of the state directory.
core::Result<RuntimeInventory> capture_runtime_files(const std::filesystem::path& state_directory);

// Adds the runtime files below `directory` (inside `root`) to `inventory`,
// leaving out the directory of `restore_id`; `total` counts their bytes.
core::Status walk_runtime_directory(const std::filesystem::path& root, const std::filesystem::path& directory,
                                    const std::optional<std::string>& restore_id, RuntimeInventory& inventory,
                                    uint64_t& total);

// The caller-selected MCP executable (relative paths from the project root),
// canonical, with its bytes streamed through the digest as "program/kiv-mcp.exe".
core::Result<Program> companion_program(const std::filesystem::path& root, const std::string& path);

}  // namespace kiv::runtime::runtime_snapshot
