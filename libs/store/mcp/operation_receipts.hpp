// The receipts of identified MCP tool calls, kept in the event log: one
// "mcp.operation_started" event before the tool runs, then at most one
// "mcp.operation_finished" or "mcp.operation_recovered" event holding its
// result. The latest of them is the request's current receipt; the domain
// events of the run carry the operation's id as "mcp_operation_id".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/session/mcp_records.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sqlite/connection.hpp"

namespace kiv::store::mcp {

inline constexpr size_t kMaxReceiptClientBytes = 128;
inline constexpr size_t kMaxReceiptRequestIdBytes = 256;
// The refusal of a blank or over-long client, request id or tool name.
inline constexpr std::string_view kInvalidRequestIdentity = "invalid MCP request identity";
inline constexpr size_t kMaxReceiptToolBytes = 128;
inline constexpr size_t kMaxReceiptResultBytes = 8388608;
inline constexpr uint64_t kMaxOperationEvents = 1000;

inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kFinished = "finished";
inline constexpr std::string_view kRecovered = "recovered";

struct ReceiptWrite {
  core::session::McpOperation operation;
  events::EventRecord event;
};

// The started receipt at `expected_revision` + 1. InvalidInput "invalid MCP
// request identity" for a blank or over-long client or request id, a tool
// name over 128 bytes or a fingerprint that is not 64 hex digits;
// SourceConflict when the identity already has a receipt.
core::Result<ReceiptWrite> record_operation_started(opening::StoreHandle& store,
                                                    const std::string& project_id, uint64_t expected_revision,
                                                    const std::string& client, const std::string& request_id,
                                                    const std::string& tool, const std::string& fingerprint);

// The outcome of the started receipt `started` at `expected_revision` + 1:
// the result's project_revision moves to domain_project_revision and becomes
// the outcome's revision. InvalidInput when the result's compact text
// exceeds 8 MiB; NotFound "MCP request" without a receipt; SourceConflict
// when the current receipt is another or already has an outcome.
core::Result<ReceiptWrite> record_operation_outcome(opening::StoreHandle& store,
                                                    const std::string& project_id, uint64_t expected_revision,
                                                    const core::session::McpOperation& started,
                                                    core::Json result, bool is_error, bool recovered);

// The latest receipt of (project, client, request id), or none.
core::Result<std::optional<core::session::McpOperation>> read_operation_receipt(
    sqlite::Connection& connection, const std::string& project_id, const std::string& client,
    const std::string& request_id);

// The events correlated with the operation, oldest first, at most `limit` (1..1000).
core::Result<std::vector<events::EventRecord>> list_operation_events(sqlite::Connection& connection,
                                                                     const std::string& project_id,
                                                                     const std::string& operation_id,
                                                                     uint64_t limit);

}  // namespace kiv::store::mcp
