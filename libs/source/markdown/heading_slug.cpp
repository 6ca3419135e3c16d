#include <locale.h>
#include <wctype.h>

#include <clocale>
#include <cwctype>

#include "core/text.hpp"
#include "source/markdown/sections.hpp"

namespace kiv::source::markdown {
namespace {

// glibc's built-in C.UTF-8 locale holds the Unicode character classes; a
// process-wide setlocale would change every other library's idea of text, so
// the slug asks this one object only.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_alphanumeric(char32_t c, locale_t loc) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (!loc) return false;
  auto w = static_cast<wint_t>(c);
  return iswalpha_l(w, loc) || iswdigit_l(w, loc) || iswalnum_l(w, loc);
}

}  // namespace

std::string heading_slug(std::string_view title) {
  locale_t loc = unicode_ctype();
  std::string lowered = core::text::to_lower(title);
  std::string slug;
  for (size_t i = 0; i < lowered.size();) {
    size_t n = 1;
    char32_t c = core::text::decode_utf8(lowered, i, &n);
    i += n;
    if (c == '-' || c == '_' || is_alphanumeric(c, loc)) {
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
