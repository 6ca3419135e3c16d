// The wiring that names every tool module: the module of each route and the
// executor's services around a call. It stands on the program's floor, above
// every module it names, so that no area below has to include the modules
// above it.
#pragma once

#include "kiv-mcp/hub/tool_operations.hpp"

namespace kiv::mcp::program {

// Each route's module: its run and its rows.
hub::RoutedOperations built_routed_operations();

// The executor's services: binding, replay and receipts, waits, the project
// id and the workstream organisation.
hub::ExecutorServices built_executor_services();

// Both, as the server runs them.
hub::ToolOperations built_tool_operations();

}  // namespace kiv::mcp::program
