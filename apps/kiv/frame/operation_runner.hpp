// The rows of the command line's runners (`OperationRunner`): each names the
// `Operation` whose command words choose it, the record it reads from the parse
// results of those words and the handler it then calls. The program finds a
// command's row through the shared operation table (its words, then the id),
// never by its position beside the grammar, so a row filed under the wrong
// operation is one whose record the grammar's line does not read, and a test
// of the whole tree finds it.
#pragma once

#include <span>
#include <string_view>

#include "core/args/matches.hpp"
#include "core/codec/record.hpp"
#include "core/json/value.hpp"
#include "kiv/frame/dispatch.hpp"
#include "runtime/operations/operation_handler.hpp"
#include "runtime/operations/operation_table.hpp"

namespace kiv::cli::frame {

// The address `OperationRunner::record` holds for the record `In`.
template <class In>
inline constexpr char kRecordTag = 0;
template <class In>
inline constexpr RecordId record_id = &kRecordTag<In>;

namespace detail {
template <class In>
core::Status reads_record(const core::Json& values) {
  auto record = core::codec::read<In>(values);
  if (!record) return core::fail(std::move(record).error());
  return {};
}

// Reads the record, then renders what the shared handler `Handler` gives: the
// handler the row records is the one `Render` is handed to call.
template <class In, auto Render, auto Handler>
CommandOutcome run_shared_operation(const GlobalOptions& globals, const core::args::Matches& matches) {
  auto input = read_chosen_args<In>(matches);
  if (!input) return std::unexpected(std::move(input).error());
  Frame frame{globals, standard_output()};
  return Render(frame, *input, Handler);
}

template <runtime::operations::Operation Op>
concept TableNamesInput = requires {
  typename runtime::operations::OperationInput<Op>::type;
};
}  // namespace detail

// `runs<Operation::SessionStart, SessionStartArgs, run_session_start>()`: the
// row of an operation, its record and its handler. Where the operation table
// names the operation's record, it is that one; an operation with a shared
// handler has a `runs_shared` row instead.
template <runtime::operations::Operation Op, class In, core::Status (*Run)(Frame&, const In&)>
constexpr OperationRunner runs() {
  static_assert(!runtime::operations::command_words(Op).empty(), "the command line offers the operation");
  static_assert(!runtime::operations::HasHandler<Op>, "an operation with a shared handler runs it");
  if constexpr (detail::TableNamesInput<Op>)
    static_assert(std::is_same_v<In, runtime::operations::InputOf<Op>>, "the table's record for Op");
  return {Op, run_operation<In, Run>, record_id<In>, detail::reads_record<In>};
}

// `runs<Operation::Status, run_status>()`: the same for an operation whose
// record the table names.
template <runtime::operations::Operation Op,
          core::Status (*Run)(Frame&, const runtime::operations::InputOf<Op>&)>
constexpr OperationRunner runs() {
  return runs<Op, runtime::operations::InputOf<Op>, Run>();
}

// `runs_shared<Operation::WorkManage, ManageInput, run_work_manage>()`: the
// row of an operation whose handler the runtime declares (every operation
// both programs offer, and those of the command line alone whose work has
// moved there). `Render` opens the project as the
// command line does, calls the handler it is handed (the operation's
// `handler_of`) and prints its result; the row records that handler. The
// record is the command's own where its words name a file that holds the
// handler's request.
template <runtime::operations::Operation Op, class In,
          core::Status (*Render)(Frame&, const In&, runtime::operations::HandlerOf<Op>)>
constexpr OperationRunner runs_shared() {
  static_assert(!runtime::operations::command_words(Op).empty(), "the command line offers the operation");
  if constexpr (detail::TableNamesInput<Op>)
    static_assert(std::is_same_v<In, runtime::operations::InputOf<Op>>, "the table's record for Op");
  constexpr auto handler = runtime::operations::handler_of<Op>;
  return {Op, detail::run_shared_operation<In, Render, handler>, record_id<In>, detail::reads_record<In>,
          runtime::operations::handler_id<handler>};
}

// `runs_shared<Operation::Status, run_status>()`: the same for an operation
// whose record the table names.
template <runtime::operations::Operation Op,
          core::Status (*Render)(Frame&, const runtime::operations::InputOf<Op>&,
                                 runtime::operations::HandlerOf<Op>)>
constexpr OperationRunner runs_shared() {
  return runs_shared<Op, runtime::operations::InputOf<Op>, Render>();
}

// The rows of one command tree: each below the tree's words, one per operation.
constexpr bool rows_of_tree(std::span<const OperationRunner> rows, std::string_view tree) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string_view words = runtime::operations::command_words(rows[i].operation);
    if (!(words == tree ||
          (words.starts_with(tree) && words.size() > tree.size() && words[tree.size()] == ' ')))
      return false;
    for (size_t j = i + 1; j < rows.size(); ++j)
      if (rows[i].operation == rows[j].operation) return false;
  }
  return true;
}

// The row of `operation` among `rows`, or null.
constexpr const OperationRunner* find_runner(std::span<const OperationRunner> rows,
                                             runtime::operations::Operation operation) {
  for (const OperationRunner& row : rows)
    if (row.operation == operation) return &row;
  return nullptr;
}

}  // namespace kiv::cli::frame
