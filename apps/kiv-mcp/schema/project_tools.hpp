// Catalogue entries of the thirteen project tools that belong to no group: the
// project and query tools, the record tools, the wait tools, the request-receipt
// tools and the source reindex. Each is returned as its builder makes it; the
// catalogue's cross-cutting additions (response view, request id, conversation)
// are applied by the catalogue afterwards.
#pragma once

#include <vector>

#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

Tool project_status_tool();
Tool work_ready_tool();
Tool work_get_tool();
Tool context_compile_tool();
Tool work_transition_tool();
Tool event_append_tool();
Tool evidence_record_tool();
Tool search_tool();
Tool session_wait_tool();
Tool session_reply_tool();
Tool operation_get_tool();
Tool operation_recover_tool();
Tool source_reindex_tool();

// The records that open the catalogue, project status to search (8 tools).
std::vector<Tool> project_and_query_tools();
// The records that follow the session tools, session wait to source reindex (5 tools).
std::vector<Tool> wait_and_receipt_tools();

}  // namespace kiv::mcp::schema
