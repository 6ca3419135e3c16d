// `kiv_workstream`, the read tool of clients that an operator granted some
// workstreams of a shared project: a small versioned protocol
// ("kiv-shared-workstream" 1) whose every answer is limited to what one
// granted workstream may see. Each call re-proves the grant against the
// project's catalog, reads through a scoped read opened in place on the
// call's private snapshot, proves again that the sources did not move, and
// checks the answer for unreviewed content and credentials. It never writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/workstream/workstream_records.hpp"
#include "kiv-mcp/hub/tool_operations.hpp"

namespace kiv::mcp::workstreams {

inline constexpr std::string_view kProtocol = "kiv-shared-workstream";
inline constexpr uint32_t kProtocolVersion = 1;

// The protocol's description, the same on every call.
core::Json capabilities_result();

// Whether the project at `root` is organised in workstreams: its catalog is
// declared by a ledger, or its manifest registers a workstream ledger. Any
// failure to find out is the boundary error.
core::Result<bool> open_scoped_store(const std::filesystem::path& root);

// SourceStale "workstream boundary cannot be verified; ..." in place of any error.
core::Error boundary_unverified_error(const core::Error& dropped);

// InvalidInput "limit must be 1..100" outside 1..100.
core::Status check_limit(uint64_t limit);

// The canonical ULID text of an identity reference; InvalidInput "this object requires an ID".
core::Result<std::string> parse_object_id(std::string_view reference);

// "work" searches work items.
std::string normalize_search_kind(std::string kind);

// The tool's body, for the project of `identity` at `root`; `grant` is the client's, or none.
core::Result<hub::ToolResult> run_workstream_tool(const std::filesystem::path& root,
                                                  const std::string& identity,
                                                  const core::workstream::ReadGrant* grant,
                                                  core::Json arguments);

}  // namespace kiv::mcp::workstreams
