// The workspace exchange a session start runs before the agent reads
// anything: what other machines published is pulled, inbound hand-offs are
// written, and entries this machine published that dropped out of the index
// are registered again. It runs on a worker thread that is never joined and
// is waited for at most ten seconds, so a slow store never holds the session
// up; a project without "remote_workspace.toml" takes no part at all.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "workspace/config/workspace_config.hpp"
#include "workspace/exchange/handoffs.hpp"
#include "workspace/exchange/publish.hpp"
#include "workspace/exchange/sync.hpp"
#include "workspace/state/exchange_state.hpp"

namespace kiv::cli::workspace {

inline constexpr std::chrono::seconds kExchangeWaitLimit{10};

// The text the session shows, none when no exchange is configured or nothing
// moved. Never fails: a failure of the exchange becomes its text. The limit
// is a parameter only so tests need not wait ten seconds.
std::optional<std::string> session_start_exchange(const std::filesystem::path& project_directory,
                                                  std::chrono::milliseconds limit = kExchangeWaitLimit);

// The store opened and this machine's exchange state loaded over it.
core::Result<::kiv::workspace::state::ExchangeContext> open_exchange(
    const ::kiv::workspace::config::WorkspaceConfig& config);

// The `path` of every entry, in order.
template <class Entry>
std::vector<std::string> paths_of(const std::vector<Entry>& entries) {
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const Entry& entry : entries) paths.push_back(entry.path);
  return paths;
}

// The worker's steps: configuration, store, state, cancel flag, sync, re-registration, summary.
core::Result<std::optional<std::string>> run_exchange_thread(
    const std::filesystem::path& project_directory, const std::filesystem::path& config_path,
    const ::kiv::workspace::state::CancelFlag& cancel);

// The summary of a sync and a re-registration; none when nothing moved.
std::optional<std::string> exchange_summary(const ::kiv::workspace::exchange::SyncReport& sync,
                                            const ::kiv::workspace::exchange::PublishReport& publish,
                                            const std::filesystem::path& handoff_directory);

// At most 24 items as "  {item}", then "  ... and {n} more" for the rest.
std::vector<std::string> push_limited_lines(const std::vector<std::string>& items);
// Each hand-off's written path, relative to the directory when it lies below it, "/"-separated.
std::vector<std::string> handoff_display_paths(
    const std::vector<::kiv::workspace::exchange::InboundHandoff>& handoffs,
    const std::filesystem::path& directory);

}  // namespace kiv::cli::workspace
