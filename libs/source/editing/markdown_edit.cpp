#include "source/editing/markdown_edit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/secrets/rejection.hpp"
#include "core/text.hpp"
#include "source/mapping/ledger_mapping.hpp"
#include "source/markdown/markdown.hpp"
#include "source/markdown/sections.hpp"

namespace kiv::source::editing {
namespace {

using core::Error;
using core::Json;
using markdown_records::MarkdownRecord;

constexpr std::string_view kAmbiguousCreation =
    "creation requires one unambiguous table or contiguous checklist; select a separate source for another "
    "group";

struct TextEdit {
  size_t start = 0;
  size_t end = 0;
  std::string text;
};

std::string_view newline_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

const MarkdownRecord* only_record_with_id(const std::vector<MarkdownRecord>& records, std::string_view id,
                                          size_t* index) {
  const MarkdownRecord* found = nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    auto it = records[i].fields.find("id");
    if (it == records[i].fields.end() || !it->is_string() || it->get_ref<const std::string&>() != id)
      continue;
    if (found) return nullptr;
    found = &records[i];
    if (index) *index = i;
  }
  return found;
}

core::Error no_stable_id() {
  return Error::mutation_unsupported(
      "Markdown writes require one explicit stable ID; add an ID before editing");
}

bool same_fields(const std::vector<MarkdownRecord>& records, const std::vector<Json>& expected) {
  if (records.size() != expected.size()) return false;
  for (size_t i = 0; i < records.size(); ++i)
    if (!core::json::json_equal(records[i].fields, expected[i])) return false;
  return true;
}

size_t count_tables(std::string_view text) {
  if (text.find('|') == std::string_view::npos) return 0;
  auto parsed = markdown::parse_markdown(text, {.tables = true});
  return static_cast<size_t>(std::count_if(parsed.events.begin(), parsed.events.end(), [](const auto& e) {
    return e.kind == markdown::EventKind::Enter && e.element == markdown::Element::Table;
  }));
}

bool is_list_marker(char c) {
  return c == '-' || c == '*' || c == '+';
}

core::Result<std::string> table_row_line(std::string_view text, const MarkdownRecord& last,
                                         const manifest::SourceSpec& spec, std::string_view id,
                                         std::string_view title, std::string_view eol) {
  const auto& columns = *last.columns;
  auto has = [&](std::string_view name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
  };
  if (!has("id") || !has("status"))
    return std::unexpected(
        Error::mutation_unsupported("table creation needs explicit id, title and status columns"));
  KIV_TRY(markdown_records::table_row_cell_spans(text, last.start, last.end));
  KIV_TRY_ASSIGN(auto mapping, mapping::parse_ledger_mapping(spec.adapter, spec.options));
  KIV_TRY_ASSIGN(Json draft,
                 mapping::resolve_status_spelling(mapping, "status", Json("draft"), Json::object()));
  std::string line = "| ";
  for (size_t i = 0; i < columns.size(); ++i) {
    Json value = columns[i] == "id"       ? Json(std::string(id))
                 : columns[i] == "title"  ? Json(std::string(title))
                 : columns[i] == "status" ? draft
                                          : Json("");
    KIV_TRY_ASSIGN(std::string cell, markdown_records::visible_markdown_text(value));
    if (i > 0) line += " | ";
    line += cell;
  }
  line += " |";
  line += eol;
  return line;
}

core::Result<std::string> checklist_line(std::string_view text, const std::vector<MarkdownRecord>& records,
                                         std::string_view id, std::string_view title, std::string_view eol) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].columns || (i > 0 && records[i].line > records[i - 1].line + 2))
      return std::unexpected(Error::mutation_unsupported(std::string(kAmbiguousCreation)));
  }
  const MarkdownRecord& last = records.back();
  if (last.start >= text.size() || !is_list_marker(text[last.start]))
    return std::unexpected(Error::mutation_unsupported("creation requires a top-level checklist"));
  KIV_TRY_ASSIGN(std::string title_text, markdown_records::visible_markdown_text(Json(std::string(title))));
  KIV_TRY_ASSIGN(std::string id_text, markdown_records::metadata_value_text(Json(std::string(id))));
  return fmt::format("{} [ ] {} <!-- kiv:id={} --> <!-- kiv:status=\"draft\" -->{}", text[last.start],
                     title_text, id_text, eol);
}

// The replacement of a visible range: a code span keeps its backquotes and takes text only.
core::Result<std::string> range_replacement(std::string_view range, const Json& value) {
  if (range.size() >= 2 && range.front() == '`' && range.back() == '`') {
    if (!value.is_string())
      return std::unexpected(Error::mutation_unsupported("code-styled cells require text"));
    const auto& s = value.get_ref<const std::string&>();
    if (s.find_first_of("\n\r`") != std::string::npos)
      return std::unexpected(Error::mutation_unsupported("replacement cannot preserve this code span"));
    std::string out = "`";
    for (char c : s) {
      if (c == '|') out += '\\';
      out += c;
    }
    out += '`';
    return out;
  }
  return markdown_records::visible_markdown_text(value);
}

size_t content_end(std::string_view text, size_t start, size_t end) {
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                         text[end - 1] == '\f' || text[end - 1] == '\v'))
    --end;
  return end;
}

core::Result<std::string> apply_edits(std::string_view text, std::vector<TextEdit> edits) {
  std::sort(edits.begin(), edits.end(), [](const TextEdit& a, const TextEdit& b) {
    return a.start != b.start ? a.start > b.start : a.end > b.end;
  });
  std::string out(text);
  size_t limit = text.size();
  for (const auto& e : edits) {
    if (e.end > limit) return std::unexpected(Error::mutation_unsupported("overlapping Markdown edit spans"));
    out.replace(e.start, e.end - e.start, e.text);
    limit = e.start;
  }
  return out;
}

}  // namespace

core::Status reject_secret_edit_text(std::string_view text, size_t cap) {
  if (text.size() > cap)
    return std::unexpected(Error::invalid_input(fmt::format("source exceeds {} byte read cap", cap)));
  return core::secrets::reject_secret_text(text);
}

core::Result<MarkdownRecord> find_markdown_record(std::string_view text, const manifest::SourceSpec& spec,
                                                  std::string_view id) {
  KIV_TRY_ASSIGN(auto records, markdown_records::parse_markdown_records(text, spec));
  const MarkdownRecord* found = only_record_with_id(records, id, nullptr);
  if (!found) return std::unexpected(no_stable_id());
  return *found;
}

core::Result<std::pair<size_t, size_t>> editable_text_span(std::string_view text, size_t start, size_t end) {
  std::string_view range = text.substr(start, end - start);
  size_t stop = end;
  if (size_t comment = range.find("<!--"); comment != std::string_view::npos) {
    if (!range.substr(comment).starts_with("<!-- kiv:"))
      return std::unexpected(
          Error::mutation_unsupported("editing this field would discard an unrelated HTML comment"));
    stop = start + comment;
  }
  std::string_view editable = text.substr(start, stop - start);
  if (core::text::is_blank(editable)) return std::pair{stop, stop};
  std::string_view trimmed = core::text::trim(editable);
  size_t from = start + static_cast<size_t>(trimmed.data() - editable.data());
  return std::pair{from, from + trimmed.size()};
}

core::Result<std::string> create_markdown_task(std::string_view text, const manifest::SourceSpec& spec,
                                               std::string_view id, std::string_view title) {
  KIV_TRY_ASSIGN(auto records, markdown_records::parse_markdown_records(text, spec));
  for (const auto& record : records) {
    auto key = markdown_records::markdown_record_key(record);
    if (key && *key == id) return std::unexpected(Error::source_conflict("new Markdown ID already exists"));
  }
  const std::string_view eol = newline_of(text);
  size_t tables = count_tables(text);
  std::string line;
  if (tables == 1) {
    if (std::any_of(records.begin(), records.end(), [](const auto& r) { return !r.columns; }))
      return std::unexpected(Error::mutation_unsupported(std::string(kAmbiguousCreation)));
    KIV_TRY_ASSIGN(line, table_row_line(text, records.back(), spec, id, title, eol));
  } else if (tables > 1) {
    return std::unexpected(Error::mutation_unsupported(std::string(kAmbiguousCreation)));
  } else {
    KIV_TRY_ASSIGN(line, checklist_line(text, records, id, title, eol));
  }

  size_t at = records.back().end;
  if (at < text.size() && text[at] == '\n') ++at;
  std::string insert = (at != 0 && text[at - 1] != '\n') ? std::string(eol) + line : line;
  std::string out(text);
  out.insert(at, insert);

  KIV_TRY_ASSIGN(auto reread, markdown_records::parse_markdown_records(out, spec));
  bool kept = reread.size() == records.size() + 1;
  for (size_t i = 0; kept && i < records.size(); ++i)
    kept = core::json::json_equal(reread[i].fields, records[i].fields);
  if (!kept)
    return std::unexpected(Error::mutation_unsupported("creation would change previous Markdown records"));
  return out;
}

core::Result<std::string> edit_markdown_task(std::string_view text, const manifest::SourceSpec& spec,
                                             std::string_view id, const Json& changes) {
  KIV_TRY_ASSIGN(auto records, markdown_records::parse_markdown_records(text, spec));
  size_t target = 0;
  const MarkdownRecord* found = only_record_with_id(records, id, &target);
  if (!found) return std::unexpected(no_stable_id());
  const MarkdownRecord& record = *found;
  std::vector<Json> expected;
  for (const auto& r : records) expected.push_back(r.fields);

  // The places of the record: its title range, where new metadata goes, and per-column cells.
  std::pair<size_t, size_t> title_range;
  size_t insertion = 0;
  std::vector<std::pair<std::string, markdown_records::CellSpan>> cells;
  const bool checklist = !record.columns;
  if (checklist) {
    std::string_view line = text.substr(record.start, record.end - record.start);
    bool task_line = line.size() >= 6 && is_list_marker(line[0]) && line[1] == ' ' && line[2] == '[' &&
                     (line[3] == ' ' || line[3] == 'x' || line[3] == 'X') && line[4] == ']' && line[5] == ' ';
    if (!task_line)
      return std::unexpected(
          Error::mutation_unsupported("checklist writes require one top-level single-line task"));
    KIV_TRY_ASSIGN(title_range, editable_text_span(text, record.start + 6, record.end));
    std::string plain =
        markdown::markdown_plain_text(text.substr(title_range.first, title_range.second - title_range.first));
    auto title = record.fields.find("title");
    if (title == record.fields.end() || !title->is_string() ||
        std::string(core::text::trim(plain)) != title->get_ref<const std::string&>())
      return std::unexpected(
          Error::mutation_unsupported("multiline or complex checklist title requires manual editing"));
    insertion = content_end(text, record.start, record.end);
  } else {
    KIV_TRY_ASSIGN(auto spans, markdown_records::table_row_cell_spans(text, record.start, record.end));
    if (spans.size() != record.columns->size())
      return std::unexpected(Error::mutation_unsupported("unequal table cells require manual editing"));
    for (size_t i = 0; i < spans.size(); ++i) cells.emplace_back((*record.columns)[i], spans[i]);
    auto title_cell =
        std::find_if(cells.begin(), cells.end(), [](const auto& c) { return c.first == "title"; });
    if (title_cell == cells.end())
      return std::unexpected(Error::mutation_unsupported("unequal table cells require manual editing"));
    KIV_TRY_ASSIGN(title_range, editable_text_span(text, title_cell->second.start, title_cell->second.end));
    std::string_view cell =
        text.substr(title_cell->second.start, title_cell->second.end - title_cell->second.start);
    std::string_view trimmed = core::text::trim(cell);
    insertion =
        core::text::is_blank(cell)
            ? title_cell->second.end
            : title_cell->second.start + static_cast<size_t>(trimmed.data() - cell.data()) + trimmed.size();
  }

  std::vector<TextEdit> edits;
  std::string pending;
  auto replace_range = [&](std::pair<size_t, size_t> range, const Json& value) -> core::Status {
    KIV_TRY_ASSIGN(std::string replacement,
                   range_replacement(text.substr(range.first, range.second - range.first), value));
    edits.push_back({range.first, range.second, std::move(replacement)});
    return {};
  };
  if (changes.is_object()) {
    for (const auto& [name, value] : changes.items()) {
      auto current = record.fields.find(name);
      if (current != record.fields.end() && core::json::json_equal(*current, value)) continue;
      expected[target][name] = value;
      auto span = std::find_if(record.metadata.begin(), record.metadata.end(),
                               [&](const auto& m) { return m.field == name; });
      auto cell = std::find_if(cells.begin(), cells.end(), [&](const auto& c) { return c.first == name; });
      if (span != record.metadata.end()) {
        KIV_TRY_ASSIGN(std::string value_text, markdown_records::metadata_value_text(value));
        edits.push_back({span->start, span->end, std::move(value_text)});
      } else if (name == "title") {
        KIV_TRY(replace_range(title_range, value));
      } else if (cell != cells.end()) {
        KIV_TRY_ASSIGN(auto range, editable_text_span(text, cell->second.start, cell->second.end));
        KIV_TRY(replace_range(range, value));
      } else {
        KIV_TRY_ASSIGN(std::string value_text, markdown_records::metadata_value_text(value));
        pending += fmt::format(" <!-- kiv:{}={} -->", name, value_text);
      }
      if (name == "status" && checklist) {
        KIV_TRY_ASSIGN(auto mapping, mapping::parse_ledger_mapping(spec.adapter, spec.options));
        std::string said = value.is_string() ? value.get<std::string>() : std::string();
        bool completed =
            markdown_records::interpret_markdown_status(said, mapping) == core::WorkStatus::Completed;
        edits.push_back({record.start + 3, record.start + 4, completed ? "x" : " "});
      }
    }
  }
  if (!pending.empty()) edits.push_back({insertion, insertion, std::move(pending)});
  KIV_TRY_ASSIGN(std::string out, apply_edits(text, std::move(edits)));

  KIV_TRY_ASSIGN(auto reread, markdown_records::parse_markdown_records(out, spec));
  if (!same_fields(reread, expected))
    return std::unexpected(
        Error::mutation_unsupported("Markdown edit would change other declared fields or rows"));
  return out;
}

}  // namespace kiv::source::editing
