// The source subcommands that maintain or inspect the registered sources
// themselves: the read-only file inventory (no store is opened), the stored
// source list, the availability scan and the reindex. Each opens the project
// as the command line does, calls the operation's handler and prints what
// it returns.
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/sources/source_args.hpp"
#include "runtime/operations/source_handlers.hpp"

namespace kiv::cli::inline sources {

core::Status run_source_inventory(
    Frame& frame, const SourceInventoryArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceInventory> handler);
core::Status run_source_list(
    Frame& frame, const SourceListArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceList> handler);
core::Status run_source_scan(
    Frame& frame, const SourceScanArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceScan> handler);
core::Status run_source_reindex(
    Frame& frame, const SourceReindexArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceReindex> handler);

// clang-format off
}  // namespace kiv::cli::sources
// clang-format on
