// The table of every operation the two programs offer, made from the one list
// of them (`KIV_OPERATIONS`, operation_id.hpp): its id, command words and tool
// name. Each program keys its own table on these ids, and its tests hold its
// command tree and its published tools against this one, so an operation is
// added there or not at all. `InputOf` names the request record an operation
// runs on where both programs share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/branch/branch_inputs.hpp"
#include "runtime/compaction/compaction_inputs.hpp"
#include "runtime/management/management_input.hpp"
#include "runtime/operations/operation_id.hpp"
#include "runtime/search/search_operation.hpp"
#include "runtime/source_maintenance/source_inputs.hpp"
#include "runtime/status/status_input.hpp"
#include "runtime/work_graph/work_graph.hpp"
#include "runtime/work_rows/work_detail.hpp"
#include "runtime/workflow/prepare_inputs.hpp"
#include "runtime/working_context/context_inputs.hpp"

namespace kiv::runtime::operations {

struct OperationName {
  Operation id;
  std::string_view command;  // the command words below `kiv`, one space apart
  std::string_view tool;
};

inline constexpr OperationName kOperations[] = {
#define KIV_OPERATION_NAME(id, command, tool) {Operation::id, command, tool},
    KIV_OPERATIONS(KIV_OPERATION_NAME)
#undef KIV_OPERATION_NAME
};

namespace detail {
constexpr bool names_are_distinct() {
  for (std::size_t i = 0; i < std::size(kOperations); ++i) {
    const OperationName& a = kOperations[i];
    if (a.command.empty() && a.tool.empty()) return false;
    for (std::size_t j = i + 1; j < std::size(kOperations); ++j) {
      const OperationName& b = kOperations[j];
      if (!a.command.empty() && a.command == b.command) return false;
      if (!a.tool.empty() && a.tool == b.tool) return false;
    }
  }
  return true;
}
}  // namespace detail
static_assert(detail::names_are_distinct(), "every operation has a name, and no name runs two");

constexpr const OperationName& operation(Operation id) {
  return kOperations[std::to_underlying(id)];
}
constexpr std::string_view command_words(Operation id) {
  return operation(id).command;
}
constexpr std::string_view tool_name(Operation id) {
  return operation(id).tool;
}

constexpr std::optional<Operation> operation_of_tool(std::string_view tool) {
  if (tool.empty()) return std::nullopt;
  for (const OperationName& row : kOperations)
    if (row.tool == tool) return row.id;
  return std::nullopt;
}
constexpr std::optional<Operation> operation_of_command(std::string_view words) {
  if (words.empty()) return std::nullopt;
  for (const OperationName& row : kOperations)
    if (row.command == words) return row.id;
  return std::nullopt;
}

// The request record an operation runs on, in both programs; a tool whose
// published names differ from the command line's maps them beside its schema.
template <Operation>
struct OperationInput {};
template <>
struct OperationInput<Operation::SourceReindex> {
  using type = source_maintenance::SourceReindexArgs;
};
template <>
struct OperationInput<Operation::Status> {
  using type = status::StatusInput;
};
template <>
struct OperationInput<Operation::Ready> {
  using type = status::ReadyInput;
};
template <>
struct OperationInput<Operation::WorkShow> {
  using type = work_rows::WorkShowInput;
};
template <>
struct OperationInput<Operation::WorkGraph> {
  using type = work_graph::WorkGraphInput;
};
template <>
struct OperationInput<Operation::WorkAssess> {
  using type = management::AssessInput;
};
template <>
struct OperationInput<Operation::WorkPrepare> {
  using type = workflow::PrepareArgs;
};
template <>
struct OperationInput<Operation::SessionCompactionInspect> {
  using type = compaction::CompactionInspectArgs;
};
template <>
struct OperationInput<Operation::SessionCompactionDefer> {
  using type = compaction::CompactionDeferArgs;
};
template <>
struct OperationInput<Operation::Search> {
  using type = search::SearchInput;
};
template <>
struct OperationInput<Operation::ContextCompile> {
  using type = working_context::CompileInput;
};
// The branch tree's reads and its creation, on the command's record.
template <>
struct OperationInput<Operation::BranchCreate> {
  using type = branch::BranchCreateArgs;
};
template <>
struct OperationInput<Operation::BranchList> {
  using type = branch::BranchListArgs;
};
template <>
struct OperationInput<Operation::BranchShow> {
  using type = branch::BranchShowArgs;
};
template <>
struct OperationInput<Operation::BranchContext> {
  using type = working_context::BranchContextCommandInput;
};
template <>
struct OperationInput<Operation::BranchDelta> {
  using type = branch::BranchDeltaArgs;
};
template <Operation Op>
using InputOf = typename OperationInput<Op>::type;

}  // namespace kiv::runtime::operations
