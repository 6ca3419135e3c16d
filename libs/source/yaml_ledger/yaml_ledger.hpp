// Reading one version of a YAML ledger (either YAML adapter) into its Catalog:
// the read cap, the domain and mapping checks, screening, the YAML read, the
// ledger validation, and the repair of every diagnostic so that it points into
// the file as its author wrote it (locator, the source's own field names, line
// and column).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/locator/snapshot.hpp"
#include "source/manifest/manifest.hpp"
#include "source/projection/projection_meta.hpp"

namespace kiv::source::yaml_ledger {

inline constexpr size_t kYamlReadCap = 4194304;

core::Result<core::Catalog> parse_yaml_ledger(const locator::SourceSnapshot& snapshot,
                                              const projection::ProjectionContext& context,
                                              const manifest::SourceSpec& spec);

// What an edit of a YAML ledger changed in its work item records, projected as the whole parse
// of the edited text projects them.
struct ChangedWorkItems {
  // The changed and added records' work items, with their edges and evidence, in the order the
  // whole parse gives them.
  core::Catalog changed;
  // The keys that the records which changed or went had before the edit: what `changed` replaces
  // of the version before.
  std::vector<std::string> replaced;
};

// The work items that `after` (the edited text, whose value is `after_value`) changed of the
// version whose value is `before`, which the caller knows the store projected from these same
// options: every other record reads as it did then, so only the changed ones are read here,
// after the checks of the whole text (cap, screen, UTF-8, the value's secret screen). None when
// more than work item records differ (another member of the document, the collection's form), or
// when the ledger's reading spans records (a workstream ledger, renamed fields, a reviewed
// text): only the whole parse tells those. A refusal is one the whole parse makes too, perhaps in
// other words: the caller that shows it takes the whole parse's.
core::Result<std::optional<ChangedWorkItems>> parse_changed_work_items(
    const locator::SourceSnapshot& after, const core::Json& before, const core::Json& after_value,
    const projection::ProjectionContext& context, const manifest::SourceSpec& spec);

// The work item keyed `key` of `value`, the value of `snapshot`, which the caller knows the store
// projected from these same options, as the whole parse reads it; none when the text holds no
// such record, and when the ledger's reading spans records (a workstream ledger, renamed fields,
// a reviewed text) so that only the whole parse tells.
core::Result<std::optional<core::Catalog>> parse_projected_work_item(
    const locator::SourceSnapshot& snapshot, const core::Json& value,
    const projection::ProjectionContext& context, const manifest::SourceSpec& spec, std::string_view key);

}  // namespace kiv::source::yaml_ledger
