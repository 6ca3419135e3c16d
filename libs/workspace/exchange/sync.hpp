// Sync and status: this machine brought up to date with the shared index
// without ever overwriting a local edit, and how each path stands against the
// index and against what this machine last agreed with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "workspace/exchange/handoffs.hpp"
#include "workspace/state/exchange_state.hpp"

namespace kiv::workspace::exchange {

struct PulledFile {
  std::string path;
  std::string sha256;
  std::optional<std::string> pushed_by;
};

struct PullResult {
  std::vector<PulledFile> pulled;
  std::vector<state::FileConflict> conflicts;
  std::string index_source;
  bool changed = false;
};

struct SyncReport {
  std::string host;
  bool changed = false;
  std::string index_source;
  std::vector<PulledFile> pulled;
  std::vector<state::FileConflict> conflicts;
  std::vector<InboundHandoff> handoffs;
  uint64_t inbound_count = 0;
  // The listed hand-offs no machine can take, passed over (HandoffPull::failures).
  std::vector<std::string> handoff_failures;
};

// One of in_sync, local_ahead, remote_ahead, conflicted, conflicted_first_sync,
// missing_local, index_missing_local.
struct PathStatus {
  std::string path;
  std::string state;
  std::string local;
  std::string base;
  std::string remote;
};

struct WorkspaceStatus {
  std::string project_key;
  std::string host;
  std::vector<PathStatus> files;
  std::string index_source;
  std::vector<std::string> conflicted;
};

// Writes only paths this machine's track covers, and never the configuration file in use.
core::Result<PullResult> pull_files(state::ExchangeContext& context);
core::Result<SyncReport> sync(state::ExchangeContext& context,
                              const std::filesystem::path& handoff_directory);
// Changes nothing; lists every path of the index and the track.
core::Result<WorkspaceStatus> status(const state::ExchangeContext& context, bool read_pointers);
std::vector<std::string> conflicted_paths(const std::vector<PathStatus>& rows);

}  // namespace kiv::workspace::exchange

namespace kiv::core::codec {
KIV_RECORD(workspace::exchange::PulledFile);
KIV_RECORD(workspace::exchange::SyncReport);
KIV_RECORD(workspace::exchange::PathStatus);
KIV_RECORD(workspace::exchange::WorkspaceStatus);
}  // namespace kiv::core::codec
