// The receipts of identified requests: a client's request found by its id,
// with the domain events its run appended, which carry the request's
// operation id; and the recovery of a started request whose one domain
// receipt proves that it committed, or, when no server runs it any more, that
// none of its writes happened or its checkpoint was never created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/session/mcp_records.hpp"
#include "store/events/events.hpp"
#include "store/mcp/operation_receipts.hpp"
#include "store/mcp/operation_runs.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::runtime::requests {

// NotFound "MCP request" when the client has no request with this id.
core::Result<core::session::McpOperation> find_request_receipt(store::opening::StoreHandle& store,
                                                               const std::string& project_id,
                                                               const std::string& client,
                                                               const std::string& request_id);

struct RequestOutcome {
  core::session::McpOperation receipt;
  std::vector<store::events::EventRecord> events;  // oldest first, at most store::mcp::kMaxOperationEvents
};

// The request's current receipt and the events correlated with it.
core::Result<RequestOutcome> inspect_request(store::opening::StoreHandle& store,
                                             const std::string& project_id, const std::string& client,
                                             const std::string& request_id);

// One object per event, in the given order: id, event_type, project_revision,
// session_id and work_item_id (null when the event has none).
core::Json event_summary_json(const std::vector<store::events::EventRecord>& events);

// The receipt with its correlated domain events (at most
// store::mcp::kMaxOperationEvents), as an inspection of the request shows it.
core::Json operation_outcome_json(const core::session::McpOperation& receipt,
                                  const std::vector<store::events::EventRecord>& events,
                                  uint64_t project_revision);
// The same view, of the events the store correlates with the receipt now.
core::Result<core::Json> operation_outcome_view(store::opening::StoreHandle& store,
                                                const std::string& project_id, uint64_t project_revision,
                                                const core::session::McpOperation& receipt);

struct RequestRecovery {
  std::string client;  // the caller, who sees only its own requests
  std::string request_id;
  uint64_t expected_revision = 0;
};

// How many of `events` a successful run of `tool` appends: each one proves that the run committed.
using DomainReceiptCount = std::size_t (*)(std::string_view tool,
                                           const std::vector<store::events::EventRecord>& events);

enum class RecoveryState {
  Final,     // the receipt had its outcome already; nothing was written
  Recorded,  // the outcome proven now is recorded
  Running,   // a run is still under way somewhere and no event proves the request's outcome yet
  Unproven,  // the correlated events do not prove one outcome
};

struct RecoveredRequest {
  RecoveryState state = RecoveryState::Final;
  core::session::McpOperation receipt;               // as found
  std::optional<store::mcp::ReceiptWrite> recorded;  // the outcome written, when Recorded
  // The request lock, when it was idle: the caller holds it while it builds
  // its answer, so that no run ends or writes between the decision and the view.
  std::optional<store::mcp::OperationRunsLock> runs_lock;
};

// Settles the client's started request from its correlated events and the
// store's request lock at `database`, taken before anything is read and held
// until the outcome is recorded: committed when exactly one event proves it,
// not committed when no event carries it and no run is under way, or when the
// events that carry it are only the save attempt of a checkpoint that was
// never created and no run is under way (each attempt still open is then
// abandoned first, in a write of its own carrying the request). The recorded
// outcome is the request's inspection view marked as recovered, at
// `request.expected_revision` (after the abandonments, the revision they left).
core::Result<RecoveredRequest> recover_request(store::opening::StoreHandle& store,
                                               const store::sources::ProjectRecord& project,
                                               const std::filesystem::path& database,
                                               const RequestRecovery& request,
                                               DomainReceiptCount domain_receipts);

}  // namespace kiv::runtime::requests
