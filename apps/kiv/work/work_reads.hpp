// `kiv work show` and `kiv work graph`: the two read-only work subcommands.
// Both read a private snapshot of the project and never write to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/operations/work_handlers.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "runtime/work_rows/work_detail.hpp"

namespace kiv::cli::inline work {

using runtime::work_graph::kDefaultGraphLimit;
using runtime::work_graph::WorkGraphInput;
using runtime::work_rows::WorkShowInput;

// The work item with its readiness, acceptance, source reference, progress,
// dependencies, decisions and evidence (each with its currency), then the
// read metadata. A malformed source SHA is refused before anything is
// opened; an incomplete source refresh fails SourceStale after the output
// was printed.
core::Status run_work_show(Frame& frame, const WorkShowInput& input,
                           runtime::operations::HandlerOf<runtime::operations::Operation::WorkShow> handler);

// The dependency graph merged with the read metadata, always printed as
// JSON. An incomplete source refresh fails before anything is printed.
core::Status run_work_graph(
    Frame& frame, const WorkGraphInput& input,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkGraph> handler);

// clang-format off
}  // namespace kiv::cli::work
// clang-format on
