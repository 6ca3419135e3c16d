#include "core/secrets/findings.hpp"

#include <algorithm>
#include <map>

#include "core/hash.hpp"
#include "core/secrets/classifier.hpp"
#include "core/secrets/internal/line_scan.hpp"
#include "core/secrets/internal/scan_limits.hpp"
#include "core/text.hpp"

namespace kiv::core::secrets {
namespace {

using internal::line_end;
using internal::npos;

size_t skip_whitespace(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    size_t n;
    if (!text::is_unicode_whitespace(text::decode_utf8(s, pos, &n))) break;
    pos += n;
  }
  return pos;
}

// Leading spaces and tabs.
size_t indent_of(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i;
}

// Position just past the last character before `end` that is not white space
// (0 when there is none).
size_t trimmed_end(std::string_view s, size_t end) {
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t n;
    if (!text::is_unicode_whitespace(text::decode_utf8(s, start, &n)) || start + n != end) return end;
    end = start;
  }
  return 0;
}

struct Span {
  size_t begin = 0;
  size_t end = 0;           // before trimming
  size_t grow_from = npos;  // start of the first line the span may grow over
  size_t indent = 0;        // it grows over lines that are blank or indented more than this
};

// Where the evidence of a result starts, and how far its span reaches before it grows.
Span initial_span(std::string_view text, const ScanResult& r) {
  Span span;
  span.begin = skip_whitespace(text, r.offset);
  if (span.begin >= text.size()) {
    span.begin = span.end = text.size();
    return span;
  }
  std::string_view rest = text.substr(span.begin);
  if (r.category == SensitiveCategory::PrivatePrompt || rest.starts_with('[') || rest.starts_with('{')) {
    span.end = text.size();
    return span;
  }
  size_t first_line_end = line_end(text, span.begin);
  std::string_view first_line = text.substr(span.begin, first_line_end - span.begin);
  // Two single-character searches: find_first_of with a set is slow on long lines.
  size_t sep = std::min(first_line.find('='), first_line.find(':'));
  if (sep != npos) {
    size_t value = skip_whitespace(text, span.begin + sep + 1);
    span.end = value < text.size() ? line_end(text, value) : text.size();
  } else {
    span.end = first_line_end;
  }
  size_t ls = text.rfind('\n', span.begin == 0 ? 0 : span.begin - 1);
  ls = (span.begin == 0 || ls == npos) ? 0 : ls + 1;
  span.indent = indent_of(text.substr(ls, first_line_end - ls));
  if (span.end < text.size()) span.grow_from = span.end + 1;
  return span;
}

// For each query (a line start, an indentation): the start of the first line
// at or after it that is not blank and is indented by at most that much; the
// text's length when there is none. One walk back over the lines answers all
// queries, so a staircase of indented lines is read once rather than once per
// finding: the stack holds the lines that can still be an answer, nearest on
// top, each indented more than every line below it.
std::vector<size_t> first_lines_indented_at_most(std::string_view text,
                                                 const std::vector<std::pair<size_t, size_t>>& queries) {
  std::vector<size_t> answers(queries.size(), text.size());
  std::vector<size_t> order;
  for (size_t i = 0; i < queries.size(); ++i)
    if (queries[i].first != npos) order.push_back(i);
  if (order.empty()) return answers;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return queries[a].first > queries[b].first; });
  std::vector<std::pair<size_t, size_t>> stack;  // (indentation, line start)
  auto answer = [&](size_t q) {
    auto it = std::upper_bound(stack.begin(), stack.end(), queries[q].second,
                               [](size_t at_most, const auto& entry) { return at_most < entry.first; });
    if (it != stack.begin()) answers[q] = std::prev(it)->second;
  };
  size_t next = 0;
  size_t end = text.size();
  for (;;) {
    size_t nl = end == 0 ? npos : text.rfind('\n', end - 1);
    size_t ls = nl == npos ? 0 : nl + 1;
    while (next < order.size() && queries[order[next]].first > ls) answer(order[next++]);
    std::string_view line = text.substr(ls, end - ls);
    if (!text::is_blank(line)) {
      size_t indent = indent_of(line);
      while (!stack.empty() && stack.back().first >= indent) stack.pop_back();
      stack.emplace_back(indent, ls);
    }
    if (ls == 0) break;
    end = ls - 1;
  }
  while (next < order.size()) answer(order[next++]);
  return answers;
}

// [begin, end) of the evidence of every result in the normalised text.
std::vector<std::pair<size_t, size_t>> evidence_spans(std::string_view text,
                                                      const std::vector<ScanResult>& results) {
  std::vector<Span> spans;
  std::vector<std::pair<size_t, size_t>> queries;
  spans.reserve(results.size());
  queries.reserve(results.size());
  for (const auto& r : results) {
    spans.push_back(initial_span(text, r));
    queries.emplace_back(spans.back().grow_from, spans.back().indent);
  }
  std::vector<size_t> stops = first_lines_indented_at_most(text, queries);
  // Spans often share an end; trimming the same white space again would cost a read per finding.
  std::map<size_t, size_t> trimmed;
  std::vector<std::pair<size_t, size_t>> out;
  out.reserve(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    Span& span = spans[i];
    if (span.grow_from != npos) span.end = stops[i] == text.size() ? text.size() : stops[i] - 1;
    if (span.begin >= span.end) {
      out.emplace_back(span.begin, span.begin);
      continue;
    }
    auto [it, inserted] = trimmed.try_emplace(span.end, 0);
    if (inserted) it->second = trimmed_end(text, span.end);
    out.emplace_back(span.begin, std::max(span.begin, it->second));
  }
  return out;
}

}  // namespace

std::vector<SecretFinding> find_findings(std::string_view input) {
  std::string storage;
  std::vector<size_t> marks;
  std::string_view text = normalize_view(input, storage, marks);
  auto results = internal::scan_valid_utf8(text, kMaxFindings, &marks);

  std::vector<std::pair<size_t, size_t>> spans = evidence_spans(text, results);
  std::vector<size_t> offsets;
  offsets.reserve(2 * spans.size());
  for (const auto& [b, e] : spans) {
    offsets.push_back(b);
    offsets.push_back(e);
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
