/*
 * Binds each `context` operation to its handler in one constant table and hands it out as a span;
 * a build-time check ties the rows to the `context` tree.
 */
#include "kiv/contexts/context_command.hpp"

#include "kiv/contexts/context_handlers.hpp"
#include "kiv/frame/operation_runner.hpp"

namespace kiv::cli::inline contexts {
namespace {

using runtime::operations::Operation;

constexpr OperationRunner kContextRunners[] = {
    runs_shared<Operation::ContextDelta, ContextDeltaArgs, run_context_delta>(),
    runs_shared<Operation::ContextCompile, run_context_compile>(),
    runs_shared<Operation::ContextBootstrap, BootstrapArgs, run_context_bootstrap>(),
};
static_assert(rows_of_tree(kContextRunners, "context"));

}  // namespace

// The table has static storage, so the span stays valid after the call.
std::span<const OperationRunner> context_runners() {
  return kContextRunners;
}

// clang-format off
}  // namespace kiv::cli::contexts
// clang-format on
