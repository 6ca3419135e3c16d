// `source reindex` on a store its caller opened: every source of the
// manifest refreshed under the source lock.
#pragma once

#include <filesystem>

#include "core/errors.hpp"
#include "core/records/projection_summary.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"
#include "source/manifest/manifest.hpp"
#include "store/opening/store_handle.hpp"

namespace kiv::runtime::source_maintenance {

// The refresh's summary; with `input.force` every source is parsed and
// projected again, else unchanged sources keep their projection. An
// incomplete refresh is a summary that is not `ok`, not an error.
core::Result<core::records::ProjectionSummary> reindex_sources(store::opening::StoreHandle& store,
                                                               const std::filesystem::path& root,
                                                               const source::manifest::Manifest& manifest,
                                                               const SourceReindexArgs& input);

}  // namespace kiv::runtime::source_maintenance
