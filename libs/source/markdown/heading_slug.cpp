#include "core/text.hpp"
#include "source/markdown/sections.hpp"
#include "source/markdown/syntax_scan.hpp"

namespace kiv::source::markdown {

// Anchors are identity keys, so letters and digits are judged by the project's own Unicode
// tables rather than the host's C library, whose classes differ between machines and locales.
std::string heading_slug(std::string_view title) {
  std::string lowered = core::text::to_lower(title);
  std::string slug;
  for (size_t i = 0; i < lowered.size();) {
    size_t n = 1;
    char32_t c = core::text::decode_utf8(lowered, i, &n);
    i += n;
    if (c == '-' || c == '_' || scan::is_unicode_alphanumeric(c)) {
      core::text::append_utf8(slug, c);
    } else if (core::text::is_unicode_whitespace(c)) {
      if (slug.empty() || slug.back() != '-') slug += '-';
    }
  }
  size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "section";
  size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

}  // namespace kiv::source::markdown
