#include "runtime/requests/request_receipts.hpp"

#include <optional>
#include <utility>

#include "store/mcp/operation_receipts.hpp"

namespace kiv::runtime::requests {

core::Result<core::session::McpOperation> find_request_receipt(store::opening::StoreHandle& store,
                                                               const std::string& project_id,
                                                               const std::string& client,
                                                               const std::string& request_id) {
  KIV_TRY_ASSIGN(std::optional<core::session::McpOperation> receipt,
                 store::mcp::read_operation_receipt(store.connection, project_id, client, request_id));
  if (!receipt) return core::fail(core::Error::not_found("MCP request"));
  return std::move(*receipt);
}

core::Result<RequestOutcome> inspect_request(store::opening::StoreHandle& store,
                                             const std::string& project_id, const std::string& client,
                                             const std::string& request_id) {
  KIV_TRY_ASSIGN(core::session::McpOperation receipt,
                 find_request_receipt(store, project_id, client, request_id));
  KIV_TRY_ASSIGN(std::vector<store::events::EventRecord> events,
                 store::mcp::list_operation_events(store.connection, project_id, receipt.id,
                                                   store::mcp::kMaxOperationEvents));
  return RequestOutcome{std::move(receipt), std::move(events)};
}

}  // namespace kiv::runtime::requests
