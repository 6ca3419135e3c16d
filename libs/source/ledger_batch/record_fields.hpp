// Setting canonical fields on one existing work record of a ledger text, in the source's own field
// names and status spellings, and proving by reading the result back that nothing else changed.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/yaml/document_reads.hpp"

namespace kiv::source::ledger_batch {

// Canonical field name to new value, handled in byte order of the names.
using RecordFieldValues = std::map<std::string, core::Json>;

// The adapter whose records are edited in Markdown rather than YAML.
inline constexpr std::string_view kMarkdownLedgerAdapter = "markdown-ledger-v1";

// The value an RFC 6901 pointer names in `document`, or null when it names nothing. List items
// are addressed by a decimal index without sign or leading zero.
const core::Json* resolve_record_pointer(const core::Json& document, std::string_view pointer);
core::Json* resolve_record_pointer(core::Json& document, std::string_view pointer);

// Whether `value` equals `document` with the node that `pointer` names (which must name one)
// replaced by `replacement`, compared where they stand: nothing is copied.
bool equals_with_replacement(const core::Json& value, const core::Json& document, std::string_view pointer,
                             const core::Json& replacement);

// The record's current value as the source holds it: a YAML record's node with the source's field
// names, or a Markdown record's fields. A YAML text is read through `reads` when given.
core::Result<core::Json> read_record_value(const locator::SourceSnapshot& snapshot,
                                           const manifest::SourceSpec& spec, const core::WorkItem& record,
                                           yaml::DocumentReads* reads = nullptr);

// The whole new text (the old one when every field already holds its value). Writes nothing. The
// YAML texts are read and indexed through `reads` when given.
core::Result<std::string> apply_record_fields(const locator::SourceSnapshot& snapshot,
                                              const manifest::SourceSpec& spec, const core::WorkItem& record,
                                              const RecordFieldValues& fields,
                                              yaml::DocumentReads* reads = nullptr);

}  // namespace kiv::source::ledger_batch
