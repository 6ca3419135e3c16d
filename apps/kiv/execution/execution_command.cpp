/*
 * Ties each operation of the `execution` tree to the record its line is read into and to the
 * function that takes the operation's handler and renders. The table is built at compile time and
 * handed out as a span.
 */
#include "kiv/execution/execution_command.hpp"

#include "kiv/execution/command.hpp"
#include "kiv/frame/operation_runner.hpp"

namespace kiv::cli::execution {

namespace {

using runtime::operations::Operation;

// `Render` is a template argument, so a renderer whose record or handler type does not fit `Op`
// fails to compile.
template <runtime::operations::Operation Op, class Args,
          core::Status (*Render)(Frame&, const std::filesystem::path&, const Args&,
                                 runtime::operations::HandlerOf<Op>)>
constexpr OperationRunner runs_shared_at_root() {
  return runs_shared<Op, Args, at_project_root<Args, runtime::operations::HandlerOf<Op>, Render>>();
}

constexpr OperationRunner kExecutionRunners[] = {
    runs_shared_at_root<Operation::ExecutionRun, execution_args::Run, run_run>(),
    runs_shared_at_root<Operation::ExecutionRegister, execution_args::Register, run_register>(),
    runs_shared_at_root<Operation::ExecutionReport, execution_args::Report, run_report>(),
    runs_shared_at_root<Operation::ExecutionReportStatus, execution_args::ReportStatus, run_report_status>(),
    runs_shared_at_root<Operation::ExecutionList, execution_args::List, run_list>(),
    runs_shared_at_root<Operation::ExecutionShow, execution_args::Show, run_show>(),
    runs_shared_at_root<Operation::ExecutionInspect, execution_args::Inspect, run_inspect>(),
    runs_shared_at_root<Operation::ExecutionWorker, execution_args::Worker, run_supervisor>(),
};
// Evaluated by the compiler: a table that `rows_of_tree` rejects stops the build.
static_assert(rows_of_tree(kExecutionRunners, "execution"));

}  // namespace

// The span points at static storage, so it stays valid for the whole run.
std::span<const OperationRunner> execution_runners() {
  return kExecutionRunners;
}

}  // namespace kiv::cli::execution
