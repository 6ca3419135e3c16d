#include "kiv-mcp/args/tool_arguments.hpp"

#include <string>

namespace kiv::mcp::args {

core::Error schema_mismatch() {
  return core::Error::invalid_input(std::string(kSchemaMismatch));
}

}  // namespace kiv::mcp::args
