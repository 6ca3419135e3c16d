// The text forms in which the YAML edit engine writes values, each chosen so that the YAML
// reader reads it back as exactly the value written.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/yaml/document_index.hpp"

namespace kiv::source::yaml {

// Compact JSON (keys in byte order), which is YAML flow text, with every character that YAML
// would not read back raw escaped as \uXXXX: U+0085, U+2028 and U+2029, which YAML reads as
// line breaks, and DEL, the other C1 controls, U+FFFE and U+FFFF, which YAML refuses. A value
// that the JSON writer cannot write is a Json error.
core::Result<std::string> write_yaml_string(const core::Json& value);

// The text that replaces the span of `old` in `old_text` for `value`, keeping the old scalar's
// style when that style can carry the value without loss and falling back to
// write_yaml_string otherwise; refusals are MutationUnsupported. `line_ending` is "\r\n" or
// "\n".
core::Result<std::string> scalar_replacement_text(const core::Json& value, const YamlNode& old,
                                                  std::string_view old_text, std::string_view line_ending);

// Whether some line of `text` (lines split at line feeds; a carriage return before one is not
// part of the line) has white space at its beginning or its end. Empty lines do not count.
bool has_edge_whitespace(std::string_view text);

}  // namespace kiv::source::yaml
