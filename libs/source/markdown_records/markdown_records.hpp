// The work records of a Markdown ledger: rows of tables that have a `title`
// column and checklist items, each with its fields, its line and the byte
// spans of its `<!-- kiv:field=JSON -->` metadata comments; and the small
// conversions that every reader and writer of such a ledger must agree on
// (column names, status words, record keys, cell and comment text forms, the
// cells of a row line, a work item's pointer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "core/ledger.hpp"
#include "source/manifest/manifest.hpp"
#include "source/mapping/ledger_mapping.hpp"

namespace kiv::source::markdown_records {

// Where the JSON value of one accepted metadata comment stands in the document.
struct MetadataSpan {
  std::string field;
  size_t start = 0;  // first byte of the trimmed value text
  size_t end = 0;    // one past its last byte
  bool operator==(const MetadataSpan&) const = default;
};

struct MarkdownRecord {
  core::Json fields = core::Json::object();  // field name to value, ordered by name
  std::optional<std::vector<std::string>>
      columns;  // a table row's resolved header; absent for a checklist item
  std::vector<MetadataSpan> metadata;
  uint64_t line = 1;
  size_t start = 0;  // first byte of the record's line
  size_t end = 0;    // its line feed, or the text's length on the last line
};

struct LineSpan {
  uint64_t line = 1;
  size_t start = 0;
  size_t end = 0;
  bool operator==(const LineSpan&) const = default;
};

// The records of a Markdown ledger text, ordered by line, read under the
// source's mapping. Fails when the document holds none, or with the first
// malformed table head, nested task list or metadata comment.
core::Result<std::vector<MarkdownRecord>> parse_markdown_records(std::string_view text,
                                                                 const mapping::LedgerMapping& mapping);
core::Result<std::vector<MarkdownRecord>> parse_markdown_records(std::string_view text,
                                                                 const manifest::SourceSpec& spec);

std::string resolve_markdown_column(std::string_view header, const mapping::LedgerMapping& mapping);
core::Json markdown_cell_value(std::string_view field, std::string_view cell);
core::WorkStatus interpret_markdown_status(std::string_view text, const mapping::LedgerMapping& mapping);
core::Result<std::string> markdown_record_key(const MarkdownRecord& record);
LineSpan line_span_at(std::string_view text, size_t offset);

// Writer forms: the text of a visible cell or checklist title, and the text
// after `field=` in a metadata comment.
core::Result<std::string> visible_markdown_text(const core::Json& value);
core::Result<std::string> metadata_value_text(const core::Json& value);

struct CellSpan {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const CellSpan&) const = default;
};
// The cells of the table row line text[line_start, line_end), blanks around
// each cell's text included, as document offsets.
core::Result<std::vector<CellSpan>> table_row_cell_spans(std::string_view text, size_t line_start,
                                                         size_t line_end);

std::string work_item_pointer(std::string_view key);

// The records whose explicit `id` equals a key: the first one, and all of them.
const MarkdownRecord* find_first_markdown_record(const std::vector<MarkdownRecord>& records,
                                                 std::string_view key);
std::vector<MarkdownRecord> markdown_records_with_id(const std::vector<MarkdownRecord>& records,
                                                     std::string_view key);

}  // namespace kiv::source::markdown_records
