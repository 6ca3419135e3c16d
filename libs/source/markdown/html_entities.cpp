/*
 * Finds a name by binary search over the kHtmlEntities table, which must therefore stay sorted by
 * name in byte order; the returned view points into that table.
 */
#include "source/markdown/html_entities.hpp"

#include <algorithm>

namespace kiv::source::markdown {

std::optional<std::string_view> html_entity_text(std::string_view name) {
  const HtmlEntity* end = kHtmlEntities + kHtmlEntitiesSize;
  const HtmlEntity* it =
      std::lower_bound(kHtmlEntities, end, name,
                       [](const HtmlEntity& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it == end || std::string_view(it->name) != name) return std::nullopt;
  return std::string_view(it->text);
}

}  // namespace kiv::source::markdown
