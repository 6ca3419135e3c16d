#include "kiv-mcp/hub/bounded_echo.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace kiv::mcp::hub {
namespace {

using core::Json;

void collect(const Json& value, std::vector<std::string>& into) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > kMaxEchoBytes && std::find(into.begin(), into.end(), text) == into.end())
      into.push_back(text);
  } else if (value.is_object() || value.is_array()) {
    for (const Json& member : value) collect(member, into);
  }
}

// Every occurrence of a long value in the text, bounded.
bool bound_text(std::string& text, const std::vector<std::string>& values) {
  bool changed = false;
  for (const std::string& value : values) {
    if (text.size() < value.size()) continue;
    const std::boyer_moore_horspool_searcher searcher(value.begin(), value.end());
    std::string out;
    auto from = text.cbegin();
    for (;;) {
      const auto found = std::search(from, text.cend(), searcher);
      if (found == text.cend()) break;
      out.append(from, found);
      out += bounded_echo(value);
      from = found + static_cast<std::ptrdiff_t>(value.size());
    }
    if (from == text.cbegin()) continue;
    out.append(from, text.cend());
    text = std::move(out);
    changed = true;
  }
  return changed;
}

bool bound_json(Json& value, const std::vector<std::string>& values) {
  if (value.is_string()) return bound_text(value.get_ref<std::string&>(), values);
  bool changed = false;
  if (value.is_object() || value.is_array())
    for (Json& member : value) changed = bound_json(member, values) || changed;
  return changed;
}

}  // namespace

std::vector<std::string> long_values(const Json& arguments) {
  std::vector<std::string> values;
  collect(arguments, values);
  // The longest first, so that a value holding a shorter one is bounded whole.
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return values;
}

ToolResult bound_echoes(ToolResult result, const std::vector<std::string>& values) {
  if (!result.is_error || values.empty()) return result;
  if (result.structured_content) {
    const bool single_text = result.content.is_array() && result.content.size() == 1 &&
                             result.content[0].value("type", Json()) == "text";
    if (bound_json(*result.structured_content, values) && single_text)
      result.content[0]["text"] = core::json::compact(*result.structured_content);
    if (single_text) return result;
  }
  bound_json(result.content, values);
  return result;
}

}  // namespace kiv::mcp::hub
