// The source reads of `kiv source`: one registered source with an optional
// verified copy of its bytes, and the history of one source. Neither writes;
// each ends by checking that the project did not move while it read.
#pragma once

#include "core/errors.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/sources/source_args.hpp"
#include "runtime/operations/source_handlers.hpp"

namespace kiv::cli::inline sources {

core::Status run_source_show(
    Frame& frame, const SourceRead& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceShow> handler);
core::Status run_source_history(
    Frame& frame, const SourceHistoryArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::SourceHistory> handler);

// clang-format off
}  // namespace kiv::cli::sources
// clang-format on
