// A Markdown document as a flat list of sections, one per top-level heading
// plus an optional preamble, each with a stable anchor, its heading attributes,
// its trimmed body and its 1-based line span; and the plain text of an inline
// fragment. The heading, rules and decision readers build their records on
// these sections.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kiv::source::markdown {

struct MarkdownSection {
  std::string anchor;  // unique within the document
  std::string title;   // "Introduction" for the preamble
  uint8_t level = 0;   // 1 to 6; 0 for the preamble
  uint64_t start_line = 1;
  uint64_t end_line = 1;
  std::string section_fingerprint;  // of the text of lines start_line to end_line, terminators included
  std::string body;                 // trimmed
  std::map<std::string, std::string> attributes;
  bool operator==(const MarkdownSection&) const = default;
};

// The read cap of every Markdown source, in bytes.
inline constexpr size_t kMarkdownReadCap = 2097152;

// The sections of UTF-8 `text`. Fails with SourceConflict
// "duplicate Markdown heading attribute" or "duplicate explicit Markdown anchor <a>".
core::Result<std::vector<MarkdownSection>> read_markdown_sections(std::string_view text);

// The anchor slug of a heading title: lower case, letters and digits kept, `-`
// and `_` kept, a run of white space becoming one `-`, outer `-` removed;
// "section" when nothing is left.
std::string heading_slug(std::string_view title);

// The text and code span contents of an inline fragment from the first of them
// on, concatenated without separators.
std::string markdown_plain_text(std::string_view fragment);

}  // namespace kiv::source::markdown
