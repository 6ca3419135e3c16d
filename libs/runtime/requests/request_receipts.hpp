// The receipts of identified requests: a client's request found by its id,
// with the domain events its run appended, which carry the request's
// operation id.
#pragma once

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/session/mcp_records.hpp"
#include "store/events/events.hpp"
#include "store/opening/store_handle.hpp"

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

}  // namespace kiv::runtime::requests
