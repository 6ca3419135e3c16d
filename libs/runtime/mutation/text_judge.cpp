#include "runtime/mutation/text_judge.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kiv::runtime::mutation {
namespace {

size_t common_prefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  return static_cast<size_t>(std::mismatch(a.begin(), a.begin() + n, b.begin()).first - a.begin());
}

size_t common_suffix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  return static_cast<size_t>(std::mismatch(a.rbegin(), a.rbegin() + n, b.rbegin()).first - a.rbegin());
}

// Where the lines of a text start and end, found by its line breaks.
class Lines {
 public:
  explicit Lines(std::string_view text) : size_(text.size()) {
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') breaks_.push_back(i);
  }
  // Where the line that holds byte `i` starts.
  size_t start_of(size_t i) const {
    const auto next = std::lower_bound(breaks_.begin(), breaks_.end(), i);
    return next == breaks_.begin() ? 0 : *std::prev(next) + 1;
  }
  // Where the line that holds byte `i` ends, its line break included.
  size_t end_of(size_t i) const {
    const auto next = std::lower_bound(breaks_.begin(), breaks_.end(), i);
    return next == breaks_.end() ? size_ : *next + 1;
  }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::vector<size_t> breaks_;
};

// The changed lines [start, end) of a text whose first `prefix` and last `suffix` bytes the change
// keeps. Where the change takes nothing of this text (an insertion into it, a deletion from the
// other), the lines on both sides of where it stands: what is new there is how they join.
struct Span {
  size_t start;
  size_t end;
};
Span changed_lines(const Lines& lines, size_t prefix, size_t suffix) {
  const size_t size = lines.size();
  const size_t end = size - suffix;
  if (prefix < end) return {lines.start_of(prefix), lines.end_of(end - 1)};
  return {prefix == 0 ? 0 : lines.start_of(prefix - 1), prefix == size ? size : lines.end_of(prefix)};
}

// How much of one planned text the file and the other planned text keep, from its start and from its end.
struct Kept {
  std::string_view text;
  std::string_view current;
  size_t current_head = 0;
  size_t current_tail = 0;
  size_t other_head = 0;
  size_t other_tail = 0;
};

// Whether the file holds the text's changed lines `span` with all before them, or with all after them,
// where the other planned text does not. What it holds is whole lines there too: a last line without
// its line break ends the file or meets one, and the first line starts the file or follows one.
bool shown(const Span& span, const Kept& kept) {
  const size_t head = span.end;
  const size_t tail = kept.text.size() - span.start;
  const std::string_view current = kept.current;
  // Each test reads `current` only where the kept part fits in it.
  const bool by_head = kept.current_head >= head && kept.other_head < head &&
                       (kept.text[head - 1] == '\n' || current.size() == head || current[head] == '\n' ||
                        current[head] == '\r');
  const bool by_tail = kept.current_tail >= tail && kept.other_tail < tail &&
                       (current.size() == tail || current[current.size() - tail - 1] == '\n');
  return by_head || by_tail;
}

}  // namespace

TextShows judge_text(std::optional<std::string_view> before, std::string_view after,
                     std::optional<std::string_view> current) {
  if (!current) return {.change = false, .before = !before};
  if (*current == after) return {.change = true, .before = before && *before == after};
  if (before && *current == *before) return {.change = false, .before = true};
  if (before && *before == after) return {};
  const std::string_view was = before.value_or(std::string_view());
  if (after.empty()) return {};

  const size_t head = common_prefix(was, after);
  const size_t tail = common_suffix(was, after);
  const Kept of_after{.text = after,
                      .current = *current,
                      .current_head = common_prefix(*current, after),
                      .current_tail = common_suffix(*current, after),
                      .other_head = head,
                      .other_tail = tail};
  const Kept of_before{.text = was,
                       .current = *current,
                       .current_head = common_prefix(*current, was),
                       .current_tail = common_suffix(*current, was),
                       .other_head = head,
                       .other_tail = tail};
  const Lines after_lines(after);
  const Lines before_lines(was);
  // A change that replaces bytes stands in one place. One that only inserts (or only deletes) can
  // stand wherever its text fits between what both keep: after each prefix from `first` to `last`.
  const size_t shorter = std::min(was.size(), after.size());
  const bool moves = head + tail >= shorter;
  const size_t first = moves ? shorter - std::min(tail, shorter) : head;
  const size_t last = moves ? std::min(head, shorter) : head;
  TextShows shows;
  for (size_t prefix = first; prefix <= last && !(shows.change && shows.before); ++prefix) {
    const size_t suffix = moves ? shorter - prefix : tail;
    if (!shows.change) shows.change = shown(changed_lines(after_lines, prefix, suffix), of_after);
    if (!shows.before && before) shows.before = shown(changed_lines(before_lines, prefix, suffix), of_before);
  }
  return shows;
}

}  // namespace kiv::runtime::mutation
