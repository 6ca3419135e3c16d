// Setting fields of one record of a YAML ledger in place: existing values are replaced in their
// written style where possible, missing fields are added as `"key": <json>` lines, and every
// other byte of the text stays as it was. Records are addressed by record pointers: "" for the
// root, otherwise "/"-separated segments in which "~1" stands for "/" and "~0" for "~".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/yaml/document_index.hpp"

namespace kiv::source::yaml {

// Field name to new value; std::map keeps the byte order in which fields are processed.
using FieldEdits = std::map<std::string, core::Json>;

// One planned change of the old text: [start, end) becomes `text`.
struct TextReplacement {
  size_t start = 0;
  size_t end = 0;
  std::string text;
};

// The whole new text with `edits` set on the mapping that `pointer` addresses. Writes nothing
// and does not read the result back.
core::Result<std::string> apply_yaml_edits(std::string_view text, std::string_view pointer,
                                           const FieldEdits& edits);

// The same on `document`, the index of `text`.
core::Result<std::string> apply_yaml_edits(const YamlDocument& document, std::string_view text,
                                           std::string_view pointer, const FieldEdits& edits);

// 1-based line and character column at which the addressed node starts.
struct RecordLocation {
  uint64_t line = 1;
  uint64_t column = 1;
  friend bool operator==(const RecordLocation&, const RecordLocation&) = default;
};

// Where the addressed node starts; nothing when the text is refused or the pointer addresses
// nothing.
std::optional<RecordLocation> locate_record_pointer(std::string_view text, std::string_view pointer);

// "/" + escaped collection + "/" + escaped key ("~" to "~0", then "/" to "~1").
std::string entry_pointer(std::string_view collection, std::string_view key);

// The inverse of one record pointer segment (core::text::escape_pointer_segment): "~1" read as "/", then
// "~0" as "~".
std::string unescape_pointer_segment(std::string_view segment);

}  // namespace kiv::source::yaml
