// The writer of Markdown ledgers: appending a new task and changing fields of one task in place.
// Every operation works on a text already read, leaves all bytes outside its edited spans as they
// were, and reads its result back, refusing it unless exactly the intended fields changed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/manifest/manifest.hpp"
#include "source/markdown_records/markdown_records.hpp"

namespace kiv::source::editing {

// Read cap of the Markdown adapters, and so the largest text a Markdown edit may write.
inline constexpr size_t kMarkdownEditCap = 2097152;
// Read cap of the YAML adapters.
inline constexpr size_t kYamlEditCap = 4194304;

// The guard every preparer applies to a text it is about to write: InvalidInput
// "source exceeds {cap} byte read cap" for a longer text, else the secret rejection.
core::Status reject_secret_edit_text(std::string_view text, size_t cap);

// The one record whose explicit `id` is `id`; none or several give MutationUnsupported.
core::Result<markdown_records::MarkdownRecord> find_markdown_record(std::string_view text,
                                                                    const manifest::SourceSpec& spec,
                                                                    std::string_view id);

// The byte range of the editable text inside text[start, end): up to the first `kiv:` metadata
// comment, trimmed of white space. Any other HTML comment in the range refuses the edit.
core::Result<std::pair<size_t, size_t>> editable_text_span(std::string_view text, size_t start, size_t end);

// The text with a new draft task `id` titled `title` after the last record of the ledger's one
// table or contiguous top-level checklist.
core::Result<std::string> create_markdown_task(std::string_view text, const manifest::SourceSpec& spec,
                                               std::string_view id, std::string_view title);

// The text with the fields of `changes` (a JSON object) set on task `id`. Unchanged fields
// produce no edit; a checklist item's checkbox follows its status.
core::Result<std::string> edit_markdown_task(std::string_view text, const manifest::SourceSpec& spec,
                                             std::string_view id, const core::Json& changes);

}  // namespace kiv::source::editing
