// `kiv work prepare` and `kiv work prepare-completion`: the two read-only
// subcommands an agent runs before it changes anything. Both read a
// refreshed private snapshot, ask one runtime operation for a document and
// print it through one renderer; neither writes to the store.
#pragma once

#include "core/codec/record_declaration.hpp"
#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/read_frame.hpp"
#include "kiv/work/work_args.hpp"
#include "runtime/operations/work_handlers.hpp"

namespace kiv::cli::inline work {

// The stage view of one work item with its context; with `--response-view
// summary` the shaped view, with `action` the one next step. Prints the
// document, then fails ContextIncomplete when required context is missing.
core::Status run_work_prepare(
    Frame& frame, const PrepareArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkPrepare> handler);

// A verification report checked against the work item's current criteria,
// with the evidence and completion input derived from it.
core::Status run_work_prepare_completion(
    Frame& frame, const CompletionArgs& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::WorkPrepareCompletion> handler);

// Prints a prepare document after the revision re-check, with the read's
// metadata merged in; `ok` false and ContextIncomplete (after printing) when
// the document's context is incomplete.
core::Status render_prepare_output(Frame& frame, core::Json document, ProjectRead& read);

// clang-format off
}  // namespace kiv::cli::work
// clang-format on
