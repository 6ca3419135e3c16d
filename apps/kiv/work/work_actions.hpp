// The handlers of the writing `work` subcommands that move a work item
// through its source ledger: the five actions `progress`, `block`, `unblock`,
// `cancel` and `reopen`, and `complete`. Each hands one request to its
// operation's handler, which turns it into a reviewed proposal, and prints
// the answer; an answer that reports an error is printed first and then ends
// the command with that error.
#pragma once

#include <string_view>

#include "core/errors.hpp"
#include "core/ledger.hpp"
#include "kiv/frame/dispatch.hpp"
#include "kiv/work/work_args.hpp"
#include "runtime/operations/work_handlers.hpp"
#include "runtime/proposal/apply_response.hpp"

namespace kiv::cli::inline work {

inline constexpr uint64_t kMaxCompletionInputBytes = 65536;

// The handler of the five actions' commands (each action's own, as its row
// hands it) and of `complete`.
using ActionHandler = runtime::operations::HandlerOf<runtime::operations::Operation::WorkProgress>;
using CompleteHandler = runtime::operations::HandlerOf<runtime::operations::Operation::WorkComplete>;

core::Status run_work_action(Frame& frame, const ActionArgs& args, core::WorkAction action,
                             ActionHandler handler);

// The renderer of one of the five actions, for the runner table.
template <core::WorkAction Action>
core::Status run_work_action_of(Frame& frame, const ActionArgs& args, ActionHandler handler) {
  return run_work_action(frame, args, Action, handler);
}

core::Status run_work_complete(Frame& frame, const CompleteArgs& args, CompleteHandler handler);

// The answer as JSON (with `--json`, or in the summary view) or as the five
// lines of text and the bound transition; then the error it reports, if any.
core::Status render_work_action_text(Output& out, const runtime::proposal::ProposalApplyResponse& response,
                                     core::WorkAction action, bool json, std::string_view response_view);

// clang-format off
}  // namespace kiv::cli::work
// clang-format on
