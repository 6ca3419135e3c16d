/*
 * Reads sections in stages: one pass over the parser's events collects top-level headings, then
 * the section list is laid out, anchors are settled, and line spans, bodies and fingerprints are
 * filled in. The sections, spans and explicit ids are parallel vectors with one index, so a push
 * to one needs a push to the other two. Anchors go in document order because each must avoid those
 * already taken. Offsets are byte positions in the input, turned into line numbers only at the
 * end.
 */
#include "source/markdown/sections.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "source/markdown/markdown.hpp"

namespace kiv::source::markdown {
namespace {

// The offsets cover the heading itself, not its section; the section's end is known only once the
// next heading is.
struct HeadingBuilder {
  std::string title;
  std::optional<std::string> id;
  size_t start = 0;
  size_t end = 0;
  std::map<std::string, std::string> attributes;
  uint8_t level = 0;
};

// 1 + the line feeds among the first `offset` bytes, by binary search over
// the sorted offsets of every line feed.
uint64_t line_at(const std::vector<size_t>& line_feeds, size_t offset) {
  return 1 + static_cast<uint64_t>(std::lower_bound(line_feeds.begin(), line_feeds.end(), offset) -
                                   line_feeds.begin());
}

}  // namespace

core::Result<std::vector<MarkdownSection>> read_markdown_sections(std::string_view text) {
  if (core::text::is_blank(text)) return std::vector<MarkdownSection>{};
  ParsedMarkdown parsed =
      parse_markdown(text, {.tables = true, .heading_attributes = true, .metadata_block = true});

  std::vector<HeadingBuilder> headings;
  std::optional<HeadingBuilder> open;
  // Number of open elements. A top-level heading sets it to 1 and inline markup inside raises and
  // lowers it, so the heading's own exit finds 1. In a block quote the heading's exit finds 2 and
  // closes nothing.
  size_t depth = 0;
  size_t body_start = 0;
  bool first = true;
  for (const Event& e : parsed.events) {
    if (e.element == Element::Document && (e.kind == EventKind::Enter || e.kind == EventKind::Exit)) continue;
    if (first && e.kind == EventKind::Enter && e.element == Element::MetadataBlock) {
      // Skips the rest of the block's closing line, so that a preamble starts on a fresh line.
      // Without a line feed there is no body.
      size_t lf = text.find('\n', e.end);
      body_start = lf == std::string_view::npos ? text.size() : lf + 1;
    }
    first = false;
    switch (e.kind) {
      case EventKind::Enter:
        if (e.element == Element::Heading && depth == 0) {
          const ElementDetail& d = parsed.detail_of(e);
          HeadingBuilder b{.start = e.begin, .end = e.end, .level = static_cast<uint8_t>(d.level)};
          if (d.has_id) b.id = d.id;
          for (const auto& [key, value] : d.attributes)
            if (!b.attributes.emplace(key, value).second)
              return core::fail(core::Error::source_conflict("duplicate Markdown heading attribute"));
          open = std::move(b);
          depth = 1;
        } else {
          ++depth;
        }
        break;
      case EventKind::Exit:
        if (e.element == Element::Heading && depth <= 1) {
          if (open) headings.push_back(std::move(*open));
          open.reset();
          depth = 0;
        } else if (depth > 0) {
          --depth;
        }
        break;
      case EventKind::Text:
      case EventKind::Code:
        // Text nested in emphasis or links lands here too, so "*Ship* [it](x)" becomes "Ship it".
        if (open) open->title += e.text;
        break;
      case EventKind::SoftBreak:
      case EventKind::HardBreak:
        if (open) open->title += ' ';
        break;
      default:
        break;
    }
  }

  struct Span {
    size_t start;
    size_t end;
  };
  std::vector<MarkdownSection> sections;
  std::vector<Span> spans;
  std::vector<std::optional<std::string>> explicit_ids;
  size_t first_heading = headings.empty() ? text.size() : headings.front().start;
  if (first_heading > body_start &&
      !core::text::is_blank(text.substr(body_start, first_heading - body_start))) {
    sections.push_back({.title = "Introduction", .level = 0});
    // The empty span stands for a missing heading line, so the body begins right at body_start.
    spans.push_back({body_start, body_start});
    // Counting as explicit and coming first, this claims the name: a later "# Preamble" becomes
    // "preamble-2", and an explicit {#preamble} fails.
    explicit_ids.emplace_back("preamble");
  }
  for (HeadingBuilder& h : headings) {
    sections.push_back(
        {.title = std::move(h.title), .level = h.level, .attributes = std::move(h.attributes)});
    spans.push_back({h.start, h.end});
    explicit_ids.push_back(std::move(h.id));
  }

  std::set<std::string, std::less<>> taken;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (explicit_ids[i]) {
      // Also fails when an earlier heading's generated slug took the name, since settled anchors
      // are not renamed.
      if (taken.contains(*explicit_ids[i]))
        return core::fail(
            core::Error::source_conflict("duplicate explicit Markdown anchor " + *explicit_ids[i]));
      sections[i].anchor = *explicit_ids[i];
    } else {
      std::string slug = heading_slug(sections[i].title);
      std::string candidate = slug;
      // Tests the whole candidate, so "Risks", "Risks", "Risks 2" give "risks", "risks-2",
      // "risks-2-2".
      for (uint32_t n = 2; taken.contains(candidate); ++n) candidate = slug + "-" + std::to_string(n);
      sections[i].anchor = std::move(candidate);
    }
    taken.insert(sections[i].anchor);
  }

  std::vector<size_t> line_feeds;
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
    line_feeds.push_back(at);
  for (size_t i = 0; i < sections.size(); ++i) {
    size_t next = i + 1 < sections.size() ? spans[i + 1].start : text.size();
    sections[i].start_line = line_at(line_feeds, spans[i].start);
    // The section's last byte decides its last line; the max keeps the unsigned subtraction from
    // wrapping at 0.
    sections[i].end_line = line_at(line_feeds, std::max<size_t>(next, 1) - 1);
    size_t body_from = std::min(spans[i].end, next);
    sections[i].body = std::string(core::text::trim(text.substr(body_from, next - body_from)));
    // Lines keep their terminators: from the start of the first line to the end of the last.
    uint64_t first = sections[i].start_line;
    uint64_t last = sections[i].end_line;
    size_t from = first == 1 ? 0 : line_feeds[first - 2] + 1;
    // A last line without a terminator has no entry in line_feeds and runs to the end of the text.
    size_t to = last <= line_feeds.size() ? line_feeds[last - 1] + 1 : text.size();
    sections[i].section_fingerprint = core::hash::sha256_fingerprint(text.substr(from, to - from));
  }
  return sections;
}

std::string markdown_plain_text(std::string_view fragment) {
  ParsedMarkdown parsed = parse_markdown(fragment);
  std::string out;
  // Breaks add nothing here, unlike in section titles: "a\nb" gives "ab".
  for (const Event& e : parsed.events)
    if (e.kind == EventKind::Text || e.kind == EventKind::Code) out += e.text;
  return out;
}

}  // namespace kiv::source::markdown
