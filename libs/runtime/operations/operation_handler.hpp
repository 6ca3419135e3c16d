// The one handler of an operation: the runtime function that does its work
// and returns its result, and the request record it runs on where the
// operation names one (`InputOf`). Every operation both programs offer has
// one, and so does an operation of one program whose work is the runtime's.
// Each program opens the project its own way, calls `handler_of<Op>` through
// its row for the operation and renders what it returns; its row records the
// `HandlerId` of the handler it calls, so a test holds every program's row of
// an operation to the one declared for it.
//
// This header holds the mechanism; each command tree declares its handlers in
// its own header beside it (`session_handlers.hpp`, `work_handlers.hpp`, ...),
// which a file that runs that tree's operations includes, and
// operation_handlers.hpp includes them all.
#pragma once

#include "runtime/operations/operation_id.hpp"

namespace kiv::runtime::operations {

// One address per handler function: the same function always gives the same
// id, two functions never do.
namespace detail {
template <auto Handler>
inline constexpr char kHandlerTag = 0;
}  // namespace detail
template <auto Handler>
inline constexpr HandlerId handler_id = &detail::kHandlerTag<Handler>;

// The request record an operation runs on, in both programs; a tool whose
// published names differ from the command line's maps them beside its schema.
template <Operation>
struct OperationInput {};
template <Operation Op>
using InputOf = typename OperationInput<Op>::type;

// `function` is the operation's handler; an operation without a
// specialisation has none.
template <Operation>
struct OperationHandler {};

template <Operation Op>
concept HasHandler = requires {
  OperationHandler<Op>::function;
};

// Of the declared type, not `auto`: a handler first named while a row's
// template arguments are deduced is then known without deducing it there.
template <Operation Op>
requires HasHandler<Op>
inline constexpr decltype(OperationHandler<Op>::function) handler_of = OperationHandler<Op>::function;
template <Operation Op>
using HandlerOf = decltype(handler_of<Op>);

}  // namespace kiv::runtime::operations
