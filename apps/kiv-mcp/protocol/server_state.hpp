// The state a connection's requests are answered from: the stdio project or
// the registry of the shared HTTP mode, and the limiter of concurrent tool
// calls (taken without waiting; a call finding none free is refused as busy).
#pragma once

#include <memory>
#include <semaphore>
#include <string_view>

#include "kiv-mcp/hub/served_project.hpp"

namespace kiv::mcp::hub {
struct Registry;
struct ToolOperations;
}  // namespace kiv::mcp::hub

namespace kiv::mcp::protocol {

inline constexpr std::string_view kServerName = "kiv-mcp";
inline constexpr std::string_view kServerVersion = "0.5.1";

inline constexpr std::ptrdiff_t kMaxConcurrentToolCalls = 64;
using CallLimiter = std::counting_semaphore<kMaxConcurrentToolCalls>;

struct McpServer {
  std::shared_ptr<CallLimiter> call_limiter;
  std::shared_ptr<hub::ServedProject> project;    // stdio mode
  std::shared_ptr<const hub::Registry> registry;  // HTTP mode
  // The operations admitted calls are handed to; the built ones when unset (tests wire fakes).
  std::shared_ptr<const hub::ToolOperations> operations;
};

// The stdio server of the project at `root` (made canonical; it must be a
// directory). The store is not opened: a project without one still starts.
core::Result<McpServer> new_local_server(const std::filesystem::path& root);

}  // namespace kiv::mcp::protocol
