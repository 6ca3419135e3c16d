// Decision records ("ADR" documents): one decision per Markdown document of a
// registered decisions folder, read from an optional YAML metadata block at
// the top and from header field lines ("Status: accepted", "- **日期**: …")
// of the first heading section; then, where those leave it out, the status
// from the first line under a Status heading. The statement is the decision
// field, else the text under a Decision heading or MADR's Decision Outcome,
// else the paragraph under the title past its field lines and comments. Keys
// and status words are accepted in English and in Chinese. Document edits and
// adoption read and rewrite the same metadata, so the pieces of the reader are
// public.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/projection/projection_meta.hpp"

namespace kiv::source::decisions {

// Where the statement of a decision is read, in the order tried, as the texts that name a missing one say.
inline constexpr std::string_view kStatementPlaces =
    "a decision: field (front matter, or a Decision: line under the title), the text under a Decision, "
    "Decisions or Decision Outcome heading, or the first paragraph after the title's field lines";

// The metadata block: an object with canonical keys. Empty when the document
// does not begin with a "---" line. Errors: "unterminated ADR metadata block",
// "ADR metadata: <yaml error>", "ADR metadata must be a mapping", and
// "conflicting ADR metadata declarations: <key> <value> (line <n>) and
// <value> (line <n>)".
core::Result<core::Json> read_adr_metadata(std::string_view text);

// The canonical key a label names once trimmed and lower-cased ("Status",
// "状态" -> "status"), or nothing.
std::optional<std::string> canonical_metadata_key(std::string_view label);

// The status a declared text says, wherever it stands: the whole text as a
// known status word, or the status its opening emphasis ("**Accepted** on
// 2024-01-02"), its opening link's text ("[Superseded](0003-c.md)") or its
// opening word ("superseded by [C](0003-c.md)") names, where the text names
// no other status outside its links ("Proposed 2024-01-01, accepted
// 2024-02-01" says none); Unknown otherwise.
core::DecisionStatus decision_status_from_text(std::string_view text);

// Two declarations of one key agree: JSON equality (1 and 1.0 differ), and for
// `status` strings also the same words ignoring ASCII case and outer blanks,
// or two texts that say one known status.
bool metadata_values_agree(std::string_view key, const core::Json& a, const core::Json& b);

// Adds `value` under `key`, keeps an agreeing earlier value, and fails with
// SourceConflict "conflicting ADR metadata declarations: <key> <earlier> and
// <value>" otherwise.
core::Status merge_metadata_value(core::Json& metadata, const std::string& key, core::Json value);

// A "key: value" line, plain, as a list item or with a bold label; the
// canonical key and the value text, or nothing.
std::optional<std::pair<std::string, std::string>> parse_header_field(std::string_view line);

// Every header field line of a section body, as strings under canonical keys.
// SourceConflict "conflicting ADR header fields: <key> <value> and <value>"
// when two lines disagree.
core::Result<core::Json> read_header_fields(std::string_view body);

// Byte offsets of a front matter that adoption requires: where its content
// starts and ends, and where the closing line ends.
struct FrontMatterBounds {
  size_t content_start = 0;
  size_t content_end = 0;
  size_t closing_end = 0;
};
core::Result<FrontMatterBounds> decision_front_matter(std::string_view text);

// The fingerprint an adoption records: the metadata without `status`,
// `adoption` and `superseded_by`, and the body after the front matter.
core::Result<std::string> adoption_content_fingerprint(std::string_view text);

// The parse slot of "markdown-directory-v1": a catalog holding exactly one
// decision and the warnings raised while reading it.
core::Result<core::Catalog> parse_decision_documents(const locator::SourceSnapshot& snapshot,
                                                     const projection::ProjectionContext& context,
                                                     const manifest::SourceSpec& spec);

}  // namespace kiv::source::decisions
