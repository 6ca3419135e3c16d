#include "source/yaml/record_insertion.hpp"

#include "source/yaml/document_index.hpp"
#include "source/yaml/value_text.hpp"

namespace kiv::source::yaml {
namespace {

using core::Error;
using core::Json;

core::Result<std::string> block_field_lines(const RecordFields& fields, size_t column, bool dash,
                                            std::string_view eol) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : fields) {
    out.append(column, ' ');
    if (dash) out += first ? "- " : "  ";
    KIV_TRY_ASSIGN(std::string name_text, write_yaml_string(Json(name)));
    KIV_TRY_ASSIGN(std::string value_text, write_yaml_string(value));
    out += name_text;
    out += ": ";
    out += value_text;
    out += eol;
    first = false;
  }
  return out;
}

// Where a new block entry goes after a collection ending at `end`, and the line ending it needs
// in front when the text's last line has none.
std::pair<size_t, std::string> block_insertion_point(std::string_view text, size_t end,
                                                     std::string_view eol) {
  size_t point = (end > 0 && text[end - 1] == '\n') ? end : next_line_start(text, end);
  std::string prefix = (point > 0 && text[point - 1] == '\n') ? std::string() : std::string(eol);
  return {point, prefix};
}

std::string spliced(std::string_view text, size_t at, std::string_view insert) {
  std::string out;
  out.reserve(text.size() + insert.size());
  out.append(text.substr(0, at));
  out.append(insert);
  out.append(text.substr(at));
  return out;
}

}  // namespace

core::Result<std::string> insert_ledger_record(std::string_view text, std::string_view key,
                                               const RecordFields& fields) {
  KIV_TRY_ASSIGN(YamlDocument document, parse_single_document(text));
  return insert_ledger_record(document, text, key, fields);
}

core::Result<std::string> insert_ledger_record(const YamlDocument& document, std::string_view text,
                                               std::string_view key, const RecordFields& fields) {
  const YamlNode& root = document.root();
  if (root.kind != YamlNodeKind::Mapping)
    return std::unexpected(Error::mutation_unsupported("work creation needs a mapping document"));
  const YamlNode* items = root.find("work_items");
  if (!items)
    return std::unexpected(
        Error::mutation_unsupported("register a YAML ledger with an explicit work_items list or map"));
  const std::string_view eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  Json record = Json::object();
  for (const auto& [name, value] : fields) record[name] = value;

  switch (items->kind) {
    case YamlNodeKind::Scalar:
      return std::unexpected(Error::mutation_unsupported("work_items must be an explicit list or keyed map"));
    case YamlNodeKind::Sequence: {
      if (items->flow) {
        KIV_TRY_ASSIGN(std::string object_text, write_yaml_string(record));
        std::string insert = items->items().empty() ? object_text : ", " + object_text;
        return spliced(text, items->end - 1, insert);
      }
      if (items->items().empty())
        return std::unexpected(
            Error::mutation_unsupported("empty block sequences require explicit [] syntax"));
      size_t first = items->items().front().start;
      size_t last_feed = first == 0 ? std::string_view::npos : text.rfind('\n', first - 1);
      size_t line_begin = last_feed == std::string_view::npos ? 0 : last_feed + 1;
      std::string_view line = text.substr(line_begin, next_line_start(text, line_begin) - line_begin);
      size_t dash = line.find('-');
      if (dash == std::string_view::npos)
        return std::unexpected(Error::mutation_unsupported("could not locate the ledger list indentation"));
      for (size_t i = 0; i < dash; ++i)
        if (line[i] != ' ' && line[i] != '\t')
          return std::unexpected(Error::mutation_unsupported("unsupported compact ledger nesting"));
      size_t column = column_of(text, line_begin + dash);
      auto [point, prefix] = block_insertion_point(text, items->end, eol);
      KIV_TRY_ASSIGN(std::string lines, block_field_lines(fields, column, true, eol));
      return spliced(text, point, prefix + lines);
    }
    case YamlNodeKind::Mapping: {
      KIV_TRY_ASSIGN(std::string key_text, write_yaml_string(Json(std::string(key))));
      if (items->flow) {
        KIV_TRY_ASSIGN(std::string object_text, write_yaml_string(record));
        std::string insert = (items->entries().empty() ? "" : ", ") + key_text + ": " + object_text;
        return spliced(text, items->end - 1, insert);
      }
      auto [point, prefix] = block_insertion_point(text, items->end, eol);
      std::string insert = prefix + std::string(items->column, ' ') + key_text + ":" + std::string(eol);
      KIV_TRY_ASSIGN(std::string lines, block_field_lines(fields, items->column + 2, false, eol));
      return spliced(text, point, insert + lines);
    }
  }
  return std::unexpected(Error::mutation_unsupported("work_items must be an explicit list or keyed map"));
}

}  // namespace kiv::source::yaml
