/*
 * Checks the project root before building the stdio server's state, so a refused root returns its
 * error and no server.
 */
#include "kiv-mcp/protocol/server_state.hpp"

namespace kiv::mcp::protocol {

core::Result<McpServer> new_local_server(const std::filesystem::path& root,
                                         std::shared_ptr<const hub::ToolOperations> operations) {
  KIV_TRY_ASSIGN(auto project, hub::check_project_root(root, std::nullopt, hub::store_project_id_reader()));
  McpServer server;
  // Copies of the server share this one limiter.
  server.call_limiter = std::make_shared<CallLimiter>();
  server.project = std::move(project);
  server.operations = std::move(operations);
  return server;
}

}  // namespace kiv::mcp::protocol
