/*
 * Binds the session operations to the argument records and handlers that run them, and hands the
 * table out as a span for dispatch. The three compaction operations share one handler through a
 * small template.
 */
#include "kiv/session_command.hpp"

#include "kiv/frame/operation_runner.hpp"
#include "kiv/session_compaction.hpp"
#include "kiv/session_handlers.hpp"
#include "kiv/session_resume_handler.hpp"

namespace kiv::cli {
namespace {

using runtime::operations::Operation;
using runtime::session::CheckpointArgs;
using runtime::session::EndArgs;
using runtime::session::ResumeInput;
using runtime::session::SessionListArgs;
using runtime::session::SessionShowArgs;
using runtime::session::SessionStartArgs;

// The compaction handler takes any of its three records.
template <class Args>
core::Status run_compaction(Frame& frame, const Args& args) {
  // The static type of args picks the alternative of the variant, and the shared handler later
  // uses it to choose between observe, inspect and defer.
  return run_compaction_command(frame, CompactionCommand(args));
}

constexpr OperationRunner kSessionRunners[] = {
    runs<Operation::SessionCompactionObserve, CompactionObserveArgs, run_compaction<CompactionObserveArgs>>(),
    runs<Operation::SessionCompactionInspect, CompactionInspectArgs, run_compaction<CompactionInspectArgs>>(),
    runs<Operation::SessionCompactionDefer, CompactionDeferArgs, run_compaction<CompactionDeferArgs>>(),
    runs<Operation::SessionResume, ResumeInput, run_session_resume>(),
    runs<Operation::SessionStart, SessionStartArgs, run_session_start>(),
    runs<Operation::SessionList, SessionListArgs, run_session_list>(),
    runs<Operation::SessionShow, SessionShowArgs, run_session_show>(),
    runs<Operation::SessionCheckpoint, CheckpointArgs, run_session_checkpoint>(),
    runs<Operation::SessionEnd, EndArgs, run_session_end>(),
};
// Checked while compiling, so a table that does not satisfy the session tree stops the build and
// not a running command.
static_assert(rows_of_tree(kSessionRunners, "session"));

}  // namespace

std::span<const OperationRunner> session_runners() {
  // The table has static storage, so the span stays valid after the return.
  return kSessionRunners;
}

}  // namespace kiv::cli
