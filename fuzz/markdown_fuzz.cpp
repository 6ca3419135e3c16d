// Markdown events: the first byte picks the four extension switches, the rest is the document.
// Every event's range must lie in the document and inside the range of each element around it,
// enters and exits must pair up, raw HTML must spell its source and a task marker its checkbox.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "source/markdown/markdown.hpp"

namespace md = kiv::source::markdown;

namespace {

// Whether a one-line raw HTML event's text spells the bytes of its range. A line that a container
// prefix ends inside a tab starts with the tab's leftover columns (one to three) as spaces, and its
// range with that tab. A NUL byte becomes a replacement character, which spells nothing.
bool spells_source(std::string_view source, std::string_view text) {
  if (source == text || text.find("\xEF\xBF\xBD") != std::string_view::npos) return true;
  if (source.empty() || source.front() != '\t' || text.size() < source.size()) return false;
  std::size_t spaces = text.size() - (source.size() - 1);
  return spaces <= 3 && text.find_first_not_of(' ') >= spaces && text.substr(spaces) == source.substr(1);
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  md::MarkdownOptions options{.tables = (data[0] & 1) != 0,
                              .task_lists = (data[0] & 2) != 0,
                              .heading_attributes = (data[0] & 4) != 0,
                              .metadata_block = (data[0] & 8) != 0};
  std::string_view text = kiv::fuzz::as_text(data + 1, size - 1);
  md::ParsedMarkdown parsed = md::parse_markdown(text, options);
  KIV_FUZZ_CHECK(parsed.events.size() >= 2, std::string(text));
  KIV_FUZZ_CHECK(parsed.events.front().kind == md::EventKind::Enter &&
                     parsed.events.front().element == md::Element::Document,
                 std::string(text));
  std::vector<const md::Event*> open;
  for (const md::Event& e : parsed.events) {
    KIV_FUZZ_CHECK(e.begin <= e.end && e.end <= text.size(), fmt::format("range {}..{}", e.begin, e.end));
    if (e.kind == md::EventKind::Exit) {
      KIV_FUZZ_CHECK(!open.empty() && open.back()->element == e.element, "exit without its enter");
      open.pop_back();
      continue;
    }
    if (!open.empty()) {
      const md::Event* parent = open.back();
      KIV_FUZZ_CHECK(e.begin >= parent->begin && e.end <= parent->end,
                     fmt::format("range {}..{} outside {}..{}", e.begin, e.end, parent->begin, parent->end));
    }
    // Raw HTML over several lines holds the lines without their container prefixes and indent.
    if (e.kind == md::EventKind::Html && e.text.find('\n') == std::string::npos)
      KIV_FUZZ_CHECK(spells_source(text.substr(e.begin, e.end - e.begin), e.text),
                     fmt::format("raw HTML at {} does not spell its source", e.begin));
    if (e.kind == md::EventKind::TaskMarker) {
      std::string_view m = text.substr(e.begin, e.end - e.begin);
      KIV_FUZZ_CHECK(m == "[ ]" || m == "[x]" || m == "[X]", fmt::format("task marker spells '{}'", m));
    }
    if (e.kind == md::EventKind::Enter) {
      KIV_FUZZ_CHECK(e.detail == md::kNoDetail || e.detail < parsed.details.size(), "detail index");
      open.push_back(&e);
    }
  }
  KIV_FUZZ_CHECK(open.empty(), "unclosed elements");
  return 1;
}
