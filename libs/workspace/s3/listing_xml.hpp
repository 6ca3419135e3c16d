// The ListObjectsV2 reply read by a text scan, not an XML parser: an opening
// tag matches only as "<name>" or "<prefix:name>" (never with attributes, and
// never self-closing), its text runs to the next closing tag of the same local
// name, and entities are decoded in one pass.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::workspace::s3 {

struct ElementSpan {
  // The element's text: from after its opening tag to its closing tag.
  size_t text_begin = 0;
  size_t text_end = 0;
  // Just past the closing tag.
  size_t end = 0;
};

// The position just past the ">" of the first matching opening tag at or after `from`.
std::optional<size_t> find_open_tag(std::string_view xml, std::string_view name, size_t from);
// The position of the "</" of the first closing tag with that local name at or after `from`.
std::optional<size_t> find_close_tag(std::string_view xml, std::string_view name, size_t from);
// The first element of that name at or after `from`.
std::optional<ElementSpan> find_element(std::string_view xml, std::string_view name, size_t from = 0);
// Its raw text.
std::optional<std::string_view> element_text(std::string_view xml, std::string_view name);
// The five named entities and decimal or hex character references that name a
// Unicode scalar value; anything else is copied unchanged.
std::string xml_unescape(std::string_view text);

}  // namespace kiv::workspace::s3
