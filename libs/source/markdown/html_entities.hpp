// HTML5 named character references (without the trailing ';'), generated at build time from the
// pinned map in .deps/entities by scripts/embed_html_entities.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv::source::markdown {

struct HtmlEntity {
  const char* name;
  const char* text;  // UTF-8
};

extern const HtmlEntity kHtmlEntities[];
extern const std::size_t kHtmlEntitiesSize;

// The text of the named reference `name` (no '&' or ';'), if HTML5 defines it.
std::optional<std::string_view> html_entity_text(std::string_view name);

}  // namespace kiv::source::markdown
