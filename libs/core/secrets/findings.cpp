#include "core/secrets/findings.hpp"

#include <algorithm>

#include "core/hash.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/scan_limits.hpp"
#include "core/text.hpp"

namespace kiv::core::secrets {
namespace {

constexpr size_t npos = std::string_view::npos;

size_t skip_whitespace(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    size_t n;
    if (!text::is_unicode_whitespace(text::decode_utf8(s, pos, &n))) break;
    pos += n;
  }
  return pos;
}

size_t line_end(std::string_view s, size_t pos) {
  size_t nl = s.find('\n', pos);
  return nl == npos ? s.size() : nl;
}

// Leading spaces and tabs.
size_t indent_of(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

// End of `s` with trailing white space removed, not before `floor`.
size_t trim_end(std::string_view s, size_t floor, size_t end) {
  std::string_view t = text::trim(s.substr(floor, end - floor));
  if (t.empty()) return floor;
  return static_cast<size_t>(t.data() - s.data()) + t.size();
}

// [begin, end) of the evidence in the normalised text.
std::pair<size_t, size_t> evidence_span(std::string_view text, const ScanResult& r) {
  size_t begin = skip_whitespace(text, r.offset);
  if (begin >= text.size()) return {text.size(), text.size()};
  std::string_view rest = text.substr(begin);
  if (r.category == SensitiveCategory::PrivatePrompt || rest.starts_with('[') || rest.starts_with('{'))
    return {begin, trim_end(text, begin, text.size())};

  size_t first_line_end = line_end(text, begin);
  std::string_view first_line = text.substr(begin, first_line_end - begin);
  // Two single-character searches: find_first_of with a set is slow on long lines.
  size_t sep = std::min(first_line.find('='), first_line.find(':'));
  size_t end;
  if (sep != npos) {
    size_t value = skip_whitespace(text, begin + sep + 1);
    end = value < text.size() ? line_end(text, value) : text.size();
  } else {
    end = first_line_end;
  }
  size_t ls = text.rfind('\n', begin == 0 ? 0 : begin - 1);
  ls = (begin == 0 || ls == npos) ? 0 : ls + 1;
  size_t evidence_indent = indent_of(text.substr(ls, first_line_end - ls));
  while (end < text.size()) {
    size_t next = end + 1;  // past the line feed
    size_t next_end = line_end(text, next);
    std::string_view line = text.substr(next, next_end - next);
    if (!text::is_blank(line) && indent_of(line) <= evidence_indent) break;
    end = next_end;
  }
  return {begin, trim_end(text, begin, end)};
}

}  // namespace

std::vector<SecretFinding> find_findings(std::string_view input) {
  std::string storage;
  std::string_view text = normalize_view(input, storage);
  auto results = detail::scan_valid_utf8(text, kMaxFindings);

  std::vector<std::pair<size_t, size_t>> spans;
  spans.reserve(results.size());
  std::vector<size_t> offsets;
  for (const auto& r : results) {
    auto span = evidence_span(text, r);
    spans.push_back(span);
    offsets.push_back(span.first);
    offsets.push_back(span.second);
  }
  // Map every offset back to the input in one walk.
  std::vector<size_t> order(offsets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
  std::vector<size_t> sorted;
  sorted.reserve(order.size());
  for (size_t i : order) sorted.push_back(offsets[i]);
  map_to_input_offsets(input, sorted);
  std::vector<size_t> mapped(offsets.size());
  for (size_t k = 0; k < order.size(); ++k) mapped[order[k]] = sorted[k];

  std::vector<SecretFinding> findings;
  findings.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    auto [b, e] = spans[i];
    SecretFinding f;
    f.category = results[i].category;
    f.start = mapped[2 * i];
    f.end = e >= text.size() ? input.size() : mapped[2 * i + 1];
    std::string payload(category_signature_name(f.category));
    payload += ':';
    payload.append(text.substr(b, e - b));
    f.signature = hash::sha256_hex(payload);
    findings.push_back(std::move(f));
  }
  return findings;
}

}  // namespace kiv::core::secrets
