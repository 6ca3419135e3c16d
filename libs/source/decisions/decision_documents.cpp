#include "source/decisions/decision_documents.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <vector>

#include "core/codec/record.hpp"
#include "core/hash.hpp"
#include "core/host_actor.hpp"
#include "core/text.hpp"
#include "core/yaml/yaml_to_json.hpp"
#include "source/manifest/adapter_options.hpp"
#include "source/markdown/sections.hpp"

namespace kiv::source::decisions {
namespace {

using core::Error;
using core::Json;
using core::text::trim;

struct KeyForms {
  std::string_view key;
  std::array<std::string_view, 5> forms;
};

constexpr KeyForms kKeyForms[] = {
    {"id", {"id", "编号", "編號"}},
    {"title", {"title", "标题", "標題"}},
    {"status", {"status", "状态", "狀態"}},
    {"decision", {"decision", "决策", "決策", "决定", "決定"}},
    {"rationale", {"rationale", "理由"}},
    {"deciders", {"deciders", "决策者", "決策者"}},
    {"date", {"date", "日期"}},
    {"affected_keys", {"affected_keys", "关联任务", "關聯任務"}},
    {"paths", {"paths", "路径", "路徑"}},
};

struct StatusForms {
  core::DecisionStatus status;
  std::array<std::string_view, 6> forms;
};

constexpr StatusForms kStatusForms[] = {
    {core::DecisionStatus::Proposed, {"proposed", "提议", "拟议", "提議", "擬議", "草案"}},
    {core::DecisionStatus::Accepted, {"accepted", "已接受", "已采纳", "已採納", "已通过", "已通過"}},
    {core::DecisionStatus::Superseded, {"superseded", "已取代", "已替代"}},
    {core::DecisionStatus::Rejected, {"rejected", "已拒绝", "已拒絕", "已否决", "已否決"}},
};

constexpr std::string_view kDecisionHeadings[] = {"decision", "decisions", "决策", "决定"};
// MADR's heading of the chosen option: read where no decision field or Decision heading gives a statement,
// ahead of the paragraph under the title (which in MADR holds a story link, a note or a comment).
constexpr std::string_view kOutcomeHeadings[] = {"decision outcome"};
// Every heading the statement is read from, for the warning that names those it is not.
constexpr std::string_view kStatementHeadings[] = {"decision", "decisions", "决策", "决定",
                                                   "decision outcome"};
constexpr std::string_view kRationaleHeadings[] = {"rationale", "context",    "理由",
                                                   "背景",      "理由与影响", "原因"};

constexpr std::string_view kAdoptionChanged =
    "adoption content or object identity changed; explicit review of this version is required";
constexpr std::string_view kNoStatement = "no decision statement identified; consult the source reference";
constexpr std::string_view kConflictingDeclarations = "conflicting ADR metadata declarations";
constexpr std::string_view kConflictingHeaderFields = "conflicting ADR header fields";
constexpr std::string_view kWhereStatusIsRead =
    "the status is read from a status: field in the front matter, a Status: line under the title (as "
    "* Status: accepted) or the first line under a Status heading, one of proposed, accepted, superseded or "
    "rejected";

// Lines with their line ends kept.
std::vector<std::string_view> lines_with_ends(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Lines with "\n" or "\r\n" removed.
std::vector<std::string_view> lines_without_ends(std::string_view text) {
  std::vector<std::string_view> out = lines_with_ends(text);
  for (std::string_view& line : out) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return out;
}

// The line without trailing white space equals `what` (leading blanks not allowed).
bool line_is(std::string_view line, std::string_view what) {
  std::string_view t = trim(line);
  return t == what && line.starts_with(what);
}

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string lowered(std::string_view s) {
  return core::text::to_lower(trim(s));
}

std::optional<core::DecisionStatus> known_status(std::string_view text) {
  std::string word = lowered(text);
  for (const StatusForms& s : kStatusForms)
    for (std::string_view form : s.forms)
      if (!form.empty() && form == word) return s.status;
  return std::nullopt;
}

// The status a phrase opens with: a status word followed by no further letter or digit ("Superseded by
// [C](0003-c.md)", "Accepted on 2024-01-02", "已接受（2024）"), but not "Acceptedness" or "提议中".
std::optional<core::DecisionStatus> opening_status_word(std::string_view text) {
  const std::string phrase = lowered(text);
  for (const StatusForms& s : kStatusForms)
    for (std::string_view form : s.forms) {
      if (form.empty() || !std::string_view(phrase).starts_with(form)) continue;
      if (form.size() == phrase.size()) return s.status;
      size_t length = 0;
      if (!core::text::is_letter_or_digit(core::text::decode_utf8(phrase, form.size(), &length)))
        return s.status;
    }
  return std::nullopt;
}

constexpr std::string_view kEmphasisMarks[] = {"**", "__", "*", "_", "`"};

// How deep emphasis and link text are opened to find a status ("**[Accepted](x)**" is two).
constexpr int kStatusMarkupDepth = 4;

bool is_ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a status phrase also names another status outside its links ("Proposed 2024-01-01, accepted
// 2024-02-01", "[proposed | accepted | rejected]"): a history or a choice, which says no one status. A
// link's text and target ("superseded by [5. Keep accepted formats](0005-x.md)") are names, not statuses.
bool names_another_status(std::string_view text, core::DecisionStatus said) {
  const std::string phrase = lowered(text);
  std::string plain;
  for (size_t i = 0; i < phrase.size(); ++i) {
    const size_t close = phrase[i] == '[' ? phrase.find(']', i) : std::string::npos;
    if (close == std::string::npos) {
      plain += phrase[i];
      continue;
    }
    i = close;
    if (i + 1 < phrase.size() && phrase[i + 1] == '(') {
      const size_t end = phrase.find(')', i + 1);
      if (end != std::string::npos) i = end;
    }
    plain += ' ';
  }
  for (const StatusForms& s : kStatusForms) {
    if (s.status == said) continue;
    for (std::string_view form : s.forms) {
      if (form.empty()) continue;
      // A word of Latin letters stands alone ("supersedes" is no "superseded"); a Chinese one need not.
      const bool word = static_cast<unsigned char>(form.front()) < 0x80;
      for (size_t at = plain.find(form); at != std::string::npos; at = plain.find(form, at + 1)) {
        const size_t after = at + form.size();
        if (!word || ((at == 0 || !is_ascii_letter_or_digit(plain[at - 1])) &&
                      (after == plain.size() || !is_ascii_letter_or_digit(plain[after]))))
          return true;
      }
    }
  }
  return false;
}

// The one rule a declared status is read by, wherever it stands (front matter, a Status: line, a Status
// section): the whole text as a status word, or the status that its opening emphasis or code span
// ("**Accepted** on 2024-01-02"), its opening link's text ("[Superseded](0003-c.md)") or its opening word
// says, unless the text names another status too.
std::optional<core::DecisionStatus> declared_status(std::string_view text, int depth = 0) {
  text = trim(text);
  if (auto whole = known_status(text)) return whole;
  if (depth == kStatusMarkupDepth) return std::nullopt;
  std::optional<core::DecisionStatus> said;
  bool opened = false;
  for (std::string_view mark : kEmphasisMarks) {
    if (!text.starts_with(mark)) continue;
    const size_t close = text.find(mark, mark.size());
    if (close == std::string_view::npos) return std::nullopt;
    said = declared_status(text.substr(mark.size(), close - mark.size()), depth + 1);
    opened = true;
    break;
  }
  if (!opened && text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    said = declared_status(text.substr(1, close - 1), depth + 1);
    opened = true;
  }
  if (!opened) said = opening_status_word(text);
  if (said && names_another_status(text, *said)) return std::nullopt;
  return said;
}

// A status text as the record keeps it: as written, without emphasis or a code span that wraps all of it
// ("- **Accepted**" reads "Accepted"; "**Accepted** on 2024-01-02" stays as it is).
std::string_view unwrapped_status(std::string_view text) {
  text = trim(text);
  for (bool unwrapped = true; unwrapped;) {
    unwrapped = false;
    for (std::string_view mark : kEmphasisMarks) {
      if (text.size() <= 2 * mark.size() || !text.starts_with(mark) || !text.ends_with(mark)) continue;
      const std::string_view inner = text.substr(mark.size(), text.size() - 2 * mark.size());
      // "**Accepted** and **final**" is not wrapped whole.
      if (inner.find(mark) != std::string_view::npos) continue;
      text = trim(inner);
      unwrapped = true;
      break;
    }
  }
  return text;
}

// A metadata value that must be a string: nothing when absent or null.
core::Result<std::optional<std::string>> string_field(const Json& metadata, const std::string& key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return core::fail(Error::invalid_input(fmt::format("ADR {} must be a string", key)));
  return std::optional<std::string>(it->get<std::string>());
}

core::Result<std::vector<std::string>> list_field(const Json& metadata, const std::string& key) {
  std::vector<std::string> out;
  auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return out;
  if (!it->is_array()) return core::fail(Error::invalid_input(fmt::format("ADR {} must be a list", key)));
  for (const Json& e : *it) {
    if (!e.is_string())
      return core::fail(Error::invalid_input(fmt::format("ADR {} must contain strings", key)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// "a, b；c" -> ["a", "b", "c"].
Json split_list(std::string_view value) {
  Json out = Json::array();
  size_t i = 0, start = 0;
  auto flush = [&](size_t end) {
    std::string_view piece = trim(value.substr(start, end - start));
    if (!piece.empty()) out.push_back(std::string(piece));
  };
  while (i < value.size()) {
    size_t sep = 0;
    if (value[i] == ',' || value[i] == ';')
      sep = 1;
    else if (value.substr(i).starts_with("，") || value.substr(i).starts_with("；"))
      sep = 3;
    if (sep) {
      flush(i);
      i += sep;
      start = i;
    } else {
      ++i;
    }
  }
  flush(value.size());
  return out;
}

// The bodies under the named headings, each with its deeper sections.
std::string text_under_headings(const std::vector<markdown::MarkdownSection>& sections,
                                std::span<const std::string_view> names) {
  std::vector<std::string> pieces;
  size_t i = 0;
  while (i < sections.size()) {
    std::string title = lowered(sections[i].title);
    bool match = sections[i].level != 0 && std::find(names.begin(), names.end(), title) != names.end();
    if (!match) {
      ++i;
      continue;
    }
    pieces.push_back(sections[i].body);
    size_t j = i + 1;
    while (j < sections.size() && sections[j].level > sections[i].level) {
      pieces.push_back(sections[j].title + "\n\n" + sections[j].body);
      ++j;
    }
    i = j;
  }
  std::string out;
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (k) out += "\n\n";
    out += pieces[k];
  }
  return out;
}

// The text without its HTML comments ("<!-- req~db.storage~1 -->"); an unclosed one runs to the end.
std::string without_comments(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t open = text.find("<!--", at);
    out.append(text.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at));
    if (open == std::string_view::npos) break;
    const size_t close = text.find("-->", open + 4);
    at = close == std::string_view::npos ? text.size() : close + 3;
  }
  return out;
}

// A statement that says nothing: blank, or nothing but HTML comments, which are never a statement.
bool is_empty_statement(std::string_view text) {
  return core::text::is_blank(text) ||
         (text.find("<!--") != std::string_view::npos && core::text::is_blank(without_comments(text)));
}

// A "key: value" line under the title, whatever its key ("- Issue: [#11102](…)", "Technical Story: x",
// "RFC: [link]"): a label of a few words without sentence punctuation, plain, bold or as a list item,
// before a colon that opens no URL. "We chose X because: …" is a sentence, not a field.
bool is_field_line(std::string_view line) {
  std::string_view s = trim(line);
  if (s.size() >= 2 && (s.starts_with("- ") || s.starts_with("* ") || s.starts_with("+ ")))
    s = trim(s.substr(2));
  const size_t colon = std::min(s.find(':'), s.find("："));
  if (colon == std::string_view::npos || s.substr(colon).starts_with("://")) return false;
  constexpr size_t kMostLabelWords = 3;
  const std::string_view label = trim(strip_chars(trim(s.substr(0, colon)), "*_`"));
  if (label.empty() || label.find_first_of(".,;!?()[]") != std::string_view::npos) return false;
  return static_cast<size_t>(std::ranges::count(label, ' ')) < kMostLabelWords;
}

bool is_comment_line(std::string_view line) {
  return trim(line).starts_with("<!--");
}

// The line after an HTML comment that opens at line `i`, or the end.
size_t after_comment(const std::vector<std::string_view>& lines, size_t i) {
  const size_t open = lines[i].find("<!--");
  for (size_t k = i; k < lines.size(); ++k)
    if (lines[k].find("-->", k == i ? open + 4 : 0) != std::string_view::npos) return k + 1;
  return lines.size();
}

// The paragraph under the title: what follows its leading blank lines, HTML comments, header field lines
// and the block of "key: value" lines those fields stand in (an RFC's "- Issue: …" beside its
// "- Status: …" is metadata too, not the statement).
std::string leading_statement(std::string_view body) {
  std::vector<std::string_view> lines = lines_without_ends(body);
  size_t i = 0;
  while (i < lines.size()) {
    if (core::text::is_blank(lines[i])) {
      ++i;
    } else if (is_comment_line(lines[i])) {
      i = after_comment(lines, i);
    } else {
      size_t end = i;
      bool fields = true, declares = false;
      while (end < lines.size() && !core::text::is_blank(lines[end]) && fields) {
        declares = declares || parse_header_field(lines[end]).has_value();
        fields = is_field_line(lines[end]) || is_comment_line(lines[end]);
        ++end;
      }
      if (fields && declares) {
        i = end;
      } else if (parse_header_field(lines[i])) {
        ++i;
      } else {
        break;
      }
    }
  }
  std::string out;
  for (size_t k = i; k < lines.size(); ++k) {
    if (k > i) out += '\n';
    out.append(lines[k]);
  }
  return std::string(trim(out));
}

constexpr std::string_view kStatusHeadings[] = {"status", "状态", "狀態"};

// The 1-based line of the document, within `section`, that holds `line` of its body; 0 when none does.
uint64_t line_in_section(const std::vector<std::string_view>& document_lines,
                         const markdown::MarkdownSection& section, std::string_view line) {
  const std::string_view wanted = trim(line);
  for (uint64_t n = section.start_line; n <= section.end_line && n <= document_lines.size(); ++n)
    if (trim(document_lines[n - 1]) == wanted) return n;
  return 0;
}

// The status text of a Status section, and the document line it stands on.
struct SectionStatus {
  std::string text;
  uint64_t line = 0;
};

// The status text of the first Status section (the Nygard and adr-tools templates): its first line with a
// list mark and emphasis wrapping it removed ("- **Accepted**" -> "Accepted"), or the value of a Status:
// line written there. Nothing when there is no such section or it is empty.
std::optional<SectionStatus> status_section_text(const std::vector<markdown::MarkdownSection>& sections,
                                                 const std::vector<std::string_view>& document_lines) {
  auto section = std::ranges::find_if(sections, [](const markdown::MarkdownSection& s) {
    return s.level != 0 && std::ranges::find(kStatusHeadings, lowered(s.title)) != std::end(kStatusHeadings);
  });
  if (section == sections.end()) return std::nullopt;
  std::vector<std::string_view> lines = lines_without_ends(section->body);
  auto line = std::ranges::find_if(lines, [](std::string_view l) { return !core::text::is_blank(l); });
  if (line == lines.end()) return std::nullopt;
  const uint64_t at = line_in_section(document_lines, *section, *line);
  if (auto field = parse_header_field(*line); field && field->first == "status")
    return SectionStatus{std::string(unwrapped_status(field->second)), at};
  std::string_view text = trim(*line);
  if (text.size() >= 2 && (text[0] == '-' || text[0] == '*' || text[0] == '+') &&
      (text[1] == ' ' || text[1] == '\t')) {
    text.remove_prefix(1);
  } else {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits > 0 && digits + 1 < text.size() && (text[digits] == '.' || text[digits] == ')') &&
        (text[digits + 1] == ' ' || text[digits + 1] == '\t'))
      text.remove_prefix(digits + 1);
  }
  text = unwrapped_status(text);
  if (text.empty()) return std::nullopt;
  return SectionStatus{std::string(text), at};
}

// A declared value as the messages quote it: a text quoted, any other value as compact JSON, a long one by
// its first bytes and its length.
std::string quoted_value(const Json& value) {
  std::string text;
  if (value.is_string())
    text = value.get_ref<const std::string&>();
  else
    core::json::append_compact(text, value);
  const std::string_view shown = core::text::echo_prefix(text);
  std::string out = value.is_string() ? core::text::debug_quoted(shown) : std::string(shown);
  if (shown.size() < text.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

std::string at_line(uint64_t line) {
  return line == 0 ? std::string() : fmt::format(" (line {})", line);
}

// The refusal of two declarations of `key` that disagree, naming both, in document order where their lines
// are known ("conflicting ADR metadata declarations: status "accepted" (line 2) and "Rejected" (line 7)").
Error conflicting(std::string_view what, std::string_view key, const Json& first, uint64_t first_line,
                  const Json& second, uint64_t second_line) {
  const bool swapped = first_line != 0 && second_line != 0 && second_line < first_line;
  const Json& a = swapped ? second : first;
  const Json& b = swapped ? first : second;
  return Error::source_conflict(fmt::format("{}: {} {}{} and {}{}", what, key, quoted_value(a),
                                            at_line(swapped ? second_line : first_line), quoted_value(b),
                                            at_line(swapped ? first_line : second_line)));
}

// The keys of a metadata block as written, each with the document line it starts on (top-level keys only).
std::vector<std::pair<std::string, uint64_t>> front_matter_keys(std::string_view text) {
  std::vector<std::pair<std::string, uint64_t>> keys;
  std::vector<std::string_view> lines = lines_without_ends(text);
  if (lines.empty() || trim(lines[0]) != "---") return keys;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (trim(line) == "---" || trim(line) == "...") break;
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == '-') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front())
      key = key.substr(1, key.size() - 2);
    keys.emplace_back(std::string(key), i + 1);
  }
  return keys;
}

// The line of the first key of the block that `matches` (given the key as written); 0 when none does.
template <class Matches>
uint64_t front_matter_line(const std::vector<std::pair<std::string, uint64_t>>& keys, Matches matches) {
  auto it = std::ranges::find_if(keys, [&](const auto& key) { return matches(key.first); });
  return it == keys.end() ? 0 : it->second;
}

// The header field lines of a section body as strings under canonical keys, and the body line that set
// each; two that disagree are refused, naming both with the document lines `line_of` finds for them.
struct HeaderFields {
  Json fields = Json::object();
  std::map<std::string, std::string_view> lines;
};
template <class LineOf>
core::Result<HeaderFields> header_fields(std::string_view body, LineOf line_of) {
  HeaderFields out;
  for (std::string_view line : lines_without_ends(body)) {
    if (core::text::is_blank(line)) continue;
    auto field = parse_header_field(line);
    if (!field) continue;
    Json value = field->second;
    auto it = out.fields.find(field->first);
    if (it != out.fields.end() && !metadata_values_agree(field->first, *it, value))
      return core::fail(conflicting(kConflictingHeaderFields, field->first, *it,
                                    line_of(out.lines[field->first]), value, line_of(line)));
    out.fields[field->first] = std::move(value);
    out.lines[field->first] = line;
  }
  return out;
}

// The headings of the document, quoted, whose text begins with one of `names` but which the reader does not
// take ("Decision Drivers" where a Decision heading is read, "Status history" where a Status heading is), as
// one clause of a warning.
std::string unread_headings(const std::vector<markdown::MarkdownSection>& sections,
                            std::span<const std::string_view> names) {
  std::vector<std::string> found;
  for (const markdown::MarkdownSection& section : sections) {
    const std::string title = lowered(section.title);
    if (section.level == 0 || std::ranges::find(names, title) != names.end()) continue;
    if (std::ranges::any_of(names, [&](std::string_view name) { return title.starts_with(name); }))
      found.push_back(core::text::debug_quoted(trim(section.title)));
  }
  if (found.empty()) return {};
  return fmt::format("; the heading{} {} {} not read", found.size() == 1 ? "" : "s", fmt::join(found, ", "),
                     found.size() == 1 ? "is" : "are");
}

uint64_t line_count(std::string_view text) {
  uint64_t n = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

template <class R>
core::Result<std::optional<R>> record_field(const Json& metadata, const char* key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return std::optional<R>{};
  auto read = core::codec::read<R>(*it);
  if (!read) return core::fail(Error::json(read.error().text));
  return std::optional<R>(std::move(*read));
}

}  // namespace

std::optional<std::string> canonical_metadata_key(std::string_view label) {
  std::string word = lowered(label);
  for (const KeyForms& k : kKeyForms)
    for (std::string_view form : k.forms)
      if (!form.empty() && form == word) return std::string(k.key);
  return std::nullopt;
}

core::DecisionStatus decision_status_from_text(std::string_view text) {
  return declared_status(text).value_or(core::DecisionStatus::Unknown);
}

bool metadata_values_agree(std::string_view key, const Json& a, const Json& b) {
  if (key == "status" && a.is_string() && b.is_string()) {
    std::string_view x = a.get_ref<const std::string&>(), y = b.get_ref<const std::string&>();
    if (core::text::equal_ignoring_ascii_case(trim(x), trim(y))) return true;
    auto sx = declared_status(x), sy = declared_status(y);
    return sx && sy && *sx == *sy;
  }
  return core::json::json_equal(a, b);
}

core::Status merge_metadata_value(Json& metadata, const std::string& key, Json value) {
  auto it = metadata.find(key);
  if (it == metadata.end()) {
    metadata[key] = std::move(value);
    return {};
  }
  if (metadata_values_agree(key, *it, value)) return {};
  return core::fail(conflicting(kConflictingDeclarations, key, *it, 0, value, 0));
}

core::Result<Json> read_adr_metadata(std::string_view text) {
  Json metadata = Json::object();
  std::vector<std::string_view> lines = lines_with_ends(text);
  if (lines.empty() || trim(lines[0]) != "---") return metadata;
  size_t start = lines[0].size(), offset = start;
  std::optional<size_t> end;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view t = trim(lines[i]);
    if (t == "---" || t == "...") {
      end = offset;
      break;
    }
    offset += lines[i].size();
  }
  if (!end) return core::fail(Error::invalid_input("unterminated ADR metadata block"));
  auto value = core::yaml::yaml_to_json(text.substr(start, *end - start));
  if (!value) {
    if (value.error().kind == core::ErrorKind::Json) return core::fail(std::move(value.error()));
    return core::fail(Error::invalid_input("ADR metadata: " + value.error().text));
  }
  if (!value->is_object()) return core::fail(Error::invalid_input("ADR metadata must be a mapping"));
  std::map<std::string, std::string> written;  // the key as written that set each canonical key
  for (auto& [key, entry] : value->items()) {
    std::string name = canonical_metadata_key(key).value_or(key);
    auto it = metadata.find(name);
    if (it == metadata.end()) {
      metadata[name] = entry;
      written[name] = key;
    } else if (!metadata_values_agree(name, *it, entry)) {
      const auto keys = front_matter_keys(text);
      const auto line_of = [&](const std::string& as_written) {
        return front_matter_line(keys, [&](const std::string& k) { return k == as_written; });
      };
      return core::fail(
          conflicting(kConflictingDeclarations, name, *it, line_of(written[name]), entry, line_of(key)));
    }
  }
  return metadata;
}

std::optional<std::pair<std::string, std::string>> parse_header_field(std::string_view line) {
  std::string_view s = trim(line);
  if (s.size() >= 2 && (s.starts_with("- ") || s.starts_with("* ") || s.starts_with("+ ")))
    s = trim(s.substr(2));
  size_t ascii = s.find(':');
  size_t wide = s.find("：");
  size_t colon = std::min(ascii, wide);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view label = trim(s.substr(0, colon));
  std::string_view rest = s.substr(colon + (colon == ascii ? 1 : std::string_view("：").size()));
  if (label.size() > 1 && label.starts_with("**") && !label.ends_with("**") && trim(rest).starts_with("**"))
    rest = trim(rest).substr(2);
  auto key = canonical_metadata_key(strip_chars(label, "*_`"));
  if (!key) return std::nullopt;
  std::string_view value = trim(strip_chars(trim(rest), "`"));
  return std::pair{std::move(*key), std::string(value)};
}

core::Result<Json> read_header_fields(std::string_view body) {
  KIV_TRY_ASSIGN(HeaderFields read, header_fields(body, [](std::string_view) { return uint64_t{0}; }));
  return std::move(read.fields);
}

core::Result<FrontMatterBounds> decision_front_matter(std::string_view text) {
  std::vector<std::string_view> lines = lines_with_ends(text);
  if (lines.empty()) return core::fail(Error::invalid_input("empty decision"));
  if (!line_is(lines[0], "---"))
    return core::fail(
        Error::mutation_unsupported("adoption requires explicit YAML front matter with id and status"));
  size_t offset = lines[0].size();
  for (size_t i = 1; i < lines.size(); ++i) {
    if (line_is(lines[i], "---") || line_is(lines[i], "..."))
      return FrontMatterBounds{lines[0].size(), offset, offset + lines[i].size()};
    offset += lines[i].size();
  }
  return core::fail(Error::invalid_input("unterminated decision metadata"));
}

core::Result<std::string> adoption_content_fingerprint(std::string_view text) {
  KIV_TRY_ASSIGN(FrontMatterBounds bounds, decision_front_matter(text));
  KIV_TRY_ASSIGN(Json metadata, read_adr_metadata(text));
  metadata.erase("status");
  metadata.erase("adoption");
  metadata.erase("superseded_by");
  std::string out = "[";
  core::json::append_compact(out, metadata);
  out += ',';
  core::json::append_compact(out, Json(std::string(text.substr(bounds.closing_end))));
  out += ']';
  return core::hash::sha256_fingerprint(out);
}

core::Result<core::Catalog> parse_decision_documents(const locator::SourceSnapshot& snapshot,
                                                     const projection::ProjectionContext& context,
                                                     const manifest::SourceSpec& spec) {
  KIV_TRY(manifest::load_directory_options(spec));
  if (snapshot.bytes.size() > markdown::kMarkdownReadCap)
    return core::fail(
        Error::invalid_input(fmt::format("source exceeds {} byte read cap", markdown::kMarkdownReadCap)));
  KIV_TRY_ASSIGN(std::string_view text, locator::screened_text(snapshot));
  KIV_TRY_ASSIGN(std::vector<markdown::MarkdownSection> sections, markdown::read_markdown_sections(text));
  const markdown::MarkdownSection* first = nullptr;
  for (const markdown::MarkdownSection& s : sections)
    if (s.level != 0) {
      first = &s;
      break;
    }

  KIV_TRY_ASSIGN(Json metadata, read_adr_metadata(text));
  const std::vector<std::string_view> document_lines = lines_without_ends(text);
  if (first) {
    const auto line_of = [&](std::string_view line) { return line_in_section(document_lines, *first, line); };
    KIV_TRY_ASSIGN(HeaderFields read, header_fields(first->body, line_of));
    std::vector<std::pair<std::string, uint64_t>> block_keys;
    for (auto& [key, value] : read.fields.items()) {
      bool list = key == "paths" || key == "affected_keys";
      if (key == "status") value = std::string(unwrapped_status(value.get_ref<const std::string&>()));
      Json merged = list ? split_list(value.get<std::string>()) : value;
      auto declared = metadata.find(key);
      if (declared == metadata.end()) {
        metadata[key] = std::move(merged);
      } else if (!metadata_values_agree(key, *declared, merged)) {
        if (block_keys.empty()) block_keys = front_matter_keys(text);
        const uint64_t block_line = front_matter_line(
            block_keys, [&](const std::string& k) { return canonical_metadata_key(k).value_or(k) == key; });
        return core::fail(conflicting(kConflictingDeclarations, key, *declared, block_line, merged,
                                      line_of(read.lines[key])));
      }
    }
  }

  // A Status section gives the status where no field does; beside one it is not read, and one that says
  // another status is named in a warning rather than refusing the record the field gives. A status that
  // is no string is refused below as it always was.
  std::vector<std::string> section_warnings;
  if (auto section = status_section_text(sections, document_lines)) {
    auto declared = metadata.find("status");
    const bool absent =
        declared == metadata.end() || declared->is_null() ||
        (declared->is_string() && core::text::is_blank(declared->get_ref<const std::string&>()));
    if (absent) {
      metadata["status"] = std::move(section->text);
    } else if (declared->is_string()) {
      const std::string& field = declared->get_ref<const std::string&>();
      const auto said = declared_status(section->text);
      if (said && said != declared_status(field)) {
        const uint64_t field_line = [&] {
          for (const auto& [key, line] : front_matter_keys(text))
            if (canonical_metadata_key(key).value_or(key) == "status") return line;
          if (!first) return uint64_t{0};
          for (uint64_t n = first->start_line; n <= first->end_line && n <= document_lines.size(); ++n)
            if (auto f = parse_header_field(document_lines[n - 1]); f && f->first == "status") return n;
          return uint64_t{0};
        }();
        section_warnings.push_back(fmt::format(
            "the Status section says {}{}, another status than the declared {}{}, which is read; make the "
            "two agree",
            quoted_value(Json(section->text)), at_line(section->line), quoted_value(Json(field)),
            at_line(field_line)));
      }
    }
  }

  core::Catalog catalog;
  core::Decision d;
  KIV_TRY_ASSIGN(std::optional<std::string> raw, string_field(metadata, "status"));
  d.raw_status = raw.value_or("");
  d.status = decision_status_from_text(d.raw_status);

  KIV_TRY_ASSIGN(d.adoption, record_field<core::DecisionAdoption>(metadata, "adoption"));
  KIV_TRY_ASSIGN(d.superseded_by, record_field<core::DocumentVersion>(metadata, "superseded_by"));
  if (d.adoption) {
    const core::DecisionAdoption& a = *d.adoption;
    KIV_TRY(core::validate_host_actor(a.actor));
    auto id = metadata.find("id");
    std::string key = id != metadata.end() && id->is_string() ? id->get<std::string>() : std::string();
    KIV_TRY_ASSIGN(std::string content, adoption_content_fingerprint(text));
    bool holds = a.version == 1 && key == a.candidate.external_key &&
                 a.candidate.source_id == context.source.id && content == a.content_fingerprint;
    if (!holds) {
      catalog.warnings.emplace_back(kAdoptionChanged);
      if (d.status == core::DecisionStatus::Accepted) d.status = core::DecisionStatus::Unknown;
    }
  }
  if (d.status == core::DecisionStatus::Unknown) {
    std::string warning = "decision status unresolved: " + core::text::debug_quoted(d.raw_status);
    // A status word the reader does not know, or one where it does not look: where and how to write it.
    if (decision_status_from_text(d.raw_status) == core::DecisionStatus::Unknown) {
      warning += fmt::format("{}; {}", unread_headings(sections, kStatusHeadings), kWhereStatusIsRead);
    }
    catalog.warnings.push_back(std::move(warning));
  }
  for (std::string& warning : section_warnings) catalog.warnings.push_back(std::move(warning));

  KIV_TRY_ASSIGN(std::optional<std::string> title, string_field(metadata, "title"));
  d.title = title ? *title : first ? first->title : context.source.locator;

  KIV_TRY_ASSIGN(std::optional<std::string> statement, string_field(metadata, "decision"));
  d.decision = statement ? *statement : text_under_headings(sections, kDecisionHeadings);
  if (is_empty_statement(d.decision)) d.decision = text_under_headings(sections, kOutcomeHeadings);
  if (is_empty_statement(d.decision)) d.decision = first ? leading_statement(first->body) : std::string();
  if (is_empty_statement(d.decision)) {
    // A text that is all HTML comments is kept as no statement, not as the comment.
    if (!core::text::is_blank(d.decision)) d.decision.clear();
    catalog.warnings.push_back(fmt::format("{}{}; the statement is read from {}", kNoStatement,
                                           unread_headings(sections, kStatementHeadings), kStatementPlaces));
  }

  KIV_TRY_ASSIGN(std::optional<std::string> rationale, string_field(metadata, "rationale"));
  d.rationale = rationale ? *rationale : text_under_headings(sections, kRationaleHeadings);

  KIV_TRY_ASSIGN(std::optional<std::string> external_key, string_field(metadata, "id"));
  std::string key = external_key.value_or(context.source.locator);

  uint64_t lines = line_count(text);
  if (lines == 0) return core::fail(Error::invalid_input("empty decision document"));
  KIV_TRY_ASSIGN(d.meta, projection::build_projection_meta(context, core::EntityKind::Decision, key,
                                                           snapshot.locator, snapshot.fingerprint, "document",
                                                           projection::LineRange{1, lines}));
  // The line range is the whole text, so its fingerprint is the text's.
  d.meta.source_ref.section_fingerprint = core::hash::sha256_fingerprint(text);

  KIV_TRY_ASSIGN(d.affected_keys, list_field(metadata, "affected_keys"));
  KIV_TRY_ASSIGN(d.paths, list_field(metadata, "paths"));
  catalog.decisions.push_back(std::move(d));
  return catalog;
}

}  // namespace kiv::source::decisions
