// The rows a tool module dispatches on: one per operation, each with the
// answer that runs it and the shared handler that answer calls (none where
// the work is still the tool's own). `shared<Op, Answer>()` hands `Answer`
// the operation's `handler_of` and records that handler's id, so what a row
// records is what its call goes through.
#pragma once

#include <optional>
#include <span>

#include "runtime/operations/operation_handler.hpp"

namespace kiv::mcp::hub {

template <class Answer>
struct ToolRow {
  runtime::operations::Operation operation;
  Answer answer = nullptr;
  runtime::operations::HandlerId handler = nullptr;
};

namespace detail {
template <class Answer, runtime::operations::Operation Op, auto Run>
struct HandedAnswer;
template <class R, class... Args, runtime::operations::Operation Op, auto Run>
struct HandedAnswer<R (*)(Args...), Op, Run> {
  static R answer(Args... args) { return Run(args..., runtime::operations::handler_of<Op>); }
};
}  // namespace detail

// The row of an operation with a shared handler: `Run` takes the row's
// arguments and then the handler.
template <class Answer, runtime::operations::Operation Op, auto Run>
constexpr ToolRow<Answer> shared_row() {
  return {Op, &detail::HandedAnswer<Answer, Op, Run>::answer,
          runtime::operations::handler_id<runtime::operations::handler_of<Op>>};
}

// The row of an operation whose work is still the tool's own.
template <class Answer, runtime::operations::Operation Op, Answer Run>
constexpr ToolRow<Answer> own_row() {
  static_assert(!runtime::operations::HasHandler<Op>, "an operation with a shared handler calls it");
  return {Op, Run};
}

template <class Answer>
constexpr const ToolRow<Answer>* find_row(std::span<const ToolRow<Answer>> rows,
                                          std::optional<runtime::operations::Operation> operation) {
  if (!operation) return nullptr;
  for (const ToolRow<Answer>& row : rows)
    if (row.operation == *operation) return &row;
  return nullptr;
}

}  // namespace kiv::mcp::hub
