// What `kiv workspace` prints: each exchange report as its text, the backend
// line that says what a command cost, and the two failures that follow a
// printed report (files changed on both sides, index commits lost to a peer).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/workspace/workspace_session.hpp"
#include "workspace/exchange/drop.hpp"
#include "workspace/exchange/handoffs.hpp"
#include "workspace/exchange/publish.hpp"
#include "workspace/exchange/shared_index.hpp"
#include "workspace/exchange/sync.hpp"
#include "workspace/state/exchange_state.hpp"

namespace kiv::cli::workspace {

namespace ws = ::kiv::workspace;

std::string status_text(const ws::exchange::WorkspaceStatus& status);
std::string publish_text(const ws::exchange::PublishReport& report);
std::string sync_text(const ws::exchange::SyncReport& report);
std::string drop_text(const ws::exchange::DropReport& report);
std::string index_text(const ws::exchange::IndexReport& report);
std::string handoff_push_text(const ws::exchange::HandoffPushReport& report);
std::string handoff_pull_text(const ws::exchange::HandoffPull& pull);
// `handoffs`, `inbound_count` and, when any object was passed over, `handoff_failures`.
core::Json handoff_pull_json(const ws::exchange::HandoffPull& pull);

// Under `json` the report with `backend`, `backend_requests` and `elapsed_ms`
// added, pretty; otherwise the text and the line
// "  backend {description} | {requests} request(s) | {elapsed}ms".
core::Status print_backend_line(Output& out, core::Json report, const ws::state::ExchangeContext& context,
                                std::chrono::steady_clock::time_point started, bool json,
                                const std::string& text);

// The failure after a report with conflicts, each path named under what
// happened to it: WorkspaceConflict, or SourceStale when only the workspace
// moved (this machine's copies are unchanged and a sync brings them up).
// `overtaken` names the conflicts a publish lost to another host's publish
// while it ran, which get the next commands of their own.
core::Error conflict_message(const std::vector<ws::state::FileConflict>& conflicts,
                             const std::vector<std::string>& overtaken = {});
// WorkspaceContended naming every path another host's commits kept out.
core::Error contended_message(const std::vector<std::string>& paths);

}  // namespace kiv::cli::workspace
