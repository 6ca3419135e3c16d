/*
 * Scans a listing reply for elements by local name and decodes the entities in their text. An
 * element is found as an opening tag followed by the nearest closing tag of the same name, and its
 * text comes back raw, so the caller unescapes it as a separate step. Nothing is copied until
 * `xml_unescape`: positions and views refer to the caller's buffer, which must outlive them.
 */
#include "workspace/s3/listing_xml.hpp"

#include "core/text.hpp"

namespace kiv::workspace::s3 {
namespace {

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view local_name(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The code point of a character reference's text after "&#", when it names a Unicode scalar value.
std::optional<char32_t> character_reference(std::string_view ref) {
  int base = 10;
  if (!ref.empty() && (ref.front() == 'x' || ref.front() == 'X')) {
    // A whole run of x is dropped, so `xx43` reads as hex 43, the letter C. A single plus sign may
    // follow.
    base = 16;
    while (!ref.empty() && (ref.front() == 'x' || ref.front() == 'X')) ref.remove_prefix(1);
  }
  if (!ref.empty() && ref.front() == '+') ref.remove_prefix(1);
  if (ref.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : ref) {
    int digit = base == 16 ? core::text::hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    // Tested before multiplying: `value` is then at most 0x10FFFF, and times 16 plus 15 gives
    // 0x10FFFFF, far below the 32-bit limit. The last digit can still pass the maximum, as in
    // `x110000`, so the range is tested again after the loop.
    if (value > 0x10FFFF) return std::nullopt;
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

}  // namespace

std::optional<size_t> find_open_tag(std::string_view xml, std::string_view name, size_t from) {
  size_t pos = from;
  while (pos < xml.size()) {
    size_t lt = xml.find('<', pos);
    if (lt == std::string_view::npos) return std::nullopt;
    size_t end = lt + 1;
    while (end < xml.size() && !is_xml_space(xml[end]) && xml[end] != '/' && xml[end] != '>') ++end;
    // No space, slash or `>` follows this `<`, so no later tag can be complete either.
    if (end >= xml.size()) return std::nullopt;
    // The name must end right at the `>`. In `<Key/>` it ends at the slash and in `<Key id="1">`
    // at the space, so neither matches. A closing tag gives an empty name.
    if (local_name(xml.substr(lt + 1, end - lt - 1)) == name && xml[end] == '>') return end + 1;
    // Resumes just behind this `<` and not at `end`, so a `<` inside the scanned text is tried as
    // well.
    pos = lt + 1;
  }
  return std::nullopt;
}

std::optional<size_t> find_close_tag(std::string_view xml, std::string_view name, size_t from) {
  size_t pos = from;
  while (pos < xml.size()) {
    size_t open = xml.find("</", pos);
    if (open == std::string_view::npos) return std::nullopt;
    size_t gt = xml.find('>', open + 2);
    if (gt == std::string_view::npos) return std::nullopt;
    if (local_name(xml.substr(open + 2, gt - open - 2)) == name) return open;
    pos = open + 2;
  }
  return std::nullopt;
}

std::optional<ElementSpan> find_element(std::string_view xml, std::string_view name, size_t from) {
  auto begin = find_open_tag(xml, name, from);
  if (!begin) return std::nullopt;
  auto close = find_close_tag(xml, name, *begin);
  if (!close) return std::nullopt;
  // The `>` is sure to exist, since `find_close_tag` saw it. For `<Key>a</Key>` the span is 5, 6
  // and 12.
  return ElementSpan{.text_begin = *begin, .text_end = *close, .end = xml.find('>', *close) + 1};
}

std::optional<std::string_view> element_text(std::string_view xml, std::string_view name) {
  auto span = find_element(xml, name);
  if (!span) return std::nullopt;
  return xml.substr(span->text_begin, span->text_end - span->text_begin);
}

std::string xml_unescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(pos, amp - pos));
    size_t semi = text.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      // Without a semicolon no further entity can end, so the rest is copied as it is, starting
      // with the ampersand.
      pos = amp;
      break;
    }
    std::string_view entity = text.substr(amp + 1, semi - amp - 1);
    if (entity == "lt") {
      out.push_back('<');
    } else if (entity == "gt") {
      out.push_back('>');
    } else if (entity == "amp") {
      out.push_back('&');
    } else if (entity == "quot") {
      out.push_back('"');
    } else if (entity == "apos") {
      out.push_back('\'');
    } else if (auto c = entity.starts_with('#') ? character_reference(entity.substr(1)) : std::nullopt) {
      core::text::append_utf8(out, *c);
    } else {
      out.append(text.substr(amp, semi - amp + 1));
    }
    // Continues behind the semicolon in the input and never rereads the output, so `&amp;lt;`
    // becomes `&lt;` and not `<`.
    pos = semi + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace kiv::workspace::s3
