// What this machine last agreed with the shared workspace (`.kiv/workspace.json`),
// and the opened workspace every exchange operation works on.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "platform/unique_fd.hpp"
#include "workspace/backend/object_store.hpp"
#include "workspace/config/workspace_config.hpp"

namespace kiv::workspace::state {

struct FileState {
  // The digest this machine last took from, gave to or confirmed against the index; empty counts as none.
  std::string base_sha;
  std::optional<int64_t> synced_at;
};

struct HandoffState {
  std::optional<std::string> sha256;
  std::optional<std::string> etag;
  std::optional<int64_t> pushed_at;
  std::optional<int64_t> pulled_at;
};

struct WorkspaceState {
  uint32_t schema = 1;
  std::map<std::string, FileState> files;
  // Keyed by the hand-off's object key.
  std::map<std::string, HandoffState> handoffs;
};

// A tracked path whose local content, base and shared index disagree, left alone.
struct FileConflict {
  std::string path;
  std::optional<std::string> expected_remote;
  std::optional<std::string> actual_remote;
  std::optional<std::string> local;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One opened workspace: its configuration, the store it owns and the state in
// memory. Holds this machine's exchange lock while it lives.
struct ExchangeContext {
  std::string project_key;
  std::filesystem::path root;
  std::string host;
  std::filesystem::path state_path;
  std::vector<std::string> track;
  std::unique_ptr<backend::WorkspaceStore> store;
  uint64_t concurrency = 8;
  WorkspaceState state;
  CancelFlag cancel;
  // The configuration file in use, which pull never writes over.
  std::filesystem::path config_path;
  // The flock beside the state file: one exchange at a time per machine.
  platform::UniqueFd exchange_lock;
};

// Checks the project key, takes this machine's exchange lock and loads the
// state (a new record when the file does not exist). Takes the store over.
core::Result<ExchangeContext> load_state(const config::WorkspaceConfig& config,
                                         std::unique_ptr<backend::WorkspaceStore> store);
// Writes the state atomically, creating its folder.
core::Status save_state(const ExchangeContext& context);

// The file holding the state's text form (pretty, no final newline).
std::string state_text(const WorkspaceState& state);

// Whole seconds since the epoch; 0 before it.
int64_t now_seconds();

}  // namespace kiv::workspace::state

namespace kiv::core::codec {
KIV_RECORD(workspace::state::FileState);
KIV_RECORD(workspace::state::HandoffState);
KIV_RECORD(workspace::state::WorkspaceState);
KIV_RECORD(workspace::state::FileConflict);
}  // namespace kiv::core::codec
