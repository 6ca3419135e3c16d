// The catalogue record of `kiv_workstream`, the scoped-read tool of the shared
// mode; the shared catalogues list it last.
#pragma once

#include "kiv-mcp/schema/building_blocks.hpp"

namespace kiv::mcp::schema {

Tool workstream_tool();

}  // namespace kiv::mcp::schema
