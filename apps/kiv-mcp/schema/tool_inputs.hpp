// The input schemas made from records: for each such tool, the record it reads
// its arguments into and its notes on what the record's types cannot say. The
// places where a published schema departs from its record are named here, with
// their reasons, and nowhere else.
#pragma once

#include <optional>

#include "kiv-mcp/schema/record_schema.hpp"
#include "kiv-mcp/tools/tool_table.hpp"

namespace kiv::mcp::schema {

// None: the tool's schema is not made from a record.
std::optional<RecordInput> tool_input(tools::Operation operation);

// record_schema of the tool's input; a tool without one stops the program with "record schema".
Json generated_input_schema(tools::Operation operation);

}  // namespace kiv::mcp::schema
