/*
 * Binds the operations of the `source` tree to the functions that run them, and hands the table
 * out through source_runners. Handlers from the onboarding, relocation and sources code meet here,
 * so an operation and its handler are paired in one place.
 */
#include "kiv/sources/source_command.hpp"

#include "kiv/frame/operation_runner.hpp"
#include "kiv/onboarding/source_configure.hpp"
#include "kiv/relocation/relocation_commands.hpp"
#include "kiv/sources/source_changes_handler.hpp"
#include "kiv/sources/source_maintenance.hpp"
#include "kiv/sources/source_reads.hpp"

namespace kiv::cli::inline sources {
namespace {

using runtime::operations::Operation;

// Most rows name the record type their handler takes; show and reindex use the form without one.
constexpr OperationRunner kSourceRunners[] = {
    runs_shared<Operation::SourceInventory, SourceInventoryArgs, run_source_inventory>(),
    runs_shared<Operation::SourceRelocate, RelocateArgs, relocation::run_relocate>(),
    runs_shared<Operation::SourceRelocateStatus, RelocateStatusArgs, relocation::run_relocate_status>(),
    runs_shared<Operation::SourceRelocateRecover, RelocateRecoverArgs, relocation::run_relocate_recover>(),
    runs_shared<Operation::SourceChanges, ChangesArgs, run_source_changes>(),
    runs_shared<Operation::SourceConfigure, SourceConfigureArgs, onboarding::run_source_configure>(),
    runs_shared<Operation::SourceConfigureStatus, SourceConfigureStatusArgs,
                onboarding::run_source_configure_status>(),
    runs_shared<Operation::SourceShow, run_source_show>(),
    runs_shared<Operation::SourceHistory, SourceHistoryArgs, run_source_history>(),
    runs_shared<Operation::SourceList, SourceListArgs, run_source_list>(),
    runs_shared<Operation::SourceScan, SourceScanArgs, run_source_scan>(),
    runs_shared<Operation::SourceReindex, run_source_reindex>(),
};
// Compile-time check: a table that does not fit the `source` tree stops the build.
static_assert(rows_of_tree(kSourceRunners, "source"));

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const OperationRunner> source_runners() {
  return kSourceRunners;
}

// clang-format off
}  // namespace kiv::cli::sources
// clang-format on
