// The rows a tool module dispatches on: one per operation, each with the
// answer that runs it, the shared handler that answer calls (none where the
// work is still the tool's own) and, for a write, its argument reader.
// `shared_row<Answer, Op, Run, Read>()` hands `Run` the operation's
// `handler_of` and records that handler's id, so what a row records is what
// its call goes through. A module's table is held to the tool table at compile
// time (`tools::one_row_per_tool`): a tool of the module without its row, or a
// write without its reader, does not compile.
#pragma once

#include <optional>
#include <span>

#include "core/errors.hpp"
#include "core/json/value.hpp"
#include "kiv-mcp/tools/tool_table.hpp"
#include "runtime/operations/operation_handler.hpp"

namespace kiv::mcp::hub {

// Reads a write's arguments as its answer will, with the rules on them that need no store: an identified
// write runs it before its started receipt compares the expected revision, so a call with wrong arguments
// learns that first, as it does without a request id.
using ArgumentReader = core::Status (*)(const core::Json& arguments);

// What every module's row says, whatever its answer's type.
struct RowFacts {
  runtime::operations::Operation operation;
  runtime::operations::HandlerId handler = nullptr;
  ArgumentReader read_arguments = nullptr;  // a write's; none for a read
};

template <class Answer>
struct ToolRow : RowFacts {
  Answer answer = nullptr;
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
// arguments and then the handler; `Read` is a write's argument reader.
template <class Answer, runtime::operations::Operation Op, auto Run, ArgumentReader Read = nullptr>
constexpr ToolRow<Answer> shared_row() {
  static_assert(tools::runs_to_its_end(Op) == (Read != nullptr),
                "the row of a write its module runs to its end, and only it, reads ahead");
  return {{Op, runtime::operations::handler_id<runtime::operations::handler_of<Op>>, Read},
          &detail::HandedAnswer<Answer, Op, Run>::answer};
}

// The row of an operation whose work is still the tool's own.
template <class Answer, runtime::operations::Operation Op, Answer Run, ArgumentReader Read = nullptr>
constexpr ToolRow<Answer> own_row() {
  static_assert(!runtime::operations::HasHandler<Op>, "an operation with a shared handler calls it");
  static_assert(tools::runs_to_its_end(Op) == (Read != nullptr),
                "the row of a write its module runs to its end, and only it, reads ahead");
  return {{Op, nullptr, Read}, Run};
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
