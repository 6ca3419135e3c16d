/*
 * Binds the operations of `kiv session` to the functions that run them, in one constant table
 * handed out as a span.
 */
#include "kiv/session/session_command.hpp"

#include "kiv/frame/operation_runner.hpp"
#include "kiv/session/session_compaction.hpp"
#include "kiv/session/session_handlers.hpp"
#include "kiv/session/session_resume_handler.hpp"

namespace kiv::cli::inline session {
namespace {

using runtime::operations::Operation;
using runtime::session::SessionShowArgs;

// The observe row also names its record type; the others give just the operation and its function.
constexpr OperationRunner kSessionRunners[] = {
    runs_shared<Operation::SessionCompactionObserve, CompactionObserveArgs, run_compaction_observe>(),
    runs_shared<Operation::SessionCompactionInspect, run_compaction_inspect>(),
    runs_shared<Operation::SessionCompactionDefer, run_compaction_defer>(),
    runs_shared<Operation::SessionResume, run_session_resume>(),
    runs_shared<Operation::SessionStart, run_session_start>(),
    runs_shared<Operation::SessionList, run_session_list>(),
    runs_shared<Operation::SessionShow, run_session_show>(),
    runs_shared<Operation::SessionCheckpoint, run_session_checkpoint>(),
    runs_shared<Operation::SessionEnd, run_session_end>(),
};
// Checked while compiling, so rows that do not fit the `session` tree stop the build.
static_assert(rows_of_tree(kSessionRunners, "session"));

}  // namespace

// The span points into a table with static storage, so callers may keep it.
std::span<const OperationRunner> session_runners() {
  return kSessionRunners;
}

// clang-format off
}  // namespace kiv::cli::session
// clang-format on
