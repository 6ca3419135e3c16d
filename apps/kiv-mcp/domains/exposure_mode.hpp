// How the child tools are offered: each by itself (flat) or folded into the
// eight domain tools (grouped, the default). Chosen by the environment
// variable KIV_MCP_TOOL_EXPOSURE_MODE, read anew at every use.
#pragma once

#include <string_view>

namespace kiv::mcp::domains {

enum class Exposure { Flat, Grouped };

inline constexpr const char* kExposureVariable = "KIV_MCP_TOOL_EXPOSURE_MODE";

// Flat only for exactly the four bytes "flat": no trimming, no case folding.
Exposure exposure_from(const char* value);

// Reads the variable now.
Exposure exposure_mode();

}  // namespace kiv::mcp::domains
