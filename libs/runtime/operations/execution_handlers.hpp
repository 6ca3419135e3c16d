// The handlers of the execution tree: its registrations, the supervisor's claim, the host's report and the
// reads.
#pragma once

#include "runtime/execution/execution_operations.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::runtime::operations {

// Specialisations are found by operation id, so their order here is free: ExecutionWorker comes
// third below but last of the execution rows in KIV_OPERATIONS. Each one must be declared before
// the first use of handler_of or HasHandler for its operation.
template <>
struct OperationHandler<Operation::ExecutionRun> {
  static constexpr auto function = &execution::register_managed_execution;
};
template <>
struct OperationHandler<Operation::ExecutionRegister> {
  static constexpr auto function = &execution::register_external_execution;
};
template <>
struct OperationHandler<Operation::ExecutionWorker> {
  static constexpr auto function = &execution::execution_to_supervise;
};
template <>
struct OperationHandler<Operation::ExecutionReport> {
  static constexpr auto function = &execution::record_external_report;
};
template <>
struct OperationHandler<Operation::ExecutionList> {
  static constexpr auto function = &execution::list_executions;
};
template <>
struct OperationHandler<Operation::ExecutionShow> {
  static constexpr auto function = &execution::show_execution;
};
template <>
struct OperationHandler<Operation::ExecutionInspect> {
  static constexpr auto function = &execution::inspect_execution;
};
// The execution operations have command words but no tool name, so the handler test does not
// demand a handler of them. Without this specialisation declared_handler would return null, and a
// use of handler_of for the operation would not compile.
template <>
struct OperationHandler<Operation::ExecutionReportStatus> {
  static constexpr auto function = &execution::find_report_status;
};

}  // namespace kiv::runtime::operations
