/*
 * Reads work records out of Markdown tables and checklists and provides the text helpers needed to
 * write such records back. The text is parsed with different extensions switched on, and the event
 * streams are walked separately for table rows, checklist items and raw HTML. All offsets refer to
 * the same source text, so the results of these parses can be combined. Each record covers one
 * line, and metadata comments on that line are then merged into its fields. Finally the records
 * are put in the order of their lines.
 */
#include "source/markdown_records/markdown_records.hpp"

#include <algorithm>
#include <iterator>

#include "core/hash.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "source/markdown/markdown.hpp"
#include "source/yaml/record_edits.hpp"

namespace kiv::source::markdown_records {
namespace {

using core::Error;
using core::Json;
using markdown::Element;
using markdown::Event;
using markdown::EventKind;

// Starts a comment of the form `<!-- kiv:field=JSON -->`.
constexpr std::string_view kMetadataMarker = "<!-- kiv:";

struct BuiltinColumn {
  std::string_view header;
  std::string_view field;
};
// Headers are compared exactly, after trimming, and several may stand for one field. A table that
// uses two headers of the same field is refused as having duplicate columns.
constexpr BuiltinColumn kBuiltinColumns[] = {
    {"ID", "id"},
    {"编号", "id"},
    {"任务ID", "id"},
    {"任务编号", "id"},
    {"任务", "title"},
    {"功能", "title"},
    {"工作", "title"},
    {"标题", "title"},
    {"名称", "title"},
    {"工作项", "title"},
    {"状态", "status"},
    {"进度", "status"},
    {"依赖", "depends_on"},
    {"验收", "acceptance"},
    {"验收标准", "acceptance"},
    {"完成硬门槛", "acceptance"},
    {"目标", "goal"},
    {"关联目标", "goal"},
    {"goals", "goal"},
    {"负责人", "owner"},
    {"执行者", "owner"},
    {"Owner 角色", "owner"},
    {"优先级", "priority"},
    {"下一步", "next_action"},
    {"后续动作", "next_action"},
    {"当前证据 / 下一动作", "next_action"},
};

struct BuiltinStatus {
  std::string_view word;
  core::WorkStatus status;
};
// Used when the ledger's mapping doesn't know the word. The checkbox forms are included because a
// checklist item's status is stored as `[ ]` or `[x]`.
constexpr BuiltinStatus kBuiltinStatuses[] = {
    {"[ ]", core::WorkStatus::Planned},       {"[x]", core::WorkStatus::Completed},
    {"[X]", core::WorkStatus::Completed},     {"就绪", core::WorkStatus::Ready},
    {"完成", core::WorkStatus::Completed},    {"阻塞", core::WorkStatus::Blocked},
    {"待开始", core::WorkStatus::Planned},    {"未开始", core::WorkStatus::Planned},
    {"计划中", core::WorkStatus::Planned},    {"进行中", core::WorkStatus::InProgress},
    {"开发中", core::WorkStatus::InProgress}, {"已完成", core::WorkStatus::Completed},
    {"已阻塞", core::WorkStatus::Blocked},    {"已取消", core::WorkStatus::Cancelled},
};

// Fields whose cell is tried as JSON first, so that a list, number or boolean can be written in a
// table.
constexpr std::string_view kStructuredFields[] = {
    "tags",         "goals",        "paths",        "score",           "blocker",
    "evidence",     "archived",     "required",     "acceptance",      "depends_on",
    "dependencies", "deliverables", "verification", "required_for_v1", "ordinary_completion"};

// Text collected inside a cell or a checklist title: literal text and code
// span content, one space per line break, nothing else.
void collect(std::string& into, const Event& e) {
  if (e.kind == EventKind::Text || e.kind == EventKind::Code)
    into += e.text;
  else if (e.kind == EventKind::SoftBreak || e.kind == EventKind::HardBreak)
    into += ' ';
}

// The offsets of a text's line feeds, so that each record's line costs one
// binary search rather than a count from the start of the text.
class LineIndex {
 public:
  // Stores the offsets in ascending order, as the binary search needs.
  explicit LineIndex(std::string_view text) : text_(text) {
    for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
      feeds_.push_back(at);
  }
  LineSpan at(size_t offset) const {
    offset = std::min(offset, text_.size());
    auto next = std::lower_bound(feeds_.begin(), feeds_.end(), offset);
    auto before = static_cast<size_t>(next - feeds_.begin());
    size_t start = before == 0 ? 0 : feeds_[before - 1] + 1;
    size_t end = next == feeds_.end() ? text_.size() : *next;
    return {before + 1, start, end};
  }

 private:
  std::string_view text_;
  std::vector<size_t> feeds_;
};

// The span is the whole line around the offset, not the row or marker alone, so metadata anywhere
// on that line is found later.
MarkdownRecord record_at(const LineIndex& lines, size_t offset, Json fields,
                         std::optional<std::vector<std::string>> columns) {
  LineSpan span = lines.at(offset);
  MarkdownRecord r;
  r.fields = std::move(fields);
  r.columns = std::move(columns);
  r.line = span.line;
  r.start = span.start;
  r.end = span.end;
  return r;
}

// Gathers cell texts until a head or row ends, then turns them into the header or a record. The
// header must be complete before the first row, and the cells are cleared at the start of each.
core::Status read_tables(const markdown::ParsedMarkdown& parsed, const LineIndex& lines,
                         const mapping::LedgerMapping& mapping, std::vector<MarkdownRecord>& out) {
  std::vector<std::string> header;
  std::vector<std::string> cells;
  std::string cell;
  bool collecting = false;
  size_t row_start = 0;
  for (const Event& e : parsed.events) {
    if (e.kind == EventKind::Enter) {
      switch (e.element) {
        case Element::Table:
          header.clear();
          break;
        case Element::TableHead:
        case Element::TableRow:
          row_start = e.begin;
          cells.clear();
          break;
        case Element::TableCell:
          cell.clear();
          collecting = true;
          break;
        default:
          break;
      }
    } else if (e.kind == EventKind::Exit) {
      switch (e.element) {
        case Element::TableCell:
          cells.emplace_back(core::text::trim(cell));
          collecting = false;
          break;
        case Element::TableHead: {
          header.clear();
          for (const std::string& h : cells) {
            std::string field = resolve_markdown_column(h, mapping);
            // Compares resolved names, so `状态` and `进度` in one table conflict, as do two blank
            // headers. This applies to tables without a title column too.
            if (std::find(header.begin(), header.end(), field) != header.end())
              return core::fail(Error::source_conflict("duplicate Markdown ledger columns"));
            header.push_back(std::move(field));
          }
          break;
        }
        case Element::TableRow: {
          // A table without a title column is no task table, and its rows are passed over.
          if (std::find(header.begin(), header.end(), "title") == header.end()) break;
          Json fields = Json::object();
          // Stops at the shorter of the two: surplus cells are dropped, and a missing cell leaves
          // its field absent.
          for (size_t i = 0; i < header.size() && i < cells.size(); ++i)
            fields[header[i]] = markdown_cell_value(header[i], cells[i]);
          out.push_back(record_at(lines, row_start, std::move(fields), header));
          break;
        }
        default:
          break;
      }
    } else if (collecting) {
      collect(cell, e);
    }
  }
  return {};
}

// A checklist item's title is the paragraph that holds its marker; the item
// ends with its own list item, so a sub-list's text never joins the title.
core::Status read_checklists(const markdown::ParsedMarkdown& parsed, const LineIndex& lines,
                             std::vector<MarkdownRecord>& out) {
  // The checklist item being read. One at a time is enough, because a marker inside an open task
  // item is refused.
  struct OpenItem {
    size_t marker = 0;
    bool checked = false;
    std::string title;
    size_t item_depth = 0;   // open list items when the marker was met
    size_t title_depth = 0;  // depth of the paragraph that holds the marker
    bool collecting = true;
  };
  std::optional<OpenItem> open;
  size_t depth = 0;
  size_t items = 0;
  for (const Event& e : parsed.events) {
    switch (e.kind) {
      case EventKind::Enter:
        ++depth;
        if (e.element == Element::Item) ++items;
        break;
      case EventKind::Exit:
        // Compared before the depth is lowered. With document, list and item open the marker is
        // met at depth 3, so its paragraph has depth 4; leaving emphasis at depth 5 doesn't stop
        // the title, leaving the paragraph does.
        if (open && open->collecting && depth == open->title_depth) open->collecting = false;
        if (e.element == Element::Item) {
          // An item of a sub-list ends with a higher count than the one noted at the marker, so
          // only the task's own item closes the record.
          if (open && items == open->item_depth) {
            Json fields = Json::object();
            fields["title"] = std::string(core::text::trim(open->title));
            fields["status"] = open->checked ? "[x]" : "[ ]";
            out.push_back(record_at(lines, open->marker, std::move(fields), std::nullopt));
            open.reset();
          }
          if (items > 0) --items;
        }
        if (depth > 0) --depth;
        break;
      case EventKind::TaskMarker:
        // The outer task is still open here, so this marker belongs to an item nested within it.
        if (open)
          return core::fail(Error::unsupported_op("nested Markdown task lists require an explicit mapping"));
        // The marker comes just before the paragraph that holds it, one level down.
        open =
            OpenItem{.marker = e.begin, .checked = e.checked, .item_depth = items, .title_depth = depth + 1};
        break;
      default:
        // Raw HTML reaches this point as well, but collect ignores it, so a metadata comment
        // doesn't end up in the title.
        if (open && open->collecting) collect(open->title, e);
        break;
    }
  }
  return {};
}

std::vector<size_t> raw_html_offsets(const markdown::ParsedMarkdown& parsed) {
  std::vector<size_t> offsets;
  for (const Event& e : parsed.events)
    if (e.kind == EventKind::Html) offsets.push_back(e.begin);
  // Sorted because apply_metadata looks offsets up by binary search.
  std::sort(offsets.begin(), offsets.end());
  return offsets;
}

// Accepts ASCII letters, digits and underscores; the empty name is refused.
bool is_field_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Offsets of the text between the trimmed ends of [from, to) in `text`.
std::pair<size_t, size_t> trimmed_span(std::string_view text, size_t from, size_t to) {
  std::string_view inner = text.substr(from, to - from);
  std::string_view t = core::text::trim(inner);
  // Blank text gives an empty span at `from`.
  if (t.empty()) return {from, from};
  // The trimmed view points into the same text, so the distance between the two pointers is the
  // number of bytes cut from the front.
  size_t start = from + static_cast<size_t>(t.data() - inner.data());
  return {start, start + t.size()};
}

// Merges the metadata comments on the record's line into its fields and notes where each value
// stands in the text. A comment counts only if it opens and closes on that line.
core::Status apply_metadata(std::string_view text, const std::vector<size_t>& html, MarkdownRecord& record,
                            const mapping::LedgerMapping& mapping) {
  std::string_view line = text.substr(record.start, record.end - record.start);
  size_t at = line.find(kMetadataMarker);
  while (at != std::string_view::npos) {
    size_t doc_at = record.start + at;
    // The marker's characters can also occur in a code span or as escaped text. It counts when a
    // raw HTML event begins at exactly this offset; otherwise the search goes on behind it.
    if (!std::binary_search(html.begin(), html.end(), doc_at)) {
      at = line.find(kMetadataMarker, at + kMetadataMarker.size());
      continue;
    }
    size_t body = at + kMetadataMarker.size();
    size_t close = line.find("-->", body);
    if (close == std::string_view::npos)
      return core::fail(Error::invalid_input("unclosed Markdown work metadata"));
    std::string_view content = line.substr(body, close - body);
    // The first equals sign divides name and value, so the JSON itself may hold more of them.
    size_t eq = content.find('=');
    if (eq == std::string_view::npos)
      return core::fail(Error::invalid_input("Markdown work metadata requires field=JSON"));
    std::string field(core::text::trim(content.substr(0, eq)));
    if (!is_field_name(field))
      return core::fail(Error::invalid_input("invalid Markdown work metadata field"));
    // Offsets here count from the start of the text, not of the line, so they can be stored as the
    // value's span.
    auto [value_start, value_end] = trimmed_span(text, record.start + body + eq + 1, record.start + close);
    auto value = core::json::parse(text.substr(value_start, value_end - value_start));
    if (!value) return core::fail(Error::invalid_input("invalid Markdown work metadata JSON"));
    // Must come before the check of the fields: a repeated field is already among them by now, and
    // a second status would be compared with the first one's value instead of the checkbox.
    for (const MetadataSpan& earlier : record.metadata)
      if (earlier.field == field)
        return core::fail(Error::source_conflict("duplicate Markdown work metadata"));
    if (record.fields.contains(field)) {
      // A checklist item may state its status in metadata besides its box, provided both agree on
      // whether it is completed. By the built-in words, `[x]` with `完成` passes and the more
      // precise status replaces the box, while `[ ]` with `完成` is a conflict.
      if (record.columns || field != "status")
        return core::fail(Error::source_conflict("table/title and metadata declare the same field"));
      std::string said = value->is_string() ? value->get<std::string>() : std::string();
      bool completed = interpret_markdown_status(said, mapping) == core::WorkStatus::Completed;
      bool checked = record.fields["status"] == "[x]";
      if (completed != checked)
        return core::fail(Error::source_conflict("checkbox and explicit status disagree"));
    }
    record.fields[field] = std::move(*value);
    record.metadata.push_back({.field = field, .start = value_start, .end = value_end});
    // Goes on behind the closing `-->`, as a line may carry several comments.
    at = line.find(kMetadataMarker, close + 3);
  }
  return {};
}

}  // namespace

// Returns the records in line order, or an error when the text holds none. IDs are not checked for
// duplicates here; callers that need unique keys must do so themselves.
core::Result<std::vector<MarkdownRecord>> parse_markdown_records(std::string_view text,
                                                                 const mapping::LedgerMapping& mapping) {
  // Tables need a pipe: without one the table extension changes nothing, so
  // one parse with task lists serves all three readings.
  bool pipes = text.find('|') != std::string_view::npos;
  markdown::ParsedMarkdown tasks = markdown::parse_markdown(text, {.task_lists = true});
  // With pipes in the text, raw HTML is looked up in a parse that has both extensions on, so that
  // comments in table cells and in checklist items are found by one list of offsets.
  std::vector<size_t> html =
      pipes ? raw_html_offsets(markdown::parse_markdown(text, {.tables = true, .task_lists = true}))
            : raw_html_offsets(tasks);
  std::vector<MarkdownRecord> records;
  LineIndex lines(text);
  if (pipes) KIV_TRY(read_tables(markdown::parse_markdown(text, {.tables = true}), lines, mapping, records));
  KIV_TRY(read_checklists(tasks, lines, records));
  if (records.empty())
    return core::fail(Error::invalid_input("no supported task table or checklist in Markdown ledger"));
  // Runs once both readings have succeeded, so table rows and checklist items follow the same
  // metadata rules.
  for (MarkdownRecord& r : records) KIV_TRY(apply_metadata(text, html, r, mapping));
  // Tables were read before checklists, so this step restores the order of the document. Records
  // on the same line keep the order in which they were read.
  std::stable_sort(records.begin(), records.end(),
                   [](const MarkdownRecord& a, const MarkdownRecord& b) { return a.line < b.line; });
  return records;
}

// For callers that hold the source's spec rather than a mapping; an invalid mapping fails before
// the text is read.
core::Result<std::vector<MarkdownRecord>> parse_markdown_records(std::string_view text,
                                                                 const manifest::SourceSpec& spec) {
  KIV_TRY_ASSIGN(mapping::LedgerMapping mapping, mapping::parse_ledger_mapping(spec.adapter, spec.options));
  return parse_markdown_records(text, mapping);
}

// The ledger's own mapping comes first and ignores ASCII case, then the built-in headers, which
// must match exactly. Any other header names its field itself, so `tags` works as it stands, but
// an unmapped `Title` is not the `title` column that read_tables looks for.
std::string resolve_markdown_column(std::string_view header, const mapping::LedgerMapping& mapping) {
  std::string_view h = core::text::trim(header);
  for (const auto& [canonical, column] : mapping.field_map)
    if (core::text::equal_ignoring_ascii_case(column, h)) return canonical;
  for (const BuiltinColumn& b : kBuiltinColumns)
    if (b.header == h) return std::string(b.field);
  return std::string(h);
}

Json markdown_cell_value(std::string_view field, std::string_view cell) {
  if (std::find(std::begin(kStructuredFields), std::end(kStructuredFields), field) !=
      std::end(kStructuredFields)) {
    // Text that is no JSON stays text: under `tags`, `["t"]` becomes an array and `a, b` a string
    // for a later step to split. Outside the structured fields even `3` stays the text `3`.
    auto parsed = core::json::parse(cell);
    if (parsed) return std::move(*parsed);
  }
  return std::string(core::text::trim(cell));
}

// The mapping may give a built-in word another meaning because it is asked first. Unknown is a
// normal answer here, not an error.
core::WorkStatus interpret_markdown_status(std::string_view text, const mapping::LedgerMapping& mapping) {
  if (auto status = mapping::canonical_status_of(mapping, text)) return *status;
  std::string_view t = core::text::trim(text);
  for (const BuiltinStatus& b : kBuiltinStatuses)
    if (b.word == t) return b.status;
  return core::WorkStatus::Unknown;
}

// A title is required even when there is an ID. Without an ID the key is the hash of the title, so
// it stays the same as long as the title does and changes with any edit to it. An ID is returned
// as written, without trimming.
core::Result<std::string> markdown_record_key(const MarkdownRecord& record) {
  auto title = record.fields.find("title");
  if (title == record.fields.end() || !title->is_string() ||
      core::text::is_blank(title->get_ref<const std::string&>()))
    return core::fail(Error::invalid_input("Markdown task title is empty"));
  auto id = record.fields.find("id");
  if (id != record.fields.end() && id->is_string() &&
      !core::text::is_blank(id->get_ref<const std::string&>()))
    return id->get<std::string>();
  return "md-" + core::hash::sha256_hex(title->get_ref<const std::string&>());
}

// Scans the whole text for line feeds on each call; for many offsets in one text a LineIndex built
// once is cheaper.
LineSpan line_span_at(std::string_view text, size_t offset) {
  return LineIndex(text).at(offset);
}

core::Result<std::string> visible_markdown_text(const Json& value) {
  // A string is shown without its JSON quotes, any other value as compact JSON.
  std::string plain = value.is_string() ? value.get<std::string>() : core::json::compact(value);
  // A table row or checklist title fills one line, so a line break would cut the record apart.
  if (plain.find_first_of("\r\n") != std::string::npos)
    return core::fail(Error::mutation_unsupported("visible Markdown cells/titles require a single line"));
  std::string out;
  out.reserve(plain.size());
  for (char c : plain) {
    // A backslash makes Markdown read these characters literally: `a|b*` is written as `a\|b\*`.
    if (std::string_view("\\|`*_[]<>#!").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Numbers are written raw: no JSON number can hold "--" or ">", so a negative
// number or exponent can never close the comment, while an escaped `-` outside
// a string would no longer read as JSON.
core::Result<std::string> metadata_value_text(const Json& value) {
  // Compact JSON holds no raw line breaks, so the value fits on the record's line.
  std::string compact = core::json::compact(value);
  std::string out;
  out.reserve(compact.size());
  bool in_string = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    // Copies an escape as a pair, so that `\"` is not taken for the end of the string.
    if (c == '\\') {
      out += c;
      if (i + 1 < compact.size()) out += compact[++i];
      continue;
    }
    switch (c) {
      case '"':
        in_string = false;
        out += c;
        break;
      // An escaped pipe can't split the cell when the comment stands in a table row.
      case '|':
        out += "\\u007c";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '-':
        out += "\\u002d";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Gives the span between each pair of neighbouring pipes as offsets into the text, with the
// padding blanks included. The row `| a | b |` starting at 10 has pipes at 10, 14 and 18, which
// gives 11 to 14 and 15 to 18.
core::Result<std::vector<CellSpan>> table_row_cell_spans(std::string_view text, size_t line_start,
                                                         size_t line_end) {
  std::string_view line = text.substr(line_start, line_end - line_start);
  std::string_view trimmed = core::text::trim(line);
  if (trimmed.empty() || trimmed.front() != '|' || trimmed.back() != '|')
    return core::fail(
        Error::mutation_unsupported("table writes require explicit outer pipes and a single unindented row"));
  // Refuses a row with anything trimmed from its front. This also makes the index into the trimmed
  // line equal to the one into the line itself, which the offsets below rely on.
  if (trimmed.data() != line.data())
    return core::fail(Error::mutation_unsupported("nested table writes require manual editing"));
  std::vector<size_t> pipes;
  bool escaping = false;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    if (c == '|' && !escaping) pipes.push_back(line_start + i);
    // A backslash escapes the next character unless it is escaped itself, so the pipe in `\|` is
    // content and the one in `\\|` is a border.
    escaping = c == '\\' && !escaping;
  }
  std::vector<CellSpan> cells;
  for (size_t i = 0; i + 1 < pipes.size(); ++i) cells.push_back({pipes[i] + 1, pipes[i + 1]});
  return cells;
}

std::string work_item_pointer(std::string_view key) {
  return yaml::entry_pointer("work_items", key);
}

namespace {
// Compares the ID as written. A record without one doesn't match, even if the key is the one
// derived from its title.
bool has_id(const MarkdownRecord& r, std::string_view key) {
  auto id = r.fields.find("id");
  return id != r.fields.end() && id->is_string() && id->get_ref<const std::string&>() == key;
}
}  // namespace

// The result points into the vector and holds until that changes; it is null when no record has
// the ID.
const MarkdownRecord* find_first_markdown_record(const std::vector<MarkdownRecord>& records,
                                                 std::string_view key) {
  for (const MarkdownRecord& r : records)
    if (has_id(r, key)) return &r;
  return nullptr;
}

// Returns copies of all matches, so a caller can tell an ambiguous ID, with two or more records,
// from a missing one.
std::vector<MarkdownRecord> markdown_records_with_id(const std::vector<MarkdownRecord>& records,
                                                     std::string_view key) {
  std::vector<MarkdownRecord> out;
  for (const MarkdownRecord& r : records)
    if (has_id(r, key)) out.push_back(r);
  return out;
}

}  // namespace kiv::source::markdown_records
