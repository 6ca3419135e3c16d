/*
 * Builds a tool result from one object, as text and as structured content, and writes it out as
 * JSON.
 */
#include "kiv-mcp/hub/tool_operations.hpp"

namespace kiv::mcp::hub {

ToolResult ToolResult::of_object(core::Json object, bool is_error) {
  ToolResult result;
  // The text is made first, because the next statement moves the object away.
  result.content.push_back(core::Json{{"type", "text"}, {"text", core::json::compact(object)}});
  result.structured_content = std::move(object);
  result.is_error = is_error;
  return result;
}

core::Json ToolResult::to_json() const& {
  // Copies, so the moving overload empties only the copy.
  return ToolResult(*this).to_json();
}

core::Json ToolResult::to_json() && {
  core::Json out = core::Json::object();
  out["content"] = std::move(content);
  if (structured_content) out["structuredContent"] = std::move(*structured_content);
  out["isError"] = is_error;
  return out;
}

}  // namespace kiv::mcp::hub
