/*
 * Matches small pieces of Markdown and HTML syntax byte by byte, keeping no state beyond the memo
 * that the caller hands to inline_html. The tag, entity and autolink matchers return a length
 * counted from the opening character, so on 0 the caller can treat that character as plain text.
 * ASCII characters are classified directly and other code points by binary search in range tables.
 * The kind that html_block_start returns selects the end test in html_block_end.
 */
#include "source/markdown/syntax_scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/text.hpp"
#include "source/markdown/html_entities.hpp"
#include "source/markdown/unicode_tables.hpp"

namespace kiv::source::markdown::scan {

using core::text::append_utf8;
using core::text::decode_utf8;

namespace {

// The table must be sorted and free of overlaps. The search finds the first range that starts
// after cp, so only the range before it can hold cp; if there is none before it, cp lies below the
// whole table.
bool in_ranges(const unicode::CodeRange* table, std::size_t size, char32_t cp) {
  const unicode::CodeRange* end = table + size;
  const unicode::CodeRange* it =
      std::upper_bound(table, end, cp, [](char32_t c, const unicode::CodeRange& r) { return c < r.first; });
  return it != table && cp <= (it - 1)->last;
}

// Accepts the vertical tab, which is_unicode_whitespace does not.
bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `word` must be lower case, as only `s` is folded. `pos` must not exceed s.size(), or the
// unsigned subtraction wraps.
bool starts_with_nocase(std::string_view s, std::size_t pos, std::string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(s[pos + i]) != word[i]) return false;
  return true;
}

// Returns the position after the name, not a length. 0 can mean failure because callers start at 1
// or later.
std::size_t tag_name_end(std::string_view s, std::size_t p) {
  if (p >= s.size() || !is_ascii_alpha(s[p])) return 0;
  ++p;
  while (p < s.size() && (is_ascii_alnum(s[p]) || s[p] == '-')) ++p;
  return p;
}

std::size_t skip_html_space(std::string_view s, std::size_t p) {
  while (p < s.size() && is_html_space(s[p])) ++p;
  return p;
}

// Length of an open tag at `pos`, or 0.
std::size_t open_tag(std::string_view s, std::size_t pos) {
  std::size_t p = tag_name_end(s, pos + 1);
  if (p == 0) return 0;
  for (;;) {
    std::size_t q = skip_html_space(s, p);
    // Each attribute needs white space before it. In <a b="x"c> the loop stops at c, and the final
    // check for '>' then fails the tag.
    if (q == p || q >= s.size()) break;
    char c = s[q];
    if (!(is_ascii_alpha(c) || c == '_' || c == ':')) break;
    ++q;
    while (q < s.size() && (is_ascii_alnum(s[q]) || s[q] == '_' || s[q] == ':' || s[q] == '.' || s[q] == '-'))
      ++q;
    // Settles the end of a bare attribute before looking for '='. In <a b c> the space after b
    // stays unread, so the next turn finds the white space that c needs.
    p = q;
    std::size_t r = skip_html_space(s, q);
    if (r < s.size() && s[r] == '=') {
      r = skip_html_space(s, r + 1);
      if (r >= s.size()) return 0;
      if (s[r] == '\'' || s[r] == '"') {
        std::size_t close = s.find(s[r], r + 1);
        if (close == std::string_view::npos) return 0;
        p = close + 1;
      } else {
        std::size_t v = r;
        while (v < s.size()) {
          // Unsigned, so that the bytes of non-ASCII characters compare above 0x20 and may stand
          // in an unquoted value.
          unsigned char u = static_cast<unsigned char>(s[v]);
          if (u <= 0x20 || u == '"' || u == '\'' || u == '=' || u == '<' || u == '>' || u == '`') break;
          ++v;
        }
        if (v == r) return 0;
        p = v;
      }
    }
  }
  p = skip_html_space(s, p);
  // The slash must touch the '>': "<br />" matches with length 6, "<br / >" does not.
  if (p < s.size() && s[p] == '/') ++p;
  if (p < s.size() && s[p] == '>') return p + 1 - pos;
  return 0;
}

// White space may follow the name but attributes may not: "</p >" matches, "</p x>" does not.
std::size_t closing_tag(std::string_view s, std::size_t pos) {
  if (pos + 1 >= s.size() || s[pos + 1] != '/') return 0;
  std::size_t p = tag_name_end(s, pos + 2);
  if (p == 0) return 0;
  p = skip_html_space(s, p);
  if (p < s.size() && s[p] == '>') return p + 1 - pos;
  return 0;
}

// Finds `terminator` at or after `from`, remembering a failed search in `memo`.
std::size_t find_terminator(std::string_view s, std::size_t from, std::string_view terminator,
                            std::size_t& memo) {
  // A search that failed from 10 must also fail from 40, so it is answered without scanning. This
  // holds for one text only: a memo must not be carried over to another string.
  if (memo != std::string_view::npos && from >= memo) return std::string_view::npos;
  std::size_t at = s.find(terminator, from);
  if (at == std::string_view::npos) memo = std::min(memo, from);
  return at;
}

}  // namespace

char32_t code_point_before(std::string_view s, std::size_t pos) {
  // The start of the text counts as a line end, so callers need no special case for it.
  if (pos == 0) return '\n';
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t len = 0;
  char32_t cp = decode_utf8(s, start, &len);
  // The decoded sequence must end exactly at `pos`; stray continuation bytes or a cut sequence
  // give U+FFFD instead.
  return start + len == pos ? cp : 0xFFFD;
}

bool is_unicode_whitespace(char32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r' || cp == ' ') return true;
  if (cp < 0x80) return false;
  return in_ranges(unicode::kSpaceSeparators, unicode::kSpaceSeparatorsSize, cp);
}

bool is_unicode_punctuation(char32_t cp) {
  if (cp < 0x80) return is_ascii_punctuation(static_cast<char>(cp));
  return in_ranges(unicode::kPunctuation, unicode::kPunctuationSize, cp);
}

bool is_unicode_alphanumeric(char32_t cp) {
  if (cp < 0x80) return is_ascii_alnum(static_cast<char>(cp));
  return in_ranges(unicode::kAlphanumeric, unicode::kAlphanumericSize, cp);
}

std::string normalize_label(std::string_view label) {
  std::string collapsed;
  collapsed.reserve(label.size());
  bool space = false;
  for (char c : label) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    // A space is written only once a further character follows, and not at the front, which trims
    // both ends: "  Foo \n Bar " collapses to "Foo Bar" before case folding.
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  return core::text::fold_case(collapsed);
}

// `out` is touched only on success, so after a 0 the caller can append the '&' itself.
std::size_t entity(std::string_view s, std::size_t pos, std::string& out) {
  std::size_t p = pos + 1;
  if (p >= s.size()) return 0;
  if (s[p] == '#') {
    ++p;
    bool hex = p < s.size() && (s[p] == 'x' || s[p] == 'X');
    if (hex) ++p;
    std::size_t digits_start = p;
    char32_t value = 0;
    std::size_t max_digits = hex ? 6 : 7;
    // Reads one digit past the limit so that an overlong number is seen and rejected rather than
    // cut. Even with the extra digit the value fits in 32 bits.
    while (p < s.size() && p - digits_start < max_digits + 1) {
      char c = s[p];
      int d;
      if (is_ascii_digit(c))
        d = c - '0';
      else if (hex && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        break;
      value = value * (hex ? 16 : 10) + static_cast<char32_t>(d);
      ++p;
    }
    std::size_t digits = p - digits_start;
    if (digits == 0 || digits > max_digits || p >= s.size() || s[p] != ';') return 0;
    // Zero, surrogates and values past the Unicode range still match but yield U+FFFD: "&#0;"
    // returns 4.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
    append_utf8(out, value);
    return p + 1 - pos;
  }
  if (!is_ascii_alpha(s[p])) return 0;
  std::size_t name_start = p;
  while (p < s.size() && is_ascii_alnum(s[p]) && p - name_start <= 32) ++p;
  if (p >= s.size() || s[p] != ';' || p - name_start < 2 || p - name_start > 32) return 0;
  auto text = html_entity_text(s.substr(name_start, p - name_start));
  if (!text) return 0;
  out += *text;
  return p + 1 - pos;
}

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    // Consuming both characters keeps an escaped '&' from starting an entity: "\&amp;" gives
    // "&amp;". A backslash before anything else is copied as it stands.
    if (c == '\\' && i + 1 < s.size() && is_ascii_punctuation(s[i + 1])) {
      out += s[i + 1];
      i += 2;
    } else if (c == '&') {
      std::size_t n = entity(s, i, out);
      if (n == 0) {
        out += '&';
        ++i;
      } else {
        i += n;
      }
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::size_t inline_html(std::string_view s, std::size_t pos, HtmlScanMemo& memo) {
  if (pos + 1 >= s.size()) return 0;
  char c = s[pos + 1];
  if (is_ascii_alpha(c)) return open_tag(s, pos);
  if (c == '/') return closing_tag(s, pos);
  if (c == '?') {
    // Starts after the '?', so that "<?>" does not close itself with its own question mark.
    std::size_t at = find_terminator(s, pos + 2, "?>", memo.no_pi_end);
    return at == std::string_view::npos ? 0 : at + 2 - pos;
  }
  if (c != '!') return 0;
  if (s.substr(pos, 4) == "<!--") {
    // These two short comments share hyphens between opener and terminator, so the search from pos
    // + 4 would miss their end.
    if (s.substr(pos, 5) == "<!-->") return 5;
    if (s.substr(pos, 6) == "<!--->") return 6;
    std::size_t at = find_terminator(s, pos + 4, "-->", memo.no_comment_end);
    return at == std::string_view::npos ? 0 : at + 3 - pos;
  }
  if (s.substr(pos, 9) == "<![CDATA[") {
    std::size_t at = find_terminator(s, pos + 9, "]]>", memo.no_cdata_end);
    return at == std::string_view::npos ? 0 : at + 3 - pos;
  }
  if (pos + 2 < s.size() && is_ascii_alpha(s[pos + 2])) {
    std::size_t at = find_terminator(s, pos + 3, ">", memo.no_declaration_end);
    return at == std::string_view::npos ? 0 : at + 1 - pos;
  }
  return 0;
}

std::size_t uri_autolink(std::string_view s, std::size_t pos) {
  std::size_t p = pos + 1;
  if (p >= s.size() || !is_ascii_alpha(s[p])) return 0;
  std::size_t scheme_start = p++;
  while (p < s.size() && (is_ascii_alnum(s[p]) || s[p] == '.' || s[p] == '+' || s[p] == '-')) ++p;
  std::size_t scheme_len = p - scheme_start;
  // The minimum of two characters rejects "<a:b>", whose scheme has one.
  if (scheme_len < 2 || scheme_len > 32 || p >= s.size() || s[p] != ':') return 0;
  ++p;
  while (p < s.size()) {
    unsigned char u = static_cast<unsigned char>(s[p]);
    if (u == '>') return p + 1 - pos;
    if (u <= 0x20 || u == '<') return 0;
    ++p;
  }
  return 0;
}

std::size_t email_autolink(std::string_view s, std::size_t pos) {
  // Punctuation allowed before the '@' besides letters and digits; dots may stand anywhere, even
  // doubled or first.
  static constexpr std::string_view kLocal = ".!#$%&'*+/=?^_`{|}~-";
  std::size_t p = pos + 1;
  std::size_t local_start = p;
  while (p < s.size() && (is_ascii_alnum(s[p]) || kLocal.find(s[p]) != std::string_view::npos)) ++p;
  if (p == local_start || p >= s.size() || s[p] != '@') return 0;
  ++p;
  // Each turn reads one domain label of 1 to 63 characters that neither starts nor ends with '-'.
  // A single label is enough: "<a@b>" matches with length 5.
  for (;;) {
    std::size_t label_start = p;
    if (p >= s.size() || !is_ascii_alnum(s[p])) return 0;
    while (p < s.size() && (is_ascii_alnum(s[p]) || s[p] == '-')) ++p;
    if (p - label_start > 63 || s[p - 1] == '-') return 0;
    if (p < s.size() && s[p] == '.') {
      ++p;
      continue;
    }
    break;
  }
  if (p < s.size() && s[p] == '>') return p + 1 - pos;
  return 0;
}

int html_block_start(std::string_view line) {
  if (line.size() < 2 || line[0] != '<') return 0;
  // Keeps a longer name from matching by its prefix, as "<prefix>" would match "pre". The end of
  // the line also ends a name, since a tag may continue on the next line.
  auto ends_name = [&](std::size_t p, bool allow_slash_gt) {
    if (p >= line.size()) return true;
    char c = line[p];
    if (c == ' ' || c == '\t' || c == '>') return true;
    return allow_slash_gt && c == '/' && p + 1 < line.size() && line[p + 1] == '>';
  };
  for (std::string_view name : {"script", "pre", "textarea", "style"}) {
    // Only opening tags count here, and a self-closing slash is refused, so "</pre>" and "<pre/>"
    // fall through to kind 7.
    if (starts_with_nocase(line, 1, name) && ends_name(1 + name.size(), false)) return 1;
  }
  if (line.starts_with("<!--")) return 2;
  if (line.starts_with("<?")) return 3;
  if (line.starts_with("<![CDATA[")) return 5;
  if (line.size() > 2 && line[1] == '!' && is_ascii_alpha(line[2])) return 4;
  static constexpr std::array<std::string_view, 62> kBlockNames = {
      "address",  "article",  "aside",    "base",       "basefont", "blockquote", "body",   "caption",
      "center",   "col",      "colgroup", "dd",         "details",  "dialog",     "dir",    "div",
      "dl",       "dt",       "fieldset", "figcaption", "figure",   "footer",     "form",   "frame",
      "frameset", "h1",       "h2",       "h3",         "h4",       "h5",         "h6",     "head",
      "header",   "hr",       "html",     "iframe",     "legend",   "li",         "link",   "main",
      "menu",     "menuitem", "nav",      "noframes",   "ol",       "optgroup",   "option", "p",
      "param",    "search",   "section",  "summary",    "table",    "tbody",      "td",     "tfoot",
      "th",       "thead",    "title",    "tr",         "track",    "ul"};
  std::size_t name_at = line.size() > 1 && line[1] == '/' ? 2 : 1;
  std::size_t name_end = name_at;
  while (name_end < line.size() && is_ascii_alnum(line[name_end])) ++name_end;
  // The longest listed names have 10 letters, so longer ones skip the copy and lookup.
  if (name_end > name_at && name_end - name_at <= 10) {
    std::string name;
    for (std::size_t i = name_at; i < name_end; ++i) name += lower(line[i]);
    if (std::find(kBlockNames.begin(), kBlockNames.end(), name) != kBlockNames.end() &&
        ends_name(name_end, true))
      return 6;
  }
  // Any other complete tag starts a block only when alone on its line: "<span>" gives 7, "<span>
  // x" gives 0.
  std::size_t n = line[1] == '/' ? closing_tag(line, 0) : open_tag(line, 0);
  if (n == 0) return 0;
  for (std::size_t i = n; i < line.size(); ++i)
    if (!is_space_or_tab(line[i])) return 0;
  return 7;
}

bool html_block_end(int kind, std::string_view line) {
  switch (kind) {
    case 1: {
      std::string low(line);
      for (char& c : low) c = lower(c);
      // Any of the four closing tags will do; it need not match the tag that opened the block.
      return low.find("</script>") != std::string::npos || low.find("</pre>") != std::string::npos ||
             low.find("</textarea>") != std::string::npos || low.find("</style>") != std::string::npos;
    }
    case 2:
      // Searches the whole line, so the opening line "<!-->" already meets its own end condition.
      return line.find("-->") != std::string_view::npos;
    case 3:
      return line.find("?>") != std::string_view::npos;
    case 4:
      return line.find('>') != std::string_view::npos;
    case 5:
      return line.find("]]>") != std::string_view::npos;
    default:
      // Kinds 6 and 7 have no closing text to look for, so the caller must end them by another
      // rule.
      return false;
  }
}

}  // namespace kiv::source::markdown::scan
