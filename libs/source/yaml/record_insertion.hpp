// Appending one new work record to a YAML ledger's `work_items` collection, in the collection's
// own layout and indentation, leaving every other byte of the text as it was.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/yaml/document_index.hpp"

namespace kiv::source::yaml {

// Field name and value, in the order the block layouts write them.
using RecordFields = std::vector<std::pair<std::string, core::Json>>;

// The whole new text; `key` names the record in a keyed map and is unused for lists. Layouts that
// cannot be extended with certainty are refused with MutationUnsupported.
core::Result<std::string> insert_ledger_record(std::string_view text, std::string_view key,
                                               const RecordFields& fields);

// The same on `document`, the index of `text`.
core::Result<std::string> insert_ledger_record(const YamlDocument& document, std::string_view text,
                                               std::string_view key, const RecordFields& fields);

}  // namespace kiv::source::yaml
