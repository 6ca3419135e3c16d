/*
 * Holds the shared argument checks; the source hash rule itself is the runtime's, applied with the
 * tool's own setting.
 */
#include "kiv-mcp/hub/tool_routing.hpp"

#include <string>

#include "runtime/source_sha.hpp"

namespace kiv::mcp::hub {

core::Error request_id_type_error() {
  return core::Error::invalid_input(std::string(kRequestIdType));
}

std::optional<core::Json> take_member(core::Json& arguments, std::string_view key) {
  auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  // Moved out before the erase, which destroys the member and invalidates the iterator.
  core::Json value = std::move(*it);
  arguments.erase(it);
  return value;
}

core::Status check_source_sha(std::optional<std::string_view> source_sha) {
  return runtime::check_source_sha(source_sha, runtime::kToolSourceSha);
}

}  // namespace kiv::mcp::hub
