// The records of `kiv source` that its lines are read into and its handlers
// take: the runtime's source maintenance records and the read windows.
#pragma once

#include "kiv/common/read_windows.hpp"
#include "kiv/frame/record_fields.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"

namespace kiv::cli::inline sources {

using runtime::source_maintenance::RelocateArgs;
using runtime::source_maintenance::RelocateRecoverArgs;
using runtime::source_maintenance::RelocateStatusArgs;
using runtime::source_maintenance::SourceConfigureArgs;
using runtime::source_maintenance::SourceConfigureStatusArgs;
using runtime::source_maintenance::SourceInventoryArgs;
using runtime::source_maintenance::SourceListArgs;
using runtime::source_maintenance::SourceReindexArgs;
using runtime::source_maintenance::SourceScanArgs;

// The fields of a history window; only the grammar differs: a cursor here
// needs the upper bound it was returned with.
using ChangesArgs = HistoryWindow;

using runtime::events::SourceHistoryArgs;

// clang-format off
}  // namespace kiv::cli::sources
// clang-format on
