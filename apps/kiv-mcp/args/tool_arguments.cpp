#include "kiv-mcp/args/tool_arguments.hpp"

#include <string>

namespace kiv::mcp::args {

core::Error schema_mismatch(const core::Error& reading) {
  return core::codec::mismatch_error(std::string(kSchemaMismatch), reading);
}

core::Error not_an_identifier(std::string message, std::string_view member, const core::Json& given) {
  core::Error reading = given.is_string() ? core::codec::not_a_ulid(core::Error::json(message),
                                                                    given.get_ref<const std::string&>())
                                          : core::codec::invalid_type(given, "a string");
  return core::codec::mismatch_error(std::move(message), core::codec::at_member(std::move(reading), member));
}

}  // namespace kiv::mcp::args
