// `kiv execution`: registering an operation at most once per key and reading
// the recorded executions back. Every subcommand but the worker prints one
// pretty JSON object, with or without `--json`.
#pragma once

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "kiv/execution/execution_args.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/frame/read_frame.hpp"
#include "runtime/execution/execution_operations.hpp"
#include "runtime/operations/execution_handlers.hpp"

namespace kiv::cli::execution {

// The largest report file `execution report` reads.
inline constexpr uint64_t kMaxExternalReportBytes = 1048576;

// What any reading failure of a report file becomes; the reader's detail is dropped.
core::Error invalid_report_error();

// The renderers of the subcommands, each run in the project at the canonical
// `root`: each opens the project, calls the operation's handler and prints
// what it returns; `run` then hands a new execution to its supervisor.
core::Status run_run(Frame& frame, const std::filesystem::path& root, const execution_args::Run& args,
                     runtime::operations::HandlerOf<runtime::operations::Operation::ExecutionRun> handler);
core::Status run_register(
    Frame& frame, const std::filesystem::path& root, const execution_args::Register& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ExecutionRegister> handler);
core::Status run_report(
    Frame& frame, const std::filesystem::path& root, const execution_args::Report& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ExecutionReport> handler);
core::Status run_report_status(
    Frame& frame, const std::filesystem::path& root, const execution_args::ReportStatus& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ExecutionReportStatus> handler);
core::Status run_list(Frame& frame, const std::filesystem::path& root, const execution_args::List& args,
                      runtime::operations::HandlerOf<runtime::operations::Operation::ExecutionList> handler);
core::Status run_show(Frame& frame, const std::filesystem::path& root, const execution_args::Show& args,
                      runtime::operations::HandlerOf<runtime::operations::Operation::ExecutionShow> handler);
core::Status run_inspect(
    Frame& frame, const std::filesystem::path& root, const execution_args::Inspect& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ExecutionInspect> handler);
// The supervisor of the execution; it prints nothing.
core::Status run_supervisor(
    Frame& frame, const std::filesystem::path& root, const execution_args::Worker& args,
    runtime::operations::HandlerOf<runtime::operations::Operation::ExecutionWorker> handler);

// A subcommand's renderer with `--project` made canonical first, handed the
// handler its row hands it.
template <class Args, class Handler,
          core::Status (*Render)(Frame&, const std::filesystem::path&, const Args&, Handler)>
core::Status at_project_root(Frame& frame, const Args& args, Handler handler) {
  KIV_TRY_ASSIGN(const std::filesystem::path root, canonical_project_root(frame.globals.project));
  return Render(frame, root, args, handler);
}

}  // namespace kiv::cli::execution
