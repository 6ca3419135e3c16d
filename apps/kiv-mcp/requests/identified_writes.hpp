// Identified writes: a write tool call that carries a `request_id` leaves a
// started receipt before the tool runs and a final receipt of its result
// after, so that a retry gets the recorded result instead of a second run. A
// request whose final receipt is missing has an unknown outcome and never
// runs again; its caller inspects or recovers it. Each run holds a share of
// the store's request lock throughout, so that a recovery can tell a request
// still running somewhere from one whose server is gone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/session/mcp_records.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"
#include "store/sources/source_record.hpp"

namespace kiv::mcp::requests {

// The store opened for writing and the project of `root`.
struct ReceiptStore {
  store::opening::StoreHandle store;
  store::sources::ProjectRecord project;
};
core::Result<ReceiptStore> open_store_for_receipts(const std::filesystem::path& root);

// `fingerprint` is the one the executor took of the call's arguments as the
// caller gave them (core::session::argument_fingerprint): the replay check
// and the started receipt compare and record that same text.

// None when the identity has no receipt; the recorded result (replayed) when
// it has an outcome; the unknown-outcome result while it is only started.
// SourceConflict when the identity was used with other arguments.
core::Result<std::optional<hub::ToolResult>> replay_or_reject(const std::filesystem::path& root,
                                                              std::string_view client,
                                                              std::string_view request_id,
                                                              std::string_view fingerprint);

// The refusal an identified write's started receipt would give, read before
// the write takes its turn: a revision conflict when the store's revision is
// not `expected_revision` and the request id has no receipt (a receipt means
// a retry, which replays). None when the store holds another project than
// `identity` names (the call itself reports that). The receipt is read after
// the revision, so a receipt whose write the revision counts is seen.
core::Result<std::optional<core::Error>> stale_revision_refusal(
    const std::filesystem::path& root, const std::optional<std::string>& identity, std::string_view client,
    std::string_view request_id, const tools::CalledTool& tool, uint64_t expected_revision);

// Runs the tool with the operation context set; the server's identified dispatch.
using IdentifiedDispatch = std::function<core::Result<hub::ToolResult>(
    store::events::McpOperationContext context, core::Json arguments)>;

// The started receipt, the run, the final receipt (retried on revision
// conflicts only); the write outcome document. `arguments` are those the tool
// runs on, which may differ from the fingerprinted ones only as the session
// binding rewrote them.
core::Result<hub::ToolResult> run_identified_write(const std::filesystem::path& root, std::string_view client,
                                                   std::string_view request_id, const tools::CalledTool& tool,
                                                   std::string_view fingerprint, core::Json arguments,
                                                   const IdentifiedDispatch& dispatch);

// The receipt's result with its revisions and the operation summary; error-marked
// unless the recorded result is known not to be an error.
hub::ToolResult write_outcome_json(const core::session::McpOperation& receipt, uint64_t project_revision,
                                   bool replayed);

inline constexpr std::string_view kNoFinalReceipt =
    "MCP request has no final response receipt; query or recover it before retrying";

// The view of a request without a final receipt, marked as an error: its
// error says `why` (as a mutation conflict) and, when given, `next_action`
// replaces the view's own.
core::Result<hub::ToolResult> no_final_receipt_error(store::opening::StoreHandle& store,
                                                     const std::string& project_id, uint64_t project_revision,
                                                     const core::session::McpOperation& receipt,
                                                     std::string_view why = kNoFinalReceipt,
                                                     std::optional<std::string_view> next_action = {});

}  // namespace kiv::mcp::requests
