// The parse operation of a Markdown ledger source: its work records become
// work item documents, validated as a ledger that holds only work items, then
// stamped with what only the Markdown knows (each item's line, its pointer and
// its status as written).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/projection/projection_meta.hpp"

namespace kiv::source::markdown_ledger {

core::Result<core::Catalog> parse_markdown_ledger(const locator::SourceSnapshot& snapshot,
                                                  const projection::ProjectionContext& context,
                                                  const manifest::SourceSpec& spec);

// The pieces of a list written as text: split at `,` `，` `;` `；`, each piece
// trimmed, empty pieces and the placeholders "-" and "—" left out.
std::vector<std::string> split_list_text(std::string_view text);

}  // namespace kiv::source::markdown_ledger
