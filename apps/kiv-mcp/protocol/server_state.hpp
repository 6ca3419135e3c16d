// The state a connection's requests are answered from: the stdio project or
// the registry of the shared HTTP mode, and the limiter of concurrent tool
// calls (a call it cannot admit at once is refused as busy).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "kiv-mcp/hub/call_limiter.hpp"
#include "kiv-mcp/hub/registry.hpp"
#include "kiv-mcp/hub/served_project.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"
#include "runtime/program_version.hpp"

namespace kiv::mcp::protocol {

inline constexpr std::string_view kServerName = "kiv-mcp";
inline constexpr std::string_view kServerVersion = runtime::kProgramVersion;

using hub::CallLimiter;
using hub::kMaxConcurrentToolCalls;

struct McpServer {
  std::shared_ptr<CallLimiter> call_limiter;
  std::shared_ptr<hub::ServedProject> project;    // stdio mode
  std::shared_ptr<const hub::Registry> registry;  // HTTP mode
  // The operations admitted calls are handed to: the program wires the built
  // modules in, tests their own. Without any, every tool call refuses as not built.
  std::shared_ptr<const hub::ToolOperations> operations;
  // Counts the tool calls of the request being answered that were refused
  // as busy, when the transport asks (the HTTP endpoint makes them wait).
  std::atomic<size_t>* busy_refusals = nullptr;
};

// The stdio server of the project at `root` (made canonical; it must be a
// directory), handing its calls to `operations`. The store is not opened: a
// project without one still starts.
core::Result<McpServer> new_local_server(const std::filesystem::path& root,
                                         std::shared_ptr<const hub::ToolOperations> operations = {});

}  // namespace kiv::mcp::protocol
