// The table of every operation the two programs offer, made from the one list
// of them (`KIV_OPERATIONS`, operation_id.hpp): its id, command words and tool
// name. Each program keys its own table on these ids, and its tests hold its
// command tree and its published tools against this one, so an operation is
// added there or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/operations/operation_id.hpp"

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

}  // namespace kiv::runtime::operations
