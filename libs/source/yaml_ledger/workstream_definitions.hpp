// The `workstreams` section of a workstream ledger: its declared workstreams
// become the project's catalog, and each work item of the ledger names the
// workstream that owns it.
#pragma once

#include <vector>

#include "core/catalog.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "source/projection/projection_meta.hpp"

namespace kiv::source::yaml_ledger {

// The catalog and ownership that `document` (already mapped) declares for the
// work items validated from it. Fails with the `workstreams.catalog` or
// `workstreams.ownership` diagnostic, or the catalog rules' own error.
core::Result<core::workstream::WorkstreamProjection> read_workstream_definitions(
    const core::Json& document, const projection::SourceRecord& source,
    const std::vector<core::WorkItem>& work_items);

}  // namespace kiv::source::yaml_ledger
